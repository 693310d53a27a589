// The form of a document id as the seal makes it, and the one check every reader applies before
// an id taken from a file or a request names a folder, a file or a URL path.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vantrope/support/result.hpp"

namespace vantrope::core {

inline constexpr std::string_view kDocumentIdPrefix = "doc_";
inline constexpr std::size_t kDocumentIdHexDigits = 16;
inline constexpr std::size_t kDocumentIdSize = kDocumentIdPrefix.size() + kDocumentIdHexDigits;

inline constexpr std::string_view kInvalidDocumentId =
    "문서 ID가 올바르지 않습니다(doc_ 뒤에 소문자 16진수 16자리여야 합니다)";

// Whether `id` is exactly what random_id("doc") makes: "doc_" and 16 lower-case hexadecimal
// digits. Nothing else can be a path component or a URL path segment safely: "..", "/", NUL,
// an empty text and every other form are refused.
bool is_document_id(std::string_view id);

// Nothing when `id` has that form, else kInvalidDocumentId.
Result<void> check_document_id(std::string_view id);

}  // namespace vantrope::core
