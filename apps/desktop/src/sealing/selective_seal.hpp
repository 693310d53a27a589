// The selective seal of a DOCX or PDF: the analysis text whose byte offsets the selections use,
// the writing of placeholder tags in place of the chosen spans, the plaintext residue gate that
// refuses a sealed file in which a chosen value can still be found, and the risk groups.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "documents/doc_format.hpp"
#include "vantrope/doc-formats/docx_spans.hpp"
#include "vantrope/support/bytes.hpp"
#include "vantrope/support/result.hpp"

namespace vantrope::desktop {

inline constexpr std::string_view kNoAnalysisText =
    "이 형식은 의미 조각 분석 대신 전체 문서 암호화를 사용합니다";
inline constexpr std::string_view kNoSelectiveSeal = "이 형식은 선택 봉인을 지원하지 않습니다";
inline constexpr std::string_view kResidueGateFailed =
    "평문 잔존 게이트 실패 — 봉인 값이 파일 내부에 남아 있습니다: ";
inline constexpr std::string_view kResidueArrow = " ← ";
inline constexpr std::string_view kRiskVeryHigh = "매우높음";
inline constexpr std::string_view kRiskHigh = "높음";

// Where in the sealed file a chosen value was still found: a package entry's name for a DOCX,
// "페이지 텍스트" or "스트림 객체 <number> <generation>" (and the like) for a PDF.
struct ResidueHit {
  std::string location;
  std::string value;

  bool operator==(const ResidueHit&) const = default;
};

// The runs of "word/document.xml", one line per paragraph, for a DOCX; the text of the content
// streams for a PDF; kNoAnalysisText for every other kind. Failures are CoreError texts.
Result<std::string> extract_analysis_text(DocFormat kind, ByteView bytes);

// The source with every span's text replaced by its replacement; the DOCX package keeps every
// other entry. kNoSelectiveSeal for kinds other than DOCX and PDF.
Result<Bytes> seal_selective(DocFormat kind, ByteView source,
                             const std::vector<formats::SealSpan>& spans);

// The places of the sealed file's parts that still hold a chosen value, in the order of the
// scan; none for kinds other than DOCX and PDF. An empty value seals nothing and is never
// residue, so it is not looked for.
Result<std::vector<ResidueHit>> plaintext_residue_check(DocFormat kind, ByteView sealed,
                                                        const std::vector<std::string>& values);

// kResidueGateFailed followed by the hits as a bracketed list of quoted "location ← value".
std::string residue_gate_message(const std::vector<ResidueHit>& hits);

// The gate of the seal: the scan's failure text, the gate's message when anything remains, or
// nothing for a clean file.
Result<void> residue_gate(DocFormat kind, ByteView sealed, const std::vector<std::string>& values);

// The text between double quotes, with '"' and '\' escaped, \t \r \n \0 written so, and every
// other control or unprintable character as \u{hex}.
std::string quoted_text(std::string_view text);

// 3 for kRiskVeryHigh, 2 for kRiskHigh, 1 for every other text; compared byte for byte.
std::uint32_t risk_group(std::string_view risk);

// The groups of the risks, each once, ascending.
std::vector<std::uint32_t> document_groups(const std::vector<std::string>& risks);

}  // namespace vantrope::desktop
