/*
 * Builds the header bytes in two passes over the entries. The first writes the local headers and
 * works out where each will stand once the streams are in place; the second repeats the same
 * fields in the directory records, together with those offsets. Two positions run side by side:
 * the length of the text so far, and the offset in the finished archive, which also counts the
 * compressed streams. Limits are checked before values are narrowed to 16 or 32 bits.
 */
#include "zip_container.hpp"

#include <limits>

namespace vantrope::core::detail {

namespace {

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
// Version 2.0 (Deflate), made on Unix so that readers take the mode from the attributes.
constexpr std::uint16_t kVersionNeeded = 20;
constexpr std::uint16_t kVersionMadeBy = (3 << 8) | kVersionNeeded;
constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The fields that the local header and the directory record share, from the version needed
// to the name's length.
void common_fields(std::string& out, const ContainerEntry& e, const ZipEntryOptions& options) {
  put16(out, kVersionNeeded);
  put16(out, 0);  // no flags: no encryption, no data descriptor, no UTF-8 name
  put16(out, e.method);
  put16(out, options.dos_time);
  put16(out, options.dos_date);
  put32(out, e.crc);
  put32(out, static_cast<std::uint32_t>(e.compressed_size));
  put32(out, static_cast<std::uint32_t>(e.size));
  put16(out, static_cast<std::uint16_t>(e.name.size()));
}

bool plain_name(std::string_view name) {
  if (name.empty() || name.size() > 0xffff) return false;
  // The unsigned type matters: as signed chars, bytes from 0x80 up would be negative and slip
  // under the upper bound.
  for (const unsigned char c : name)
    if (c == 0 || c > 0x7e) return false;
  return true;
}

}  // namespace

Result<ContainerHeaders> container_headers(std::span<const ContainerEntry> entries,
                                           const ZipEntryOptions& options) {
  if (entries.size() >= 0xffff)
    return err(std::string("too many entries for an archive without ZIP64"));
  ContainerHeaders h;
  std::uint64_t offset = 0;
  std::vector<std::uint64_t> offsets;
  for (const ContainerEntry& e : entries) {
    if (!plain_name(e.name))
      return err("an entry name that is not plain ASCII: " + std::string(e.name));
    // A field of all ones sends readers to a ZIP64 record, so the maximum itself is refused too.
    if (e.size >= kMax32 || e.compressed_size >= kMax32 || offset >= kMax32)
      return err("entry " + std::string(e.name) + " does not fit an archive without ZIP64");
    h.header_at.push_back(h.text.size());
    offsets.push_back(offset);
    const std::size_t before = h.text.size();
    put32(h.text, kLocalSignature);
    common_fields(h.text, e, options);
    put16(h.text, 0);  // no extra field
    h.text += e.name;
    // A 5-byte name with a 100-byte stream moves the offset by 35 + 100 = 135, while the text
    // grows by 35.
    offset += (h.text.size() - before) + e.compressed_size;
  }
  // The loop tests the offset before it adds an entry, so the end of the last stream is tested
  // here.
  if (offset >= kMax32) return err(std::string("the archive does not fit without ZIP64"));
  h.directory_at = h.text.size();
  const std::uint64_t directory_offset = offset;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ContainerEntry& e = entries[i];
    put32(h.text, kCentralSignature);
    put16(h.text, kVersionMadeBy);
    common_fields(h.text, e, options);
    put16(h.text, 0);  // extra field
    put16(h.text, 0);  // comment
    put16(h.text, 0);  // disk
    put16(h.text, 0);  // internal attributes
    // The mode takes the upper half: octal 100644 is 0x81a4 and gives 0x81a40000.
    put32(h.text, options.unix_mode << 16);
    put32(h.text, static_cast<std::uint32_t>(offsets[i]));
    h.text += e.name;
  }
  // Taken before the end record is appended, since the size must cover the directory records
  // alone.
  const std::uint64_t directory_size = h.text.size() - h.directory_at;
  if (directory_offset + directory_size >= kMax32)
    return err(std::string("the archive does not fit without ZIP64"));
  put32(h.text, kEndSignature);
  put16(h.text, 0);  // this disk
  put16(h.text, 0);  // the directory's disk
  put16(h.text, static_cast<std::uint16_t>(entries.size()));
  put16(h.text, static_cast<std::uint16_t>(entries.size()));
  put32(h.text, static_cast<std::uint32_t>(directory_size));
  put32(h.text, static_cast<std::uint32_t>(directory_offset));
  put16(h.text, 0);  // no comment
  // For that single entry: 135 + (46 + 5) + 22 = 208 bytes.
  h.archive_size = directory_offset + (h.text.size() - h.directory_at);
  return h;
}

}  // namespace vantrope::core::detail
