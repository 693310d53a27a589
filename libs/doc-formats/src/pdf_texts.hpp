// The texts of PDF text extraction, span sealing and the view-only watermark, in one place.
#pragma once

#include <string_view>

namespace vantrope::formats::pdf_texts {

// Reading text.
inline constexpr std::string_view kParseFailed = "PDF 파싱 실패: ";
// Ends in a colon and a space, so a detail can be appended directly; trimming the space would run
// the two together.
inline constexpr std::string_view kFontsUnreadable = "PDF 글꼴 정보 읽기 실패: ";
inline constexpr std::string_view kContentUnreadable = "PDF 콘텐츠 읽기 실패: ";
inline constexpr std::string_view kContentUninterpretable = "PDF 콘텐츠 해석 실패: ";
inline constexpr std::string_view kContentUnparsable = "PDF 콘텐츠 파싱 실패: ";
// A whole sentence with no slot for a detail. The literals join with nothing between them, so the
// space before each closing quote is what separates the words.
inline constexpr std::string_view kFontMappingUnsafe =
    "PDF의 글꼴 문자 매핑을 안전하게 해석할 수 없습니다. 텍스트 검색이 가능한 PDF 또는 DOCX를 "
    "사용해 주세요.";
inline constexpr std::string_view kPlacePageText = "페이지 텍스트";
// The trailing space leaves room for an object number: appending 12 gives "스트림 객체 12".
inline constexpr std::string_view kPlaceStreamPrefix = "스트림 객체 ";
inline constexpr std::string_view kPlaceStringPrefix = "문자열 객체 ";
// Complete as it stands, without the trailing space of the prefixes, since a PDF trailer has no
// object number to name.
inline constexpr std::string_view kPlaceTrailerStrings = "트레일러의 문자열 객체";
inline constexpr std::string_view kPlaceUncheckedStreamPrefix = "확인할 수 없는 스트림 객체 ";

// Span sealing.
inline constexpr std::string_view kLayoutDisagrees =
    "이 PDF는 의미 분석은 가능하지만 글꼴 구조상 안전한 선택적 봉인을 지원하지 않습니다. 원본을 "
    "DOCX로 저장한 뒤 봉인해 주세요.";
inline constexpr std::string_view kSpansOverlap = "봉인 구간이 겹칩니다";
inline constexpr std::string_view kSpanOutOfRange = "봉인 구간이 문서 범위를 벗어납니다";
// Tells the user that sealing is refused because plaintext could remain, so rewording must keep it
// a refusal and not a warning.
inline constexpr std::string_view kType0Refused =
    "이 PDF는 CID/Type0 폰트를 사용해 안전한 토큰 치환을 보장할 수 없습니다. 계획서 §16.2에 따라 "
    "봉인을 거부합니다(평문 잔존 위험).";
// Latin-1 ends at U+00FF, so Hangul such as 가 (U+AC00) is already outside it.
inline constexpr std::string_view kNotLatin1 =
    "PDF 문자열에 Latin-1 범위를 벗어나는 문자를 쓸 수 없습니다";
inline constexpr std::string_view kPageContentMissing = "페이지 콘텐츠 누락";
inline constexpr std::string_view kContentEncodeFailed = "PDF 콘텐츠 인코딩 실패: ";
inline constexpr std::string_view kContentReplaceFailed = "PDF 콘텐츠 교체 실패: ";
inline constexpr std::string_view kSaveFailed = "PDF 저장 실패: ";

// View-only watermark.
inline constexpr std::string_view kMarkParseFailed = "PDF restore parse failed: ";
inline constexpr std::string_view kMarkResourcesUnavailable = "PDF resources unavailable: ";
inline constexpr std::string_view kMarkPageUpdateFailed = "PDF page update failed: ";
inline constexpr std::string_view kMarkEncodeFailed = "PDF watermark encode failed: ";
inline constexpr std::string_view kMarkAttachFailed = "PDF watermark failed: ";
inline constexpr std::string_view kMarkSaveFailed = "PDF restore save failed: ";

}  // namespace vantrope::formats::pdf_texts
