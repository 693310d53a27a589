// The page's files, embedded in the executable at build time as gzip streams and unpacked when
// the web view asks for one. The build generates the table; the shell only looks paths up.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "vantrope/support/bytes.hpp"
#include "vantrope/support/result.hpp"

namespace vantrope::desktop {

struct EmbeddedPageFile {
  std::string_view path;  // "/index.html"
  const unsigned char* gzip_data;
  std::size_t gzip_size;
};

using PageFileTable = std::span<const EmbeddedPageFile>;

// The entry whose path is `path` byte for byte; "/" stands for "/index.html".
std::optional<EmbeddedPageFile> find_page_file(PageFileTable table, std::string_view path);

// The file's bytes, or why its stream could not be unpacked.
Result<Bytes> unpack_page_file(const EmbeddedPageFile& file);

// The content type sent with a file, from its name's extension.
std::string_view page_content_type(std::string_view path);

}  // namespace vantrope::desktop
