/*
 * Makes the view-only copy of a DOCX by editing its main document part as a plain string. Sealed
 * values go back over their bracketed tokens first; then a banner is put at the top of the body
 * and a marker line into every fourth paragraph. All inserted text is escaped beforehand, because
 * it lands directly in XML.
 */
#include "vantrope/doc-formats/docx_marks.hpp"

#include "office_package.hpp"
#include "vantrope/doc-formats/docx_spans.hpp"
#include "vantrope/doc-formats/docx_text.hpp"

namespace vantrope::formats {
namespace {

constexpr std::string_view kNoBody = "DOCX document body was not found";

// Every fourth paragraph of the body gets the marker line.
constexpr int kMarkerEvery = 4;

// Child elements stand in the order the WordprocessingML schema requires (shading before
// justification; run properties before the break), or Word reports the document as damaged.
std::string banner_paragraph(std::string_view escaped_text) {
  // Sizes are in half-points, so 18 is 9 pt.
  std::string out =
      "<w:p><w:pPr><w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"FFF2CC\"/>"
      "<w:jc w:val=\"center\"/></w:pPr>"
      "<w:r><w:rPr><w:b/><w:color w:val=\"7F6000\"/><w:sz w:val=\"18\"/></w:rPr>"
      "<w:t xml:space=\"preserve\">";
  out += escaped_text;
  out += "</w:t></w:r></w:p>";
  return out;
}

std::string marker_run(std::string_view escaped_text) {
  // The break comes before the text, so the marker gets a line of its own below the paragraph's
  // words.
  std::string out =
      "<w:r><w:rPr><w:i/><w:color w:val=\"B3B8C4\"/><w:sz w:val=\"13\"/></w:rPr><w:br/>"
      "<w:t xml:space=\"preserve\">";
  out += office::kViewOnlyLabel;
  out += escaped_text;
  out += "</w:t></w:r>";
  return out;
}

// Every occurrence of `from`, left to right and without overlaps.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, pos)) {
    out.append(text.substr(pos, at - pos));
    out.append(to);
    // Continuing after the match means that inserted text is not searched again, even if it
    // contains `from`. `from` must not be empty, or `pos` would stand still.
    pos = at + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

CoreResult<Bytes> watermark_docx(ByteView package, const std::vector<RestorePair>& restore,
                                 std::string_view watermark_text) {
  VX_TRY_ASSIGN(xml, read_document_xml(package));
  for (const RestorePair& pair : restore) {
    // The value is escaped because the replacement works on XML, not on extracted text. A token
    // that does not occur changes nothing.
    xml = replace_all(xml, "[" + pair.token + "]", escape_xml(pair.value));
  }

  const std::string escaped = escape_xml(watermark_text);
  constexpr std::string_view kBody = "<w:body>";
  std::size_t body = xml.find(kBody);
  if (body == std::string::npos) return err(CoreError::format(std::string(kNoBody)));
  const std::string banner = banner_paragraph(escaped);
  const std::string marker = marker_run(escaped);

  std::string out;
  out.reserve(xml.size() + banner.size() + marker.size() * 16);
  // The banner has to be the first thing inside the body, so the copy is split right after the
  // opening tag.
  std::size_t pos = body + kBody.size();
  out.append(xml, 0, pos);
  out += banner;
  constexpr std::string_view kParagraphEnd = "</w:p>";
  int count = 0;
  // Counts closing tags, those in table cells included; the banner is not counted, as it is only
  // in `out`. With ten closing tags, the fourth and the eighth get a marker, placed before the tag
  // so that the run stays inside its paragraph.
  for (std::size_t at = xml.find(kParagraphEnd, pos); at != std::string::npos;
       at = xml.find(kParagraphEnd, pos)) {
    ++count;
    out.append(xml, pos, at - pos);
    if (count % kMarkerEvery == 0) out += marker;
    out += kParagraphEnd;
    pos = at + kParagraphEnd.size();
  }
  out.append(xml, pos);
  return replace_document_xml(package, out);
}

}  // namespace vantrope::formats
