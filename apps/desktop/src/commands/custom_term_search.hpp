// The search for a term the user typed in the text of a DOCX or PDF: one candidate span per
// occurrence, in text order, over the same text whose byte offsets a selective seal takes.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "commands/command_arguments.hpp"
#include "vantrope/support/result.hpp"

namespace vantrope::desktop {

inline constexpr std::string_view kNoTermSearch =
    "전체 문서 암호화 형식에서는 문자열별 선택을 지원하지 않습니다";

// {"candidates": [...]}, each candidate's keys in alphabetical order. Neither empty nor sealed
// documents are refused as such; an empty one fails at the text extraction.
Result<nlohmann::json> find_custom_candidates(const CommandArguments& args);

}  // namespace vantrope::desktop
