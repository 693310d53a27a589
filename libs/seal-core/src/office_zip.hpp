// The ZIP handling shared by the DOCX and Office routines: an archive held in memory, read
// entry by entry and rewritten in place, so that every entry that is not replaced keeps its
// stored bytes, checksum, sizes, time stamp, attributes and place.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrope/seal-core/error.hpp"
#include "vantrope/support/bytes.hpp"

struct zip;
struct zip_source;

namespace vantrope::core::office_zip {

// Decompressed entries beyond this size are refused, so that a crafted package cannot exhaust
// memory; Office parts and media stay far below it.
inline constexpr std::uint64_t kMaxEntryBytes = 512ull << 20;

struct ArchiveDeleter {
  void operator()(zip* archive) const;
};
struct SourceDeleter {
  void operator()(zip_source* source) const;
};

class Archive {
 public:
  // A Zip error when the bytes are no readable archive.
  static CoreResult<Archive> open(ByteView bytes);

  std::uint64_t entry_count() const;
  // The entry's name as stored; a Zip error when it cannot be had.
  CoreResult<std::string> name(std::uint64_t index) const;
  // The index of the entry named exactly `name`.
  std::optional<std::uint64_t> find(std::string_view name) const;
  // The whole content, decompressed and checked against its CRC: a Zip error when the entry
  // cannot be opened, an Io error when its data cannot be read or exceeds kMaxEntryBytes.
  CoreResult<std::string> read(std::uint64_t index) const;

  // Gives the entry new content, written with the standard entry options: Deflate at the
  // default level, time 1980-01-01 00:00:00, no attributes, no extra fields, no encryption.
  CoreResult<void> replace(std::uint64_t index, std::string content);

  // The rewritten archive: replaced entries compressed anew, all others copied raw. With no
  // replacement the input bytes come back unchanged.
  CoreResult<Bytes> finish() &&;

 private:
  Archive() = default;

  std::unique_ptr<Bytes> input_;  // the source reads from it until the archive is closed
  std::unique_ptr<zip_source, SourceDeleter> source_;
  std::unique_ptr<zip, ArchiveDeleter> archive_;
  std::vector<std::unique_ptr<std::string>> contents_;  // new contents, alive until finish()
};

// A new archive of the given entries, in order, each with the standard entry options.
struct NewEntry {
  std::string name;
  std::string content;
};
CoreResult<Bytes> write_new_archive(const std::vector<NewEntry>& entries);

}  // namespace vantrope::core::office_zip
