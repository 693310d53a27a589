// A DOCX to seal or stamp is any file the user picks. Feeds arbitrary bytes to the ZIP reader and
// the DOCX scanner: as a package (first byte even) or as the document part itself (first byte
// odd), with the next two bytes placing one span in the plain text. Nothing may crash, hang or
// run out of memory, and:
// - every run's text is its raw content decoded, stands at its place in the plain text, and its
//   raw content holds no '<';
// - replacing the span changes the runs as the sealing promises (the span's text removed from
//   the runs it covers, the replacement in the run where it begins) and nothing outside the runs'
//   contents;
// - a package whose document part is replaced keeps its entries, in order, and each but the
//   document part unchanged; its document part reads back as written;
// - the watermark of a view copy either refuses the package or makes one whose document part
//   reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrope/doc-formats/docx_marks.hpp"
#include "vantrope/doc-formats/docx_spans.hpp"
#include "vantrope/doc-formats/docx_text.hpp"
#include "vantrope/seal-core/zip_archive.hpp"
#include "vantrope/support/utf8.hpp"

namespace {

namespace formats = vantrope::formats;
using vantrope::ByteView;
using vantrope::core::ZipReader;

constexpr std::string_view kReplacement = "[VX:0000ABCD]<&\"'>";
constexpr std::uint64_t kEntryLimit = std::uint64_t{1} << 24;

void check(bool holds) {
  if (!holds) std::abort();
}

// The document part without the raw contents of its runs.
std::string outside_runs(std::string_view xml, const formats::DocxText& text) {
  std::string out;
  std::size_t pos = 0;
  for (const auto& run : text.runs) {
    out.append(xml.substr(pos, run.xml_start - pos));
    out += '|';
    pos = run.xml_end;
  }
  out.append(xml.substr(pos));
  return out;
}

// The span's start and end from two bytes, moved back onto character boundaries.
std::optional<formats::SealSpan> span_of(const std::string& text, std::uint8_t a, std::uint8_t b) {
  if (text.empty()) return std::nullopt;
  std::size_t start = text.size() * a / 256;
  std::size_t end = start + 1 + (text.size() - start - 1) * b / 255;
  while (start > 0 && !vantrope::utf8::is_char_boundary(text, start)) --start;
  while (end < text.size() && !vantrope::utf8::is_char_boundary(text, end)) ++end;
  return formats::SealSpan{start, end, std::string(kReplacement)};
}

void check_runs(std::string_view xml, const formats::DocxText& text) {
  std::uint64_t before = 0;
  for (const auto& run : text.runs) {
    check(run.xml_start <= run.xml_end && run.xml_end <= xml.size() && run.xml_start >= before);
    const std::string_view raw = xml.substr(run.xml_start, run.xml_end - run.xml_start);
    check(raw.find('<') == std::string_view::npos);
    check(formats::decode_xml_entities(raw) == run.text);
    check(run.text_end - run.text_start == run.text.size());
    check(text.text.compare(run.text_start, run.text.size(), run.text) == 0);
    before = run.xml_end;
  }
}

// The run texts that replacing `span` must give.
std::vector<std::string> expected_runs(const formats::DocxText& text,
                                       const formats::SealSpan& span) {
  std::vector<std::string> out;
  for (const auto& run : text.runs) {
    std::string kept;
    for (std::uint64_t i = run.text_start; i < run.text_end; ++i) {
      if (i == span.start) kept += span.replacement;
      if (i < span.start || i >= span.end) kept += text.text[i];
    }
    out.push_back(std::move(kept));
  }
  return out;
}

void check_spans(std::string_view xml, const formats::DocxText& text, std::uint8_t a,
                 std::uint8_t b) {
  const auto span = span_of(text.text, a, b);
  if (!span) return;
  const auto sealed = formats::apply_docx_spans(xml, {*span});
  check(sealed.ok());
  const formats::DocxText after = formats::extract_docx_text(*sealed);
  check(after.runs.size() == text.runs.size());
  const std::vector<std::string> expected = expected_runs(text, *span);
  for (std::size_t i = 0; i < after.runs.size(); ++i) check(after.runs[i].text == expected[i]);
  check(outside_runs(*sealed, after) == outside_runs(xml, text));
}

std::vector<std::string> entry_names(const ZipReader& reader) {
  std::vector<std::string> names;
  for (std::uint64_t i = 0; i < reader.entry_count(); ++i) {
    const auto info = reader.info(i);
    names.push_back(info.ok() ? info->name : std::string());
  }
  return names;
}

void check_package(ByteView package, const std::string& xml) {
  const std::string changed = xml + "<!-- sealed -->";
  const auto replaced = formats::replace_document_xml(package, changed);
  if (replaced.ok()) {
    const auto before = ZipReader::open(package);
    const auto after = ZipReader::open(*replaced);
    check(before.ok() && after.ok());
    check(entry_names(*before) == entry_names(*after));
    for (std::uint64_t i = 0; i < before->entry_count() && i < 64; ++i) {
      const auto info = before->info(i);
      if (!info.ok() || info->name == "word/document.xml") continue;
      const auto old_bytes = before->read_index(i, kEntryLimit, "too large: ");
      const auto new_bytes = after->read_index(i, kEntryLimit, "too large: ");
      check(old_bytes.ok() == new_bytes.ok());
      if (old_bytes.ok()) check(*old_bytes == *new_bytes);
    }
    const auto reread = formats::read_document_xml(*replaced);
    check(reread.ok() && *reread == changed);
  }
  const auto marked = formats::watermark_docx(package, {{"VX:0000ABCD", "a value & more"}},
                                              "viewer <pc> 2026-03-02");
  if (marked.ok()) check(formats::read_document_xml(*marked).ok());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const bool as_package = (data[0] & 1) == 0;
  const std::uint8_t a = data[1], b = data[2];
  const ByteView rest(data + 3, size - 3);
  std::string xml;
  if (as_package) {
    auto read = formats::read_document_xml(rest);
    if (!read.ok()) return 0;
    xml = std::move(read).value();
  } else {
    xml.assign(reinterpret_cast<const char*>(rest.data()), rest.size());
    // The document part of a package is UTF-8 by the time it is scanned.
    if (!vantrope::utf8::is_valid(xml)) return 0;
  }
  const formats::DocxText text = formats::extract_docx_text(xml);
  check_runs(xml, text);
  check_spans(xml, text, a, b);
  if (as_package) check_package(rest, xml);
  return 0;
}
