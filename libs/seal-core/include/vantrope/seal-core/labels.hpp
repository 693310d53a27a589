// Fixed labels mixed into associated data and key derivation. Data sealed under one label
// cannot be opened under another, so these values never change once anything is sealed.
#pragma once

#include <string_view>

namespace vantrope::core::labels {

// Associated data of whole-document blobs: document_id | this | digest | media_type.
inline constexpr std::string_view kDocumentBlob = "vantrope-doc1";
// HKDF info of a group key: this label followed by the group number in decimal.
inline constexpr std::string_view kGroupKey = "vantrope-group-";
// Associated data of every key backup bundle.
inline constexpr std::string_view kBackupBundle = "vantrope-backup-v1";

static_assert(kDocumentBlob.size() == 13);
static_assert(kGroupKey.size() == 15);
static_assert(kBackupBundle.size() == 18);

}  // namespace vantrope::core::labels
