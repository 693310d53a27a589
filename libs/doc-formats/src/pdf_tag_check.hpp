// Whether the tags that a span seal wrote are seen as themselves: each tag's page drawn and read
// back by the renderer, instead of a rule per font trick.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "vantrope/doc-formats/pdf_text.hpp"
#include "vantrope/support/bytes.hpp"

namespace vantrope::formats::pdf_detail {

// A replacement as written into a string operand of a page's content.
struct WrittenTag {
  std::size_t page = 0;       // in page order
  std::size_t operation = 0;  // index in that page's operations
  PdfSegmentKind kind = PdfSegmentKind::LastOperand;
  std::size_t element = 0;      // ArrayElement: index in the TJ array
  std::size_t begin = 0;        // first byte of the tag in the written string
  std::string text;             // the tag's bytes, one per character
  std::size_t value_chars = 0;  // characters of the value it replaced, in that string
};

// The largest tag that is checked; a longer replacement is taken as one that cannot be.
inline constexpr std::size_t kMaxCheckedTagChars = 64;

// True when every tag, on the sealed page as the renderer draws it, reads back as itself in one
// place, is shown in a visible text render mode, and each of its characters leaves a mark of its
// own (distinct characters distinct marks), advancing along its line inside the page and, where
// it runs past the value it replaced, over ground as clear as the value's. `pages` are the
// sealed pages' operations, in page order; `original` is the PDF before the seal.
bool tags_drawn(ByteView original, ByteView sealed, const std::vector<PdfPageContent>& pages,
                const std::vector<WrittenTag>& tags);

// The operations of a page with the tags' characters drawn or hidden: each show operation that
// holds a tag is split so that every character of a tag is shown on its own, the one at
// `shown` (counted within each tag; -1 for none) where it stands, the others raised far off
// the page, which moves the pen the same way. Everything else stays.
std::vector<PdfOperation> with_tag_characters(const std::vector<PdfOperation>& operations,
                                              const std::vector<const WrittenTag*>& tags,
                                              int shown);

}  // namespace vantrope::formats::pdf_detail
