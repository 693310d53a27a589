/*
 * Replaces ranges of a DOCX's extracted text inside its XML and finds where seal tags stand in
 * such text. apply_docx_spans extracts the text, has checked_order validate the spans, and
 * rebuilds the XML run by run; replace_document_xml then puts the new part into the package. Span
 * offsets are bytes of the extracted text, not of the XML, with exclusive ends.
 */
#include "vantrope/doc-formats/docx_spans.hpp"

#include <algorithm>
#include <optional>

#include "office_package.hpp"
#include "vantrope/doc-formats/docx_text.hpp"
#include "vantrope/support/utf8.hpp"

namespace vantrope::formats {
namespace {

std::string range_text(std::uint64_t start, std::uint64_t end) {
  return "[" + std::to_string(start) + ".." + std::to_string(end) + ")";
}

CoreError overlap_error(const SealSpan& earlier, const SealSpan& later) {
  return CoreError::format("봉인 구간이 겹칩니다: " + range_text(earlier.start, earlier.end) +
                           " / " + range_text(later.start, later.end));
}

CoreError range_error(const SealSpan& span) {
  return CoreError::format("봉인 구간이 문서 범위를 벗어납니다: " +
                           range_text(span.start, span.end));
}

constexpr std::string_view kNotOnBoundary = "봉인 구간이 문자 경계에 있지 않습니다";

// Spans sorted by start (stable), checked for overlap first and then for range and boundaries.
CoreResult<std::vector<const SealSpan*>> checked_order(std::string_view text,
                                                       const std::vector<SealSpan>& spans) {
  // Pointers into the caller's vector, which must outlive the result.
  std::vector<const SealSpan*> sorted;
  sorted.reserve(spans.size());
  for (const SealSpan& span : spans) sorted.push_back(&span);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const SealSpan* a, const SealSpan* b) { return a->start < b->start; });
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    // Once sorted, comparing neighbours is enough. Spans 0..5 and 5..8 only touch and pass; 0..5
    // and 4..8 are refused.
    if (sorted[i]->start < sorted[i - 1]->end) {
      return err(overlap_error(*sorted[i - 1], *sorted[i]));
    }
  }
  for (const SealSpan* span : sorted) {
    // Both conditions together also bound the start. Empty spans are refused as well.
    if (!(span->start < span->end && span->end <= text.size())) return err(range_error(*span));
    // A cut inside a multi-byte character would leave broken UTF-8 in the document.
    if (!utf8::is_char_boundary(text, span->start) || !utf8::is_char_boundary(text, span->end)) {
      return err(CoreError::format(std::string(kNotOnBoundary)));
    }
  }
  return sorted;
}

}  // namespace

CoreResult<std::string> apply_docx_spans(std::string_view document_xml,
                                         const std::vector<SealSpan>& spans) {
  DocxText extracted = extract_docx_text(document_xml);
  const std::string& text = extracted.text;
  VX_TRY_ASSIGN(sorted, checked_order(text, spans));

  std::string out;
  out.reserve(document_xml.size());
  std::size_t xml_pos = 0;
  // The spans are ordered and disjoint, so those that end before a run never touch a later one.
  std::size_t first_open = 0;
  // A span may cross runs. With runs "AB" (0..2) and "CD" (2..4) and a span 1..3 replaced by
  // "[X]", the first run becomes "A[X]" and the second "D".
  for (const DocxTextRun& run : extracted.runs) {
    while (first_open < sorted.size() && sorted[first_open]->end <= run.text_start) ++first_open;
    std::string new_text;
    std::uint64_t pos = run.text_start;
    for (std::size_t s = first_open; s < sorted.size() && sorted[s]->start < run.text_end; ++s) {
      const SealSpan& span = *sorted[s];
      if (span.end <= run.text_start) continue;
      // `pos` is the next byte of the run not yet handled: text before the cut is kept, and text
      // up to the span's end within this run is skipped.
      std::uint64_t cut = std::max(span.start, run.text_start);
      if (pos < cut) new_text.append(text, pos, cut - pos);
      pos = std::min(run.text_end, span.end);
      // Only the run that holds the span's first byte writes the replacement, so a span across
      // several runs does not repeat it.
      if (span.start >= run.text_start) new_text += span.replacement;
    }
    if (pos < run.text_end) new_text.append(text, pos, run.text_end - pos);

    // Markup between the runs is copied byte for byte, so formatting stays. Run text is written
    // anew even where no span touches it, and therefore needs escaping again.
    out.append(document_xml.substr(xml_pos, run.xml_start - xml_pos));
    out += escape_xml(new_text);
    xml_pos = run.xml_end;
  }
  out.append(document_xml.substr(xml_pos));
  return out;
}

CoreResult<Bytes> replace_document_xml(ByteView package, std::string_view document_xml) {
  return office::rewrite_package(
      package,
      [&](const ZipReader&, const ZipEntryInfo& entry) -> CoreResult<std::optional<std::string>> {
        // Only the main document part gets new content; for other entries the callback returns an
        // empty optional.
        if (entry.name != "word/document.xml") return std::optional<std::string>();
        return std::optional<std::string>(document_xml);
      });
}

// Gives the first place of each tag, in the order of `tokens` rather than of the text. The offset
// is that of the opening bracket: "T1" in "ab[T1]" gives 2. Tokens come without brackets, and one
// that is missing fails the whole call.
CoreResult<std::vector<TokenLocation>> locate_tokens(std::string_view text,
                                                     const std::vector<std::string>& tokens) {
  std::vector<TokenLocation> out;
  out.reserve(tokens.size());
  for (const std::string& token : tokens) {
    std::string tag = "[" + token + "]";
    std::size_t at = text.find(tag);
    if (at == std::string_view::npos) {
      return err(CoreError::tampered("봉인 토큰 [" + token + "]이 문서에서 발견되지 않습니다"));
    }
    out.push_back({token, at});
  }
  return out;
}

}  // namespace vantrope::formats
