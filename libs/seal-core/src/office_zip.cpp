/*
 * Reads, rewrites and creates ZIP archives in memory through libzip. An Archive wraps a copy of
 * its input in a libzip source, collects replacements, and on finish() has libzip write the result
 * back into that same source, from which the bytes are then read. A new archive takes the same
 * route from an empty source. libzip fetches entry contents only when the archive is closed, so
 * all buffers handed to it must live until then.
 */
#include "office_zip.hpp"

#include <zip.h>

#include <cstring>

namespace vantrope::core::office_zip {
namespace {

// 1980-01-01 in MS-DOS date form (year offset 0, month 1, day 1); the time is 00:00:00.
constexpr zip_uint16_t kDosDate1980 = (0 << 9) | (1 << 5) | 1;
constexpr zip_uint16_t kDosTimeMidnight = 0;
// No permissions of our own: the regular-file mode libzip gives any new entry.
constexpr zip_uint32_t kNewEntryAttributes = 0100666u << 16;

// The message belongs to the error object, so it is copied before zip_error_fini releases it.
std::string error_text(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return text;
}

std::string archive_error(zip_t* archive) { return zip_strerror(archive); }

// The options every entry written anew gets, whether added or replacing one.
CoreResult<void> set_standard_options(zip_t* archive, zip_uint64_t index) {
  // The chain stops at the first call that fails, so the archive's error text read below describes
  // that call.
  if (zip_set_file_compression(archive, index, ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_dostime(archive, index, kDosTimeMidnight, kDosDate1980, 0) != 0 ||
      zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_DEFAULT, kNewEntryAttributes) !=
          0 ||
      zip_file_extra_field_delete(archive, index, ZIP_EXTRA_FIELD_ALL,
                                  ZIP_FL_CENTRAL | ZIP_FL_LOCAL) != 0 ||
      zip_file_set_comment(archive, index, nullptr, 0, 0) != 0) {
    return err(CoreError::zip(archive_error(archive)));
  }
  return {};
}

// Reads the whole data of a buffer source after the archive over it was written.
CoreResult<Bytes> source_bytes(zip_source_t* source) {
  // Closing the archive leaves the source closed but still referenced; it must be opened again
  // before its new data can be read.
  if (zip_source_open(source) != 0)
    return err(CoreError::zip(zip_error_strerror(zip_source_error(source))));
  Bytes out;
  std::uint8_t chunk[1 << 16];
  for (;;) {
    zip_int64_t n = zip_source_read(source, chunk, sizeof chunk);
    if (n < 0) {
      std::string text = zip_error_strerror(zip_source_error(source));
      zip_source_close(source);
      return err(CoreError::zip(text));
    }
    if (n == 0) break;
    out.insert(out.end(), chunk, chunk + n);
  }
  zip_source_close(source);
  return out;
}

}  // namespace

// zip_discard drops pending changes without writing them, so an Archive abandoned before finish()
// produces no output.
void ArchiveDeleter::operator()(zip* archive) const { zip_discard(archive); }
void SourceDeleter::operator()(zip_source* source) const { zip_source_free(source); }

CoreResult<Archive> Archive::open(ByteView bytes) {
  Archive out;
  // The source is created without copying, so this copy lets the caller's bytes go once open()
  // returns. The free flag 0 below leaves ownership here, not with libzip.
  out.input_ = std::make_unique<Bytes>(bytes.begin(), bytes.end());
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source =
      zip_source_buffer_create(out.input_->data(), out.input_->size(), 0, &error);
  if (source == nullptr) return err(CoreError::zip(error_text(&error)));
  out.source_.reset(source);
  // The archive takes its own reference; ours keeps the rewritten bytes readable after close.
  zip_source_keep(source);
  zip_t* archive = zip_open_from_source(source, 0, &error);
  if (archive == nullptr) {
    // A failed open does not take over the reference added above, so it is given back here; the
    // first one is released by out.source_.
    zip_source_free(source);
    return err(CoreError::zip(error_text(&error)));
  }
  zip_error_fini(&error);
  out.archive_.reset(archive);
  return out;
}

std::uint64_t Archive::entry_count() const {
  zip_int64_t n = zip_get_num_entries(archive_.get(), 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

// Raw encoding returns the stored bytes without character conversion. find() uses the same flag,
// so a name obtained here can be looked up again.
CoreResult<std::string> Archive::name(std::uint64_t index) const {
  const char* name = zip_get_name(archive_.get(), index, ZIP_FL_ENC_RAW);
  if (name == nullptr) return err(CoreError::zip(archive_error(archive_.get())));
  return std::string(name);
}

std::optional<std::uint64_t> Archive::find(std::string_view name) const {
  // zip_name_locate stops at a NUL byte; a name holding one cannot be a part name anyway.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  // The view need not end in a NUL, which the C interface needs, hence the temporary string.
  zip_int64_t index = zip_name_locate(archive_.get(), std::string(name).c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return std::nullopt;
  return static_cast<std::uint64_t>(index);
}

CoreResult<std::string> Archive::read(std::uint64_t index) const {
  zip_file_t* file = zip_fopen_index(archive_.get(), index, 0);
  if (file == nullptr) return err(CoreError::zip(archive_error(archive_.get())));
  std::string out;
  char chunk[1 << 16];
  for (;;) {
    zip_int64_t n = zip_fread(file, chunk, sizeof chunk);
    if (n < 0) {
      std::string text = zip_file_strerror(file);
      zip_fclose(file);
      return err(CoreError::io(text));
    }
    if (n == 0) break;
    // The limit is tested on bytes actually decompressed, before they are appended, not on the
    // size the archive declares. An entry of exactly 536870912 bytes passes; one byte more is
    // refused.
    if (out.size() + static_cast<std::uint64_t>(n) > kMaxEntryBytes) {
      zip_fclose(file);
      return err(CoreError::io("entry larger than 512 MiB"));
    }
    out.append(chunk, static_cast<std::size_t>(n));
  }
  // A checksum mismatch may only be reported when the file is closed.
  if (int code = zip_fclose(file); code != 0) {
    // zip_fclose returns a bare error code, which has to be wrapped in an error object to get its
    // text.
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    return err(CoreError::io(error_text(&error)));
  }
  return out;
}

CoreResult<void> Archive::replace(std::uint64_t index, std::string content) {
  // Each string sits behind its own pointer because libzip keeps the address of its characters.
  // Short strings hold them inside the object, so growth of a plain vector of strings would move
  // them and leave earlier sources dangling.
  contents_.push_back(std::make_unique<std::string>(std::move(content)));
  const std::string& data = *contents_.back();
  zip_t* archive = archive_.get();
  zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
  if (source == nullptr) return err(CoreError::zip(archive_error(archive)));
  if (zip_file_replace(archive, index, source, 0) != 0) {
    // The archive owns the source only after a successful replace; on failure it must be freed
    // here.
    zip_source_free(source);
    return err(CoreError::zip(archive_error(archive)));
  }
  return set_standard_options(archive, index);
}

CoreResult<Bytes> Archive::finish() && {
  // A failed close leaves the archive open and still owned by archive_, whose deleter then
  // discards it. After success the pointer must be released, or the archive would be freed twice.
  if (zip_close(archive_.get()) != 0) return err(CoreError::zip(archive_error(archive_.get())));
  archive_.release();  // zip_close freed it
  return source_bytes(source_.get());
}

// The contents are not copied: the sources point into `entries`, which must stay unchanged until
// zip_close below has read them.
CoreResult<Bytes> write_new_archive(const std::vector<NewEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* raw_source = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (raw_source == nullptr) return err(CoreError::zip(error_text(&error)));
  std::unique_ptr<zip_source, SourceDeleter> source(raw_source);
  // As in Archive::open, one reference goes to the archive and one stays here for reading the
  // result after the close.
  zip_source_keep(raw_source);
  zip_t* raw_archive = zip_open_from_source(raw_source, ZIP_TRUNCATE, &error);
  if (raw_archive == nullptr) {
    zip_source_free(raw_source);
    return err(CoreError::zip(error_text(&error)));
  }
  zip_error_fini(&error);
  std::unique_ptr<zip, ArchiveDeleter> archive(raw_archive);
  for (const NewEntry& entry : entries) {
    zip_source_t* data =
        zip_source_buffer(raw_archive, entry.content.data(), entry.content.size(), 0);
    if (data == nullptr) return err(CoreError::zip(archive_error(raw_archive)));
    // Without the overwrite flag a name that is already present is an error, so duplicate names in
    // `entries` fail the whole call.
    zip_int64_t index = zip_file_add(raw_archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(data);
      return err(CoreError::zip(archive_error(raw_archive)));
    }
    VX_TRY(set_standard_options(raw_archive, static_cast<zip_uint64_t>(index)));
  }
  if (zip_close(raw_archive) != 0) return err(CoreError::zip(archive_error(raw_archive)));
  archive.release();
  return source_bytes(raw_source);
}

}  // namespace vantrope::core::office_zip
