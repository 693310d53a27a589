// A reading of a ZIP archive's structure of our own, independent of libzip, so that what
// libzip reads can be held against what the file's headers say to any other reader: the
// central directory that the end record names and, per entry, where its local header, data
// and data descriptor lie.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vantrope/support/bytes.hpp"
#include "vantrope/support/result.hpp"

namespace vantrope::core::zip_layout {

struct CentralRecord {
  std::string name;  // the raw bytes
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint64_t local_offset = 0;
};

struct Directory {
  std::vector<CentralRecord> records;  // in directory order
  std::uint64_t offset = 0;            // where the central directory starts
};

// One entry's local header at `offset`, its stored bytes from `data_offset`, and `end` just
// past the data or the data descriptor.
struct LocalExtent {
  std::uint64_t offset = 0;
  std::uint64_t data_offset = 0;
  std::uint64_t end = 0;
};

// The description when the bytes hold no end of central directory record.
inline constexpr std::string_view kNoEndRecord = "no end of central directory record";

// The directory of the end record nearest the end of the bytes whose directory reads whole,
// searched where libzip searches (bytes after the end record are allowed); the text says why
// none reads. More than a few end records there are refused, as libzip tries each of them.
Result<Directory> read_directory(ByteView archive);

// The extent of `record`'s entry once its local header, and its data descriptor when it has
// one, agree with the record on name, method, CRC and sizes; the whole extent lies before the
// central directory. The text names the disagreement.
Result<LocalExtent> read_local_entry(ByteView archive, const Directory& directory,
                                     const CentralRecord& record);

}  // namespace vantrope::core::zip_layout
