/*
 * Reads and writes ZIP archives in memory through libzip. Opening first parses the central
 * directory with the project's own reader, then lets libzip open the same bytes, and refuses the
 * archive unless both find the same entries and stored data. Reading an entry checks its recorded
 * size against a limit before decompressing and its actual length and checksum afterwards. Writing
 * collects sources that libzip does not consume until finish, so the bytes and readers behind them
 * have to live until then. Large Deflate entries may be compressed beforehand on several threads
 * and passed through a custom source.
 */
#include "vantrope/seal-core/zip_archive.hpp"

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "deflate_parallel.hpp"
#include "entry_names.hpp"
#include "large_buffer.hpp"
#include "zip_layout.hpp"

namespace vantrope::core {

namespace {

// Owns what libzip may allocate inside an error, such as the message built by zip_error_strerror.
// text() copies that message, so the result outlives this object.
struct ZipError {
  zip_error_t error;
  ZipError() { zip_error_init(&error); }
  ~ZipError() { zip_error_fini(&error); }
  ZipError(const ZipError&) = delete;
  ZipError& operator=(const ZipError&) = delete;
  std::string text() { return zip_error_strerror(&error); }
};

// The result of zip_fclose is dropped: the readers here learn of faults from zip_fread.
struct FileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using FileHandle = std::unique_ptr<zip_file_t, FileCloser>;

// Drops one reference. Once an archive has taken the source over, the handle has to release it, or
// the reference would be dropped twice.
struct SourceFreer {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};
using SourceHandle = std::unique_ptr<zip_source_t, SourceFreer>;

// Bytes compressed ahead, handed to libzip as they are: the stat names the method, both sizes
// and the CRC, so the library copies them instead of compressing again. The source owns this
// state and frees it with itself.
struct DeflatedSource {
  detail::DeflatedStream stream;
  // The uncompressed length; the compressed one is stream.size.
  std::uint64_t size = 0;
  std::size_t piece = 0;  // reading position: the piece and the offset in it
  std::size_t offset = 0;
  zip_error_t error{};
};

// The callback libzip drives: it opens, reads until 0 comes back, closes, and finally sends FREE.
// Failures return -1 and leave their reason in s->error, which libzip fetches with
// ZIP_SOURCE_ERROR.
zip_int64_t deflated_source(void* state, void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
  auto* s = static_cast<DeflatedSource*>(state);
  switch (cmd) {
    // Rewinding here lets libzip open and read the source more than once.
    case ZIP_SOURCE_OPEN:
      s->piece = 0;
      s->offset = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      auto* to = static_cast<std::uint8_t*>(data);
      zip_uint64_t done = 0;
      // Fills the request across piece borders. With pieces of 10 and 6 bytes and a length of 12,
      // the first call copies 10 and 2 and stops at piece 1, offset 2; the next returns the last
      // 4, and the one after returns 0 for the end. An empty piece is stepped over, since its
      // offset already equals its size.
      while (done < length && s->piece < s->stream.pieces.size()) {
        const auto [start, size] = s->stream.pieces[s->piece];
        const std::size_t n =
            static_cast<std::size_t>(std::min<zip_uint64_t>(length - done, size - s->offset));
        std::memcpy(to + done, s->stream.buffer.get() + start + s->offset, n);
        done += n;
        s->offset += n;
        if (s->offset == size) {
          ++s->piece;
          s->offset = 0;
        }
      }
      return static_cast<zip_int64_t>(done);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      // The size is tested first because the whole zip_stat_t is written into the caller's buffer.
      if (length < sizeof(zip_stat_t)) {
        zip_error_set(&s->error, ZIP_ER_INVAL, 0);
        return -1;
      }
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      // Fields not flagged as valid are ignored by libzip, so a value set below needs its flag
      // here.
      st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC |
                  ZIP_STAT_ENCRYPTION_METHOD;
      st->size = s->size;
      st->comp_size = s->stream.size;
      st->comp_method = ZIP_CM_DEFLATE;
      st->crc = s->stream.crc;
      st->encryption_method = ZIP_EM_NONE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, length);
    // The state was allocated with new in deflated_ahead and ends here; nothing may use s after
    // this command.
    case ZIP_SOURCE_FREE:
      zip_error_fini(&s->error);
      delete s;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      // The list of commands is variadic and ends at -1. Seeking is not offered, so the data is
      // read from front to back.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Large entries are compressed on several threads into one standard Deflate stream; nothing
// (libzip compresses then) for small ones, other methods or levels, or when that fails.
zip_source_t* deflated_ahead(ByteView data, const ZipEntryOptions& options) {
  // Level 0 is libzip's request for its default level, so it is left to the library.
  if (options.method != kZipDeflate || options.level < 1 || options.level > 9) return nullptr;
  const unsigned threads = detail::deflate_threads(data.size());
  if (threads <= 1) return nullptr;
  auto stream = detail::deflate_parallel(data, static_cast<int>(options.level), threads);
  if (!stream) return nullptr;
  auto* state = new (std::nothrow) DeflatedSource{std::move(*stream), data.size(), 0, 0, {}};
  if (state == nullptr) return nullptr;
  zip_error_init(&state->error);
  // libzip owns the state from here on if this succeeds. If it fails the state is still ours and
  // is freed below, and the null result makes add fall back to compression by libzip.
  zip_source_t* source = zip_source_function_create(deflated_source, state, nullptr);
  if (source == nullptr) {
    zip_error_fini(&state->error);
    delete state;
  }
  return source;
}

std::string archive_error(zip_t* archive) { return zip_error_strerror(zip_get_error(archive)); }

// Data and read failures are input/output faults; everything else belongs to the container.
CoreError close_error(zip_t* archive) {
  const zip_error_t* error = zip_get_error(archive);
  std::string text = zip_error_strerror(const_cast<zip_error_t*>(error));
  switch (zip_error_code_zip(error)) {
    case ZIP_ER_READ:
    case ZIP_ER_WRITE:
    case ZIP_ER_ZLIB:
    case ZIP_ER_MEMORY:
      return CoreError::io(std::move(text));
    default:
      return CoreError::zip(std::move(text));
  }
}

std::string name_fault_text(const EntryNameFault& fault) {
  switch (fault.kind) {
    case EntryNameFault::Kind::Repeated:
      return "two entries are named " + fault.name;
    case EntryNameFault::Kind::CaseOnly:
      return "entry names differ only in letter case: " + fault.other + ", " + fault.name;
    case EntryNameFault::Kind::ZeroByte:
      return "an entry name holds a zero byte: " + fault.name;
    case EntryNameFault::Kind::NotRelative:
      return "an entry name is absolute or climbs out of the archive: " + fault.name;
  }
  return {};
}

constexpr std::string_view kAmbiguous = "the central directory can be read in more than one way";

// Whether libzip took the directory that our own reading found, entry by entry: the same
// records, and the same stored bytes where our reading checked the local headers.
bool libzip_reads_alike(zip_t* za, ByteView archive, const zip_layout::Directory& dir,
                        const std::vector<zip_layout::LocalExtent>& extents) {
  const zip_int64_t count = zip_get_num_entries(za, ZIP_FL_UNCHANGED);
  if (count < 0 || static_cast<std::uint64_t>(count) != dir.records.size()) return false;
  std::vector<std::uint8_t> chunk(std::size_t{1} << 16);
  for (std::uint64_t i = 0; i < dir.records.size(); ++i) {
    const zip_layout::CentralRecord& r = dir.records[i];
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, i, ZIP_FL_ENC_RAW | ZIP_FL_UNCHANGED, &st) != 0) return false;
    constexpr zip_uint64_t kNeeded =
        ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
    // A field that libzip does not report counts as a difference, because its value in st would
    // mean nothing.
    if ((st.valid & kNeeded) != kNeeded || r.name != st.name || r.size != st.size ||
        r.compressed_size != st.comp_size || r.crc != st.crc || r.method != st.comp_method) {
      return false;
    }
    // The stored bytes as libzip finds them, still compressed (and encrypted, if they are).
    FileHandle file(zip_fopen_index(za, i, ZIP_FL_ENCRYPTED | ZIP_FL_UNCHANGED));
    if (!file) return false;
    // Both sides are compared as stored, 64 KiB at a time, so nothing is decompressed and memory
    // use does not grow with the entry.
    const std::uint8_t* expected = archive.data() + extents[i].data_offset;
    std::uint64_t done = 0;
    for (;;) {
      const zip_int64_t n = zip_fread(file.get(), chunk.data(), chunk.size());
      // libzip tests the CRC of stored entries even here, after their last byte: that fault
      // is the entry's own and is reported when it is read.
      if (n < 0 && done == r.compressed_size) break;
      if (n < 0) return false;
      if (n == 0) break;
      const auto got = static_cast<std::uint64_t>(n);
      // The length is tested before memcmp, so a surplus from libzip is never compared past the
      // entry's stored bytes. It also keeps done at or below compressed_size, so the subtraction
      // cannot wrap.
      if (got > r.compressed_size - done || std::memcmp(chunk.data(), expected + done, got) != 0) {
        return false;
      }
      done += got;
    }
    // libzip may also stop early; a matching prefix is not enough.
    if (done != r.compressed_size) return false;
  }
  return true;
}

// Read before libzip opens the bytes, so that libzip never spends its time on a directory that
// could not pass.
CoreResult<zip_layout::Directory> read_directory(ByteView archive) {
  auto dir = zip_layout::read_directory(archive);
  if (dir.ok()) return std::move(dir).value();
  // Bytes without an end record get libzip's own "not a zip archive" error, so callers see the
  // same text as from the library.
  if (dir.error() == zip_layout::kNoEndRecord) {
    ZipError error;
    zip_error_set(&error.error, ZIP_ER_NOZIP, 0);
    return err(CoreError::zip(error.text()));
  }
  return err(CoreError::zip("the central directory cannot be read: " + dir.error()));
}

// Goes from cheap to costly: names, local headers, layout of the byte ranges, and last the
// comparison of all stored bytes with libzip's view.
CoreResult<void> check_structure(zip_t* za, ByteView archive, const zip_layout::Directory& dir,
                                 const ZipOpenRules& rules) {
  // These are views into dir.records, which has to stay unchanged while they are in use.
  std::vector<std::string_view> names;
  names.reserve(dir.records.size());
  for (const auto& r : dir.records) names.push_back(r.name);
  if (auto fault = find_entry_name_fault(names, rules.relative_names)) {
    return err(CoreError::zip(name_fault_text(*fault)));
  }
  std::vector<zip_layout::LocalExtent> extents;
  extents.reserve(dir.records.size());
  for (const auto& r : dir.records) {
    auto extent = zip_layout::read_local_entry(archive, dir, r);
    if (!extent.ok()) return err(CoreError::zip(std::move(extent).error()));
    extents.push_back(*extent);
  }
  // Entries that share bytes are refused under any rules: no writer makes them, and they let a
  // small archive stand for many copies of its data (and the comparison below cost as much).
  std::vector<zip_layout::LocalExtent> by_offset = extents;
  std::sort(by_offset.begin(), by_offset.end(),
            [](const auto& a, const auto& b) { return a.offset < b.offset; });
  const auto unlisted = [](std::uint64_t at) {
    return err(CoreError::zip("bytes that no listed entry holds stand at offset " +
                              std::to_string(at) + ", before the central directory"));
  };
  // next is the end of the entries seen so far. Ranges 0-100 and 90-150 overlap at 90 and are
  // refused; 0-100 and 120-200 leave a gap at 100, which is refused under no_unlisted_data.
  std::uint64_t next = 0;
  for (const auto& e : by_offset) {
    if (e.offset < next) {
      return err(CoreError::zip("listed entries overlap at offset " + std::to_string(e.offset)));
    }
    if (e.offset > next && rules.no_unlisted_data) return unlisted(next);
    next = e.end;
  }
  // The last entry has to reach the directory itself. Without entries next is still 0, so under
  // this rule the directory must then start at 0.
  if (next != dir.offset && rules.no_unlisted_data) return unlisted(next);
  if (!libzip_reads_alike(za, archive, dir, extents)) {
    return err(CoreError::zip(std::string(kAmbiguous)));
  }
  return {};
}

}  // namespace

// Discards rather than closes: an archive that was never finished is dropped without being
// written.
void ZipArchiveCloser::operator()(::zip* archive) const { zip_discard(archive); }

// The bytes are not copied, so the archive view has to outlive the reader and stay unchanged.
CoreResult<ZipReader> ZipReader::open(ByteView archive, const ZipOpenRules& rules) {
  // libzip takes no bytes at all for an archive without entries; there is nothing to check.
  std::optional<zip_layout::Directory> dir;
  if (!archive.empty()) {
    VX_TRY_ASSIGN(found, read_directory(archive));
    dir = std::move(found);
  }
  ZipError error;
  SourceHandle source(zip_source_buffer_create(archive.data(), archive.size(), 0, &error.error));
  if (!source) return err(CoreError::zip(error.text()));
  zip_t* za = zip_open_from_source(source.get(), ZIP_RDONLY, &error.error);
  if (za == nullptr) return err(CoreError::zip(error.text()));
  // Released after success and not before: a failed open leaves the source with us, and the handle
  // frees it.
  source.release();  // owned by the archive now
  // Wrapped before the structure check, so that a refusal there also discards the archive.
  ZipReader reader{ZipArchiveHandle(za)};
  if (dir) VX_TRY(check_structure(za, archive, *dir, rules));
  return reader;
}

std::uint64_t ZipReader::entry_count() const {
  const zip_int64_t n = zip_get_num_entries(archive_.get(), 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::optional<std::uint64_t> ZipReader::find(std::string_view name) const {
  const std::string key(name);
  // c_str() would cut such a name at the zero byte, so "a\0b" would find the entry "a".
  if (key.find('\0') != std::string::npos) return std::nullopt;
  // Names are compared as raw stored bytes, with letter case.
  const zip_int64_t index = zip_name_locate(archive_.get(), key.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return std::nullopt;
  return static_cast<std::uint64_t>(index);
}

CoreResult<ZipEntryInfo> ZipReader::info(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_.get(), index, ZIP_FL_ENC_RAW, &st) != 0) {
    return err(CoreError::zip(archive_error(archive_.get())));
  }
  ZipEntryInfo out;
  out.index = index;
  // A value libzip does not know is left at the default of ZipEntryInfo.
  if (st.valid & ZIP_STAT_NAME) out.name = st.name;
  if (st.valid & ZIP_STAT_SIZE) out.size = st.size;
  if (st.valid & ZIP_STAT_COMP_SIZE) out.compressed_size = st.comp_size;
  if (st.valid & ZIP_STAT_COMP_METHOD) out.method = st.comp_method;
  if (st.valid & ZIP_STAT_CRC) out.crc = st.crc;
  return out;
}

CoreResult<Bytes> ZipReader::read(std::string_view name, std::uint64_t limit,
                                  std::string_view too_large_prefix) const {
  // An unknown name gives libzip's own "no such file" text, made here because find returns no
  // error.
  const auto index = find(name);
  if (!index) {
    ZipError error;
    zip_error_set(&error.error, ZIP_ER_NOENT, 0);
    return err(CoreError::zip(error.text()));
  }
  return read_index(*index, limit, too_large_prefix);
}

CoreResult<Bytes> ZipReader::read_index(std::uint64_t index, std::uint64_t limit,
                                        std::string_view too_large_prefix) const {
  FileHandle file(zip_fopen_index(archive_.get(), index, 0));
  if (!file) return err(CoreError::zip(archive_error(archive_.get())));
  VX_TRY_ASSIGN(entry, info(index));
  // Judged on the recorded size, before a byte is decompressed.
  if (entry.size > limit) {
    return err(CoreError::format(std::string(too_large_prefix) + entry.name));
  }
  // Reserved once at the recorded size, filled as the data arrives: a size that the data
  // does not back costs address space, not memory.
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  Bytes out;
  out.reserve(static_cast<std::size_t>(entry.size));
  // At the top of the loop out holds exactly the bytes received. An entry of 2.5 MiB asks for 1, 1
  // and 0.5 MiB if the reads come back full; after a short read the resize below cuts the unfilled
  // part off and the next round continues there.
  while (out.size() < entry.size) {
    const std::size_t done = out.size();
    const std::size_t want = std::min<std::uint64_t>(kChunk, entry.size - done);
    out.resize(done + want);
    const zip_int64_t n = zip_fread(file.get(), out.data() + done, want);
    if (n < 0) return err(CoreError::io(zip_error_strerror(zip_file_get_error(file.get()))));
    if (n == 0) return err(CoreError::io("entry " + entry.name + " ends before its recorded size"));
    out.resize(done + static_cast<std::size_t>(n));
  }
  // The stream must end where the directory says; reading on also runs the checksum test.
  std::uint8_t extra = 0;
  const zip_int64_t n = zip_fread(file.get(), &extra, 1);
  if (n < 0) return err(CoreError::io(zip_error_strerror(zip_file_get_error(file.get()))));
  if (n > 0)
    return err(CoreError::io("entry " + entry.name + " holds more than its recorded size"));
  return out;
}

// Starts an empty archive whose output goes to a growing memory buffer instead of a file.
CoreResult<ZipWriter> ZipWriter::create() {
  ZipWriter writer;
  ZipError error;
  zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error.error);
  if (target == nullptr) return err(CoreError::zip(error.text()));
  zip_t* za = zip_open_from_source(target, ZIP_TRUNCATE, &error.error);
  if (za == nullptr) {
    // A failed open does not take the source, so its one reference is dropped here.
    zip_source_free(target);
    return err(CoreError::zip(error.text()));
  }
  // The archive owns one reference; this one keeps the written bytes past zip_close.
  zip_source_keep(target);
  writer.target_ = target;
  writer.archive_.reset(za);
  return writer;
}

// The source writer is left without archive and target: its destructor frees nothing, and its add
// and finish report an archive that is already finished.
ZipWriter::ZipWriter(ZipWriter&& other) noexcept
    : archive_(std::move(other.archive_)),
      target_(std::exchange(other.target_, nullptr)),
      owned_(std::move(other.owned_)),
      finished_(other.finished_) {}

ZipWriter& ZipWriter::operator=(ZipWriter&& other) noexcept {
  if (this != &other) {
    // Entries added to the old archive but not finished are lost. It goes before owned_ is
    // replaced, because its sources may point into those bytes.
    archive_.reset();
    if (target_ != nullptr) zip_source_free(target_);
    archive_ = std::move(other.archive_);
    target_ = std::exchange(other.target_, nullptr);
    owned_ = std::move(other.owned_);
    finished_ = other.finished_;
  }
  return *this;
}

ZipWriter::~ZipWriter() {
  // The archive goes while owned_ still exists; then our own counted reference to the target is
  // dropped, which a raw pointer would not do by itself.
  archive_.reset();
  if (target_ != nullptr) zip_source_free(target_);
}

CoreResult<std::uint64_t> ZipWriter::add_source(std::string_view name, ::zip_source* source) {
  if (finished_ || !archive_) return err(CoreError::zip("the archive is already finished"));
  // libzip needs a zero-terminated name, which a view does not promise.
  const std::string key(name);
  // Without the overwrite flag, a name that the archive already holds is an error. On success the
  // archive owns the source; on failure it stays ours and is freed below.
  const zip_int64_t index = zip_file_add(archive_.get(), key.c_str(), source, ZIP_FL_ENC_GUESS);
  if (index < 0) {
    zip_source_free(source);
    return err(CoreError::zip(archive_error(archive_.get())));
  }
  return static_cast<std::uint64_t>(index);
}

// With this overload the data may be read as late as finish, so it has to live and stay unchanged
// until then.
CoreResult<void> ZipWriter::add(std::string_view name, ByteView data,
                                const ZipEntryOptions& options) {
  if (!archive_) return err(CoreError::zip("the archive is already finished"));
  zip_source_t* source = deflated_ahead(data, options);
  // The final 0 tells libzip not to free the data, which belongs to the caller or to owned_.
  if (source == nullptr) source = zip_source_buffer(archive_.get(), data.data(), data.size(), 0);
  if (source == nullptr) return err(CoreError::zip(archive_error(archive_.get())));
  VX_TRY_ASSIGN(index, add_source(name, source));
  zip_t* za = archive_.get();
  // For a source compressed ahead, the method set here equals the one in its stat, which is why
  // libzip can copy the bytes.
  if (zip_set_file_compression(za, index, options.method, options.level) != 0 ||
      zip_file_set_dostime(za, index, options.dos_time, options.dos_date, 0) != 0 ||
      (options.unix_mode != 0 &&
       zip_file_set_external_attributes(za, index, 0, ZIP_OPSYS_UNIX,
                                        static_cast<zip_uint32_t>(options.unix_mode) << 16) != 0)) {
    return err(CoreError::zip(archive_error(za)));
  }
  return {};
}

CoreResult<void> ZipWriter::add(std::string_view name, Bytes&& data,
                                const ZipEntryOptions& options) {
  // Moved into the writer first, so the view passed on points at bytes that last until finish
  // clears them.
  owned_.push_back(std::move(data));
  return add(name, ByteView(owned_.back()), options);
}

// The stored bytes are fetched from the other archive at finish, so that reader has to stay open
// until then.
CoreResult<void> ZipWriter::add_raw_copy(const ZipReader& from, std::uint64_t index,
                                         std::optional<std::string_view> new_name) {
  if (!archive_) return err(CoreError::zip("the archive is already finished"));
  VX_TRY_ASSIGN(entry, from.info(index));
  zip_source_t* source =
      zip_source_zip(archive_.get(), from.handle(), index, ZIP_FL_COMPRESSED, 0, -1);
  if (source == nullptr) return err(CoreError::zip(archive_error(archive_.get())));
  VX_TRY_ASSIGN(added, add_source(new_name.value_or(entry.name), source));
  zip_t* za = archive_.get();
  // Keeping the stored method is what lets the library pass the bytes through unchanged.
  if (zip_set_file_compression(za, added, entry.method, 0) != 0) {
    return err(CoreError::zip(archive_error(za)));
  }
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  // Attributes that cannot be read are skipped without an error; failing to set those that were
  // read is one.
  if (zip_file_get_external_attributes(from.handle(), index, 0, &opsys, &attributes) == 0 &&
      zip_file_set_external_attributes(za, added, 0, opsys, attributes) != 0) {
    return err(CoreError::zip(archive_error(za)));
  }
  return {};
}

// Can be called once: the flag is set before closing, so after a failure a second call reports a
// finished archive instead of trying again.
CoreResult<Bytes> ZipWriter::finish() {
  if (finished_ || !archive_) return err(CoreError::zip("the archive is already finished"));
  finished_ = true;
  zip_t* za = archive_.get();
  // Here libzip reads the sources, compresses what is left to compress and writes the target. On
  // failure the archive stays with the handle, which discards it later.
  if (zip_close(za) != 0) return err(close_error(za));
  archive_.release();  // zip_close freed it
  // Not earlier, since the sources read these bytes during zip_close.
  owned_.clear();

  zip_stat_t st;
  zip_stat_init(&st);
  // The size comes from our own reference to the target, which zip_close left alive.
  if (zip_source_stat(target_, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
    return err(CoreError::zip(zip_error_strerror(zip_source_error(target_))));
  }
  if (zip_source_open(target_) != 0) {
    return err(CoreError::zip(zip_error_strerror(zip_source_error(target_))));
  }
  Bytes out;
  detail::size_large_buffer(out, static_cast<std::size_t>(st.size));
  std::size_t done = 0;
  while (done < out.size()) {
    const zip_int64_t n = zip_source_read(target_, out.data() + done, out.size() - done);
    // Zero counts as a failure too: the stat promised more bytes, and going on would loop without
    // end.
    if (n <= 0) {
      zip_source_close(target_);
      return err(CoreError::io(zip_error_strerror(zip_source_error(target_))));
    }
    done += static_cast<std::size_t>(n);
  }
  zip_source_close(target_);
  return out;
}

}  // namespace vantrope::core
