// ZIP archives written byte by byte, independently of libzip, so that a test can make the
// headers say what it needs: consistent archives, and archives whose local headers and central
// directory disagree.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vantrope/support/bytes.hpp"

namespace vantrope::testing {

inline std::uint32_t le(const Bytes& b, std::size_t at, int width) {
  std::uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | b.at(at + static_cast<std::size_t>(i));
  return v;
}

inline void put(Bytes& b, std::uint32_t v, int width) {
  for (int i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline Bytes raw_deflate(const Bytes& data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&z, data.size()));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A raw Deflate stream inflated; nothing unless it ends exactly with its final block and
// inflates to at most `expected` bytes.
inline std::optional<Bytes> inflate_raw(const Bytes& stream, std::size_t expected) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  Bytes out(expected + 1);
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

inline std::uint32_t crc_of(const Bytes& b) {
  return static_cast<std::uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size())));
}

struct CraftEntry {
  std::string name;
  Bytes data;  // as stored: already compressed when method is 8
  std::uint16_t method = 0;
  std::optional<std::uint32_t> claimed_size = std::nullopt;  // the recorded uncompressed size
  std::uint32_t crc = 0;
  // What the local header says instead of the directory.
  std::optional<std::string> local_name = std::nullopt;
  std::optional<std::uint16_t> local_method = std::nullopt;
  std::optional<std::uint32_t> local_crc = std::nullopt;
  std::optional<std::uint32_t> local_size = std::nullopt;
  // A local entry that the central directory leaves out.
  bool unlisted = false;
  // A directory record only, pointing at this offset; no local entry is written for it.
  std::optional<std::uint32_t> listed_offset = std::nullopt;
};

inline CraftEntry stored(std::string name, Bytes data) {
  CraftEntry e{.name = std::move(name), .data = std::move(data)};
  e.crc = crc_of(e.data);
  return e;
}

// The entries in order, each a local header and its data, then the central directory of the
// listed ones and the end record.
inline Bytes craft_zip(const std::vector<CraftEntry>& entries) {
  Bytes out, central;
  std::uint32_t listed = 0;
  for (const CraftEntry& e : entries) {
    const std::uint32_t offset = e.listed_offset.value_or(static_cast<std::uint32_t>(out.size()));
    const std::uint32_t size = e.claimed_size.value_or(static_cast<std::uint32_t>(e.data.size()));
    auto header = [&](Bytes& b, bool local) {
      const std::string& name = local ? e.local_name.value_or(e.name) : e.name;
      put(b, local ? 0x04034b50 : 0x02014b50, 4);
      if (!local) put(b, 0x0314, 2);
      put(b, 20, 2);
      put(b, 0, 2);
      put(b, local ? e.local_method.value_or(e.method) : e.method, 2);
      put(b, 0, 2);
      put(b, 0x21, 2);
      put(b, local ? e.local_crc.value_or(e.crc) : e.crc, 4);
      put(b, static_cast<std::uint32_t>(e.data.size()), 4);
      put(b, local ? e.local_size.value_or(size) : size, 4);
      put(b, static_cast<std::uint32_t>(name.size()), 2);
      put(b, 0, 2);
      if (!local) {
        put(b, 0, 2);
        put(b, 0, 2);
        put(b, 0, 2);
        put(b, 0100600u << 16, 4);
        put(b, offset, 4);
      }
      b.insert(b.end(), name.begin(), name.end());
    };
    if (!e.listed_offset) {
      header(out, true);
      out.insert(out.end(), e.data.begin(), e.data.end());
    }
    if (e.unlisted) continue;
    header(central, false);
    ++listed;
  }
  const std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
  out.insert(out.end(), central.begin(), central.end());
  put(out, 0x06054b50, 4);
  put(out, 0, 4);
  put(out, listed, 2);
  put(out, listed, 2);
  put(out, static_cast<std::uint32_t>(central.size()), 4);
  put(out, cd_offset, 4);
  put(out, 0, 2);
  return out;
}

}  // namespace vantrope::testing
