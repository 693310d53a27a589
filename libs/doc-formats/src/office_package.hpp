// What the DOCX and Office routines share when they read and rewrite a package: the options of
// every entry they write anew, the size limit of a part they read, and the entry-by-entry
// rewrite in which unchanged entries are copied raw.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "vantrope/doc-formats/error.hpp"
#include "vantrope/seal-core/zip_archive.hpp"
#include "vantrope/support/bytes.hpp"

namespace vantrope::formats {

// Office packages are read and written through the sealing core's ZIP wrapper.
using core::kZipDate1980;
using core::kZipDeflate;
using core::kZipTimeMidnight;
using core::ZipEntryInfo;
using core::ZipEntryOptions;
using core::ZipReader;
using core::ZipWriter;

}  // namespace vantrope::formats

namespace vantrope::formats::office {

// Decompressed parts beyond this size are refused before they are read, so that a crafted
// package cannot exhaust memory; document parts and media stay far below it.
inline constexpr std::uint64_t kMaxPartBytes = std::uint64_t{512} << 20;
inline constexpr std::string_view kPartTooLarge = "entry larger than 512 MiB: ";

// The label that opens every view-only mark, before the viewer's identity.
inline constexpr std::string_view kViewOnlyLabel = "VANTROPE \u00B7 VIEW ONLY \u00B7 ";

// Deflate at zlib's default level, time 1980-01-01 00:00:00, the library's default attributes
// (no permissions of our own), no ZIP64 extension, no encryption.
inline ZipEntryOptions standard_entry_options() {
  ZipEntryOptions options;
  options.method = kZipDeflate;
  options.level = 6;
  options.dos_date = kZipDate1980;
  options.dos_time = kZipTimeMidnight;
  options.unix_mode = 0;
  return options;
}

// An entry's whole content, decompressed and checked: a Zip error when it cannot be opened,
// an Io error when its data cannot be read, fails its checksum or exceeds kMaxPartBytes.
CoreResult<std::string> read_part(const ZipReader& reader, std::uint64_t index);

// New content for an entry, or nothing to copy it raw.
using EntryChange =
    std::function<CoreResult<std::optional<std::string>>(const ZipReader&, const ZipEntryInfo&)>;

// Writes a new package with the entries of `package` in their order: each entry for which
// `change` gives content is written anew with the standard options, every other one is copied
// with its stored bytes, method, checksum, time stamp and attributes.
CoreResult<Bytes> rewrite_package(ByteView package, const EntryChange& change);

}  // namespace vantrope::formats::office
