// The check that the seal wizard runs on a document before it offers the terms: a supported
// kind, not empty, and not already the output of a seal. It reads no meaning out of the
// document and needs neither the broker state nor the policy server.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "commands/command_arguments.hpp"
#include "vantrope/support/result.hpp"

namespace vantrope::desktop {

inline constexpr std::string_view kEmptyDocument = "빈 파일은 봉인할 수 없습니다";
inline constexpr std::string_view kAlreadySealed =
    "이미 봉인된 문서입니다. 원본 문서를 선택하세요.";
// The heading of the locked cover that a whole-document seal of a DOCX leaves in its place.
inline constexpr std::string_view kSealedMarker = "VANTROPE 보호 문서";

// {"format", "full_document": true, "path", "source_bytes"}, or the first failed check's text.
// A DOCX or PDF whose text cannot be extracted is accepted without the text checks.
Result<nlohmann::json> analyze_document(const CommandArguments& args);

}  // namespace vantrope::desktop
