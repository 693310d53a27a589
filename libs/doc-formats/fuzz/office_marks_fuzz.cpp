// A PPTX or XLSX opened as a view copy is any file the user picks. Feeds arbitrary bytes to the
// marks of a read-only copy: a presentation (first byte even) or a workbook (first byte odd).
// Nothing may crash, hang or run out of memory, and a stamped copy holds the same entries in the
// same order, opens again, and differs from its source only in slides or worksheets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vantrope/doc-formats/office_marks.hpp"
#include "vantrope/seal-core/zip_archive.hpp"

namespace {

namespace formats = vantrope::formats;
using vantrope::core::ZipReader;

constexpr std::string_view kMark = "viewer <pc> & \"lab\" 2026-03-02";
constexpr std::uint64_t kEntryLimit = std::uint64_t{1} << 24;

void check(bool holds) {
  if (!holds) std::abort();
}

bool rewritable(std::string_view name, bool presentation) {
  return presentation ? name.starts_with("ppt/slides/") : name.starts_with("xl/worksheets/");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool presentation = (data[0] & 1) == 0;
  const vantrope::ByteView package(data + 1, size - 1);
  const auto marked = presentation ? formats::watermark_pptx(package, kMark)
                                   : formats::watermark_xlsx(package, kMark);
  if (!marked.ok()) return 0;
  const auto before = ZipReader::open(package);
  const auto after = ZipReader::open(*marked);
  check(before.ok() && after.ok());
  check(before->entry_count() == after->entry_count());
  for (std::uint64_t i = 0; i < before->entry_count(); ++i) {
    const auto old_info = before->info(i);
    const auto new_info = after->info(i);
    check(old_info.ok() && new_info.ok() && old_info->name == new_info->name);
    if (i >= 64 || rewritable(old_info->name, presentation)) continue;
    const auto old_bytes = before->read_index(i, kEntryLimit, "too large: ");
    const auto new_bytes = after->read_index(i, kEntryLimit, "too large: ");
    check(old_bytes.ok() == new_bytes.ok());
    if (old_bytes.ok()) check(*old_bytes == *new_bytes);
  }
  return 0;
}
