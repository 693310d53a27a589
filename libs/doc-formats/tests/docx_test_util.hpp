// Test helpers for the DOCX and Office routines: ZIP fixtures built with libzip and the raw
// view of an archive's entries.
#pragma once

#include <zip.h>

#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "vantrope/support/bytes.hpp"

namespace vantrope::formats::testing {

struct FixtureEntry {
  std::string name;
  std::string content;
  zip_int32_t method = ZIP_CM_DEFLATE;
};

// A ZIP archive of the entries in order; each carries a time stamp of its own so that a
// raw copy can be told apart from an entry written anew.
inline Bytes make_zip(const std::vector<FixtureEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(source);
  zip_t* archive = zip_open_from_source(source, ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open_from_source");
  for (const FixtureEntry& entry : entries) {
    zip_source_t* data = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
    zip_int64_t index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) throw std::runtime_error(zip_strerror(archive));
    zip_set_file_compression(archive, index, entry.method, 0);
    // 2021-06-15 10:30:00
    zip_file_set_dostime(archive, index, (10 << 11) | (30 << 5),
                         ((2021 - 1980) << 9) | (6 << 5) | 15, 0);
  }
  if (zip_close(archive) != 0) throw std::runtime_error(zip_strerror(archive));
  zip_source_open(source);
  Bytes out;
  std::uint8_t chunk[65536];
  for (zip_int64_t n; (n = zip_source_read(source, chunk, sizeof chunk)) > 0;) {
    out.insert(out.end(), chunk, chunk + n);
  }
  zip_source_close(source);
  zip_source_free(source);
  return out;
}

// What an archive stores for one entry, its data still compressed.
struct RawEntry {
  std::string name;
  std::string content;     // decompressed
  std::string compressed;  // the stored bytes
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  std::uint64_t compressed_size = 0;
  std::uint16_t method = 0;
  time_t mtime = 0;
  std::uint32_t attributes = 0;
};

class ZipView {
 public:
  explicit ZipView(const Bytes& bytes) : bytes_(bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes_.data(), bytes_.size(), 0, &error);
    archive_ = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (archive_ == nullptr) {
      zip_source_free(source);
      throw std::runtime_error(std::string("not a zip archive: ") + zip_error_strerror(&error));
    }
  }
  ~ZipView() { zip_discard(archive_); }
  ZipView(const ZipView&) = delete;
  ZipView& operator=(const ZipView&) = delete;

  std::vector<RawEntry> entries() const {
    std::vector<RawEntry> out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive_, 0); ++i) out.push_back(entry(i));
    return out;
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const RawEntry& e : entries()) out.push_back(e.name);
    return out;
  }

  // The decompressed content of the named entry; throws when it is missing.
  std::string content(const std::string& name) const {
    zip_int64_t i = zip_name_locate(archive_, name.c_str(), 0);
    if (i < 0) throw std::runtime_error("no entry " + name);
    return entry(i).content;
  }

 private:
  std::string read(zip_uint64_t index, zip_flags_t flags) const {
    zip_file_t* file = zip_fopen_index(archive_, index, flags);
    if (file == nullptr) throw std::runtime_error(zip_strerror(archive_));
    std::string out;
    char chunk[65536];
    for (zip_int64_t n; (n = zip_fread(file, chunk, sizeof chunk)) > 0;) out.append(chunk, n);
    if (zip_fclose(file) != 0) throw std::runtime_error("entry read failed");
    return out;
  }

  RawEntry entry(zip_uint64_t index) const {
    zip_stat_t st;
    zip_stat_index(archive_, index, 0, &st);
    RawEntry e;
    e.name = st.name;
    e.crc = st.crc;
    e.size = st.size;
    e.compressed_size = st.comp_size;
    e.method = st.comp_method;
    e.mtime = st.mtime;
    zip_uint8_t system = 0;
    zip_file_get_external_attributes(archive_, index, 0, &system, &e.attributes);
    e.content = read(index, 0);
    e.compressed = read(index, ZIP_FL_COMPRESSED);
    return e;
  }

  Bytes bytes_;
  zip_t* archive_ = nullptr;
};

// How many times `needle` stands in `haystack` without overlapping.
inline std::size_t count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// Removes every kind of white space, since PDF text extraction breaks and spaces lines freely.
inline std::string squeeze(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t' && c != '\f') out.push_back(c);
  }
  return out;
}

}  // namespace vantrope::formats::testing
