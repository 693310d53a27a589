// The headers of a ZIP archive whose entries are compressed ahead: a local header before each
// entry's stream, then the central directory and the end record, with no ZIP64, no data
// descriptor and no comment. The streams themselves are not copied: the archive is the
// headers and the streams one after another, written out or joined by the caller.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantrope/seal-core/zip_archive.hpp"
#include "vantrope/support/result.hpp"

namespace vantrope::core::detail {

// A local header without an extra field is this long, and then the name.
inline constexpr std::size_t kLocalHeaderSize = 30;

struct ContainerEntry {
  std::string_view name;  // ASCII; recorded without the UTF-8 flag
  std::uint64_t size = 0;
  std::uint64_t compressed_size = 0;
  std::uint32_t crc = 0;
  std::uint16_t method = kZipDeflate;
};

// Every header of the archive, and where each entry's stream goes between them.
struct ContainerHeaders {
  std::string text;  // the local headers in order, then the central directory and end record
  // entry i: its local header is text[header_at[i], header_at[i + 1]) (the last one ends at
  // directory_at), and its stream follows that header in the archive
  std::vector<std::size_t> header_at;
  std::size_t directory_at = 0;
  std::uint64_t archive_size = 0;
};

// The text says why when a size or an offset needs ZIP64, or a name is not ASCII.
Result<ContainerHeaders> container_headers(std::span<const ContainerEntry> entries,
                                           const ZipEntryOptions& options);

}  // namespace vantrope::core::detail
