// The page engine's own texts (binding, rendering, search), kept in one place.
#pragma once

#include <string_view>

namespace vantrope::view::texts {

// The trailing space belongs to the text, since ViewError::display() appends the message directly.
inline constexpr std::string_view kEnginePrefix = "PDF 렌더 엔진을 초기화할 수 없습니다: ";
inline constexpr std::string_view kOpenPrefix = "보호 문서를 열 수 없습니다: ";
// The page number goes between this and kPageSuffix, with no space after the number.
inline constexpr std::string_view kPagePrefix = "페이지 ";
inline constexpr std::string_view kPageSuffix = "이(가) 존재하지 않습니다";
inline constexpr std::string_view kRenderPrefix = "렌더 실패: ";
inline constexpr std::string_view kEncodePrefix = "이미지 인코딩 실패: ";

inline constexpr std::string_view kNoCandidates = "탐색 경로 없음";
inline constexpr std::string_view kSystemSeparator = " / system: ";
inline constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";
// Passed as a render message, so it is shown after kRenderPrefix.
inline constexpr std::string_view kPixmapFailed = "픽스맵 생성 실패";
// Passed as an open message, so it follows kOpenPrefix.
inline constexpr std::string_view kDocumentClosed = "the document is closed";

inline constexpr std::string_view kQueryTooShortPrefix = "검색어는 ";
inline constexpr std::string_view kQueryTooShortSuffix = "자 이상이어야 합니다";

}  // namespace vantrope::view::texts
