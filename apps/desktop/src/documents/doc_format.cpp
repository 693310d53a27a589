#include "documents/doc_format.hpp"

#include <string>

namespace vantrope::desktop {

namespace {
// ".hwpx" and ".pptx" are the longest suffixes.
constexpr std::size_t kLongestSuffix = 5;
}  // namespace

Result<DocFormat> document_format(std::string_view path) {
  // Only the last five characters decide, and no character outside ASCII lower-cases to an
  // ASCII letter of an extension, so folding the ASCII letters of the tail agrees with full
  // Unicode lower-casing.
  const std::string_view tail = path.substr(path.size() - std::min(path.size(), kLongestSuffix));
  std::string lower(tail);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  for (const DocFormatInfo& info : kDocFormatTable) {
    const std::string suffix = "." + std::string(info.extension);
    if (std::string_view(lower).ends_with(suffix)) return info.format;
  }
  return err(std::string(kUnsupportedFormat));
}

}  // namespace vantrope::desktop
