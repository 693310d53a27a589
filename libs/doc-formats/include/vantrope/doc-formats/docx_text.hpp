// The plain text of a DOCX main document part, with a byte map from every text run back to its
// raw content in the XML, plus the XML escaping and the residual-value scan that the other DOCX
// and Office routines share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vantrope/doc-formats/error.hpp"
#include "vantrope/support/bytes.hpp"

namespace vantrope::formats {

// One `w:t` element with content. Offsets are bytes; the plain text from `text_start` to
// `text_end` equals `text`, and the raw XML from `xml_start` to `xml_end` holds no '<'.
struct DocxTextRun {
  std::string text;             // the run's content with its references decoded
  std::uint64_t xml_start = 0;  // first byte after the opening tag's '>'
  std::uint64_t xml_end = 0;    // the '<' of the closing "</w:t>"
  std::uint64_t text_start = 0;
  std::uint64_t text_end = 0;

  bool operator==(const DocxTextRun&) const = default;
};

struct DocxText {
  std::string text;  // runs concatenated, one line feed per paragraph end
  std::vector<DocxTextRun> runs;
};

// A sealed value that still stands in a package entry.
struct ResidualHit {
  std::string entry;
  std::string value;

  bool operator==(const ResidualHit&) const = default;
};

// The entry "word/document.xml" of a DOCX package, decompressed, as UTF-8 text.
CoreResult<std::string> read_document_xml(ByteView package);

// Never fails: input that matches nothing gives an empty text and no runs.
DocxText extract_docx_text(std::string_view document_xml);

// Decodes the five named references and decimal/hexadecimal character references in one pass;
// a reference that cannot be decoded stays as written.
std::string decode_xml_entities(std::string_view raw);

// Escapes & < > " ' for XML character data and attribute values.
std::string escape_xml(std::string_view text);

// Which entries of the package still hold which values, raw or XML-escaped, ordered by entry
// and then by value; in XML parts a match that lies only in markup (names, part names, content
// types, relationship and style ids) does not count. After those come the values that only the
// decoded text of a part holds: split over text runs, or written with character references.
CoreResult<std::vector<ResidualHit>> docx_residual_hits(ByteView package,
                                                        const std::vector<std::string>& values);

}  // namespace vantrope::formats
