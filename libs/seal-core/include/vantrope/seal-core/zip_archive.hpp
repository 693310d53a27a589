// A small RAII layer over libzip for archives held in memory: reading entries with a size
// limit judged before decompression, writing entries with explicit options, and copying
// unchanged entries raw from another archive.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vantrope/seal-core/error.hpp"
#include "vantrope/support/bytes.hpp"

struct zip;
struct zip_source;

namespace vantrope::core {

struct ZipArchiveCloser {
  void operator()(::zip* archive) const;
};
using ZipArchiveHandle = std::unique_ptr<::zip, ZipArchiveCloser>;

inline constexpr std::uint16_t kZipStore = 0;
inline constexpr std::uint16_t kZipDeflate = 8;
// 1980-01-01 00:00:00, the earliest DOS time.
inline constexpr std::uint16_t kZipDate1980 = 0x0021;
inline constexpr std::uint16_t kZipTimeMidnight = 0x0000;

struct ZipEntryInfo {
  std::uint64_t index = 0;
  std::string name;
  std::uint64_t size = 0;  // uncompressed, as recorded in the central directory
  std::uint64_t compressed_size = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
};

// What opening demands beyond the checks every archive passes. Every archive is refused when
// two of its names are equal or equal but for ASCII letter case, when a name holds a zero
// byte, when a local header (or data descriptor) disagrees with the central directory on
// name, method, CRC or sizes, or when two entries share bytes: readers that go by the local
// headers, by the directory or by names folded to one case would each see another archive.
// Bytes after the end record stay allowed.
struct ZipOpenRules {
  // Refuse absolute names and names that climb out of the archive ("/x", "../x", "a/../../x").
  bool relative_names = false;
  // Refuse bytes before, between or after the listed entries up to the central directory,
  // where a reader that walks the local headers would find an entry the directory does not list.
  bool no_unlisted_data = false;
};

// Reads an archive whose bytes the caller keeps alive for the reader's lifetime.
class ZipReader {
 public:
  // Zip when the bytes are not an archive, or not one that every reader reads alike.
  static CoreResult<ZipReader> open(ByteView archive, const ZipOpenRules& rules = {});

  std::uint64_t entry_count() const;
  // Exact, case-sensitive name lookup.
  std::optional<std::uint64_t> find(std::string_view name) const;
  CoreResult<ZipEntryInfo> info(std::uint64_t index) const;

  // Zip when there is no such entry or it cannot be opened; Format
  // `too_large_prefix + name` when the recorded size exceeds `limit` (nothing is
  // decompressed then); Io when reading or decompressing fails, a checksum mismatch included.
  CoreResult<Bytes> read(std::string_view name, std::uint64_t limit,
                         std::string_view too_large_prefix) const;
  CoreResult<Bytes> read_index(std::uint64_t index, std::uint64_t limit,
                               std::string_view too_large_prefix) const;

  ::zip* handle() const { return archive_.get(); }

 private:
  explicit ZipReader(ZipArchiveHandle archive) : archive_(std::move(archive)) {}
  ZipArchiveHandle archive_;
};

struct ZipEntryOptions {
  std::uint16_t method = kZipDeflate;
  std::uint32_t level = 6;
  std::uint16_t dos_date = kZipDate1980;
  std::uint16_t dos_time = kZipTimeMidnight;
  // Recorded the Unix way in the external attributes; 0 leaves the library's default.
  std::uint32_t unix_mode = 0100600;
};

// Builds an archive in memory: entries in the order they are added, no ZIP64, no comment.
class ZipWriter {
 public:
  static CoreResult<ZipWriter> create();

  // `data` is read at finish(): it must stay alive and unchanged until then.
  CoreResult<void> add(std::string_view name, ByteView data, const ZipEntryOptions& options);
  // The writer keeps `data` until finish().
  CoreResult<void> add(std::string_view name, Bytes&& data, const ZipEntryOptions& options);
  // Copies an entry of `from` as it is stored (compressed bytes, method, time, attributes).
  // `from` must stay open until finish().
  CoreResult<void> add_raw_copy(const ZipReader& from, std::uint64_t index,
                                std::optional<std::string_view> new_name = std::nullopt);

  // Writes the central directory and returns the archive's bytes.
  CoreResult<Bytes> finish();

 private:
  ZipWriter() = default;
  CoreResult<std::uint64_t> add_source(std::string_view name, ::zip_source* source);

  ZipArchiveHandle archive_;
  ::zip_source* target_ = nullptr;  // the in-memory file the archive is written to
  std::list<Bytes> owned_;
  bool finished_ = false;

 public:
  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  ~ZipWriter();
};

}  // namespace vantrope::core
