// Replacing spans of a DOCX document's plain text inside its XML, writing the document part
// back into the package, and locating placeholder tags in a sealed text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vantrope/doc-formats/error.hpp"
#include "vantrope/support/bytes.hpp"

namespace vantrope::formats {

// A byte range [start, end) of a document's plain text, on character boundaries, and the text
// put in its place: a bracketed placeholder tag when sealing, the value when restoring.
struct SealSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string replacement;

  bool operator==(const SealSpan&) const = default;
};

// Where "[" token "]" first stands in a text; `offset` points at the opening bracket.
struct TokenLocation {
  std::string token;  // as the caller passed it, without brackets
  std::uint64_t offset = 0;

  bool operator==(const TokenLocation&) const = default;
};

// The new text of the document part, with each span's replacement in the run where the span
// begins and the rest of the span removed from the runs it covers. Spans may come in any
// order and may touch but not overlap.
CoreResult<std::string> apply_docx_spans(std::string_view document_xml,
                                         const std::vector<SealSpan>& spans);

// The package with its "word/document.xml" replaced by `document_xml`; every other entry is
// copied raw, and the entries keep their order.
CoreResult<Bytes> replace_document_xml(ByteView package, std::string_view document_xml);

// One location per token, in the order given; a Tampered error names the first missing one.
CoreResult<std::vector<TokenLocation>> locate_tokens(std::string_view text,
                                                     const std::vector<std::string>& tokens);

}  // namespace vantrope::formats
