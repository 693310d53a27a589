// A received .vxseal is the peer's bytes: feeds arbitrary bytes to the package reader, and to
// the archive reader as the Office routines use it. Neither may crash, hang or run out of
// memory; a package that opens holds a valid manifest and two non-empty parts, and an archive
// that the strict rules accept is accepted by the default ones too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vantrope/seal-core/package.hpp"
#include "vantrope/seal-core/zip_archive.hpp"

namespace core = vantrope::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vantrope::ByteView bytes(data, size);
  auto package = core::open_package(bytes);
  if (package.ok()) {
    if (!core::validate_manifest(package->manifest).ok()) std::abort();
    if (package->sealed_document.empty() || package->atoms.empty()) std::abort();
  }
  const auto strict =
      core::ZipReader::open(bytes, {.relative_names = true, .no_unlisted_data = true});
  auto reader = core::ZipReader::open(bytes);
  if (strict.ok() != reader.ok() && strict.ok()) std::abort();
  if (!reader.ok()) return 0;
  // Entries are read as the Office routines read parts, under a limit that keeps memory low.
  for (std::uint64_t i = 0; i < reader->entry_count() && i < 64; ++i) {
    (void)reader->read_index(i, std::uint64_t{1} << 24, "too large: ");
  }
  return 0;
}
