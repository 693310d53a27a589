// Text search that returns only where the matches are: rectangles in fractions of the page,
// over a PDF through the engine or over the line list of a composed rendition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vantrope/seal-view/compose.hpp"
#include "vantrope/seal-view/engine.hpp"
#include "vantrope/seal-view/view_error.hpp"
#include "vantrope/support/bytes.hpp"
#include "vantrope/support/result.hpp"

namespace vantrope::view {

// One highlighted rectangle; fractions of the page, 0 = left or top edge.
struct SearchHit {
  std::uint16_t page = 0;
  float left = 0;
  float top = 0;
  float width = 0;
  float height = 0;

  bool operator==(const SearchHit&) const = default;
};

inline constexpr std::size_t kMinQueryChars = 2;
inline constexpr std::size_t kMaxSearchHits = 300;

// PDFium's own search (case ignored, partial words, matches not overlapping), in page order.
// `Render` when the trimmed query has fewer than 2 characters.
Result<std::vector<SearchHit>, ViewError> search_document(ByteView pdf, std::string_view query);
// The same on a document kept open.
Result<std::vector<SearchHit>, ViewError> search_document(const LoadedDocument& document,
                                                          std::string_view query);

// Lower-cased substring search over the lines, placed by character position within each line.
Result<std::vector<SearchHit>, ViewError> search_lines(const std::vector<ComposedLine>& lines,
                                                       std::string_view query);

// Full Unicode lower-casing of UTF-8 text.
std::string lower_case(std::string_view text);

}  // namespace vantrope::view
