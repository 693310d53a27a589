/*
 * Finds a page file in the embedded table, inflates it and names its content type. The entry found
 * is a copy whose pointers still refer to the table's data; unpacking builds a new buffer on each
 * call.
 */
#include "shell/page_files.hpp"

#include <zlib.h>

#include <array>
#include <string>

namespace vantrope::desktop {

std::optional<EmbeddedPageFile> find_page_file(PageFileTable table, std::string_view path) {
  if (path == "/") path = "/index.html";
  for (const auto& file : table) {
    if (file.path == path) return file;
  }
  return std::nullopt;
}

Result<Bytes> unpack_page_file(const EmbeddedPageFile& file) {
  z_stream stream{};
  // 16 + MAX_WBITS: a gzip header and trailer around the Deflate stream.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return err("inflateInit2 failed");
  stream.next_in = const_cast<Bytef*>(file.gzip_data);
  stream.avail_in = static_cast<uInt>(file.gzip_size);
  Bytes out;
  std::array<std::uint8_t, 64 * 1024> chunk{};
  int status = Z_OK;
  // Each round adds at most 64 KiB: 150000 bytes come out as 65536, 65536 and 18928. A stream cut
  // short ends the loop too, since inflate returns Z_BUF_ERROR once it can make no progress.
  while (status == Z_OK) {
    stream.next_out = chunk.data();
    stream.avail_out = static_cast<uInt>(chunk.size());
    status = inflate(&stream, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) break;
    out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - stream.avail_out));
  }
  // Bytes left after the gzip trailer also count as damage, so an entry must hold exactly one
  // stream.
  const bool complete = status == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!complete) return err("embedded page file " + std::string(file.path) + " is damaged");
  return out;
}

std::string_view page_content_type(std::string_view path) {
  struct Kind {
    std::string_view extension, type;
  };
  static constexpr std::array<Kind, 9> kinds{{{".html", "text/html"},
                                              {".js", "text/javascript"},
                                              {".mjs", "text/javascript"},
                                              {".css", "text/css"},
                                              {".svg", "image/svg+xml"},
                                              {".png", "image/png"},
                                              {".json", "application/json"},
                                              {".woff2", "font/woff2"},
                                              {".ico", "image/x-icon"}}};
  for (const auto& kind : kinds) {
    // Case counts and the dot is part of the match: "/data.json" is not taken for ".js", and
    // "/A.PNG" gets the fallback type.
    if (path.ends_with(kind.extension)) return kind.type;
  }
  return "application/octet-stream";
}

}  // namespace vantrope::desktop
