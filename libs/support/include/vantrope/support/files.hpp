// Whole-file reading and atomic replacement of files that hold records.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "vantrope/support/result.hpp"

namespace vantrope {

Result<std::string> read_file(const std::filesystem::path& path);

// Writes a temporary file beside `path`, flushes it, renames it over `path` and flushes the
// folder, so a crash leaves either the old content or the new one, never a mix.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               mode_t mode = 0600);

// The two halves of write_file_atomic, for a writer with several versions of one file in
// flight that puts them in place in order. stage_file writes and flushes a temporary file
// beside `path`; commit_staged renames it over `path` and flushes the folder, and
// discard_staged removes it. A staged file that is neither committed nor discarded removes its
// temporary file when it is destroyed, so that an abandoned write leaves nothing behind.
class StagingFile;

class StagedFile {
 public:
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  const std::filesystem::path& path() const { return path_; }
  // Empty once the file is committed or discarded.
  const std::filesystem::path& temp() const { return temp_; }

 private:
  friend Result<StagedFile> stage_file_written(const std::filesystem::path&,
                                               const std::function<Result<void>(StagingFile&)>&,
                                               mode_t);
  friend Result<void> commit_staged(StagedFile& staged);
  friend Result<std::filesystem::path> commit_staged_as_new(
      StagedFile&, const std::function<std::filesystem::path(std::size_t)>&, std::size_t);
  friend void discard_staged(StagedFile& staged);
  StagedFile(std::filesystem::path path, std::filesystem::path temp)
      : path_(std::move(path)), temp_(std::move(temp)) {}
  std::filesystem::path path_;
  std::filesystem::path temp_;
};
// The temporary file is named after `path` and lies in its folder, so that the rename stays
// within one file system; a name too long to take the temporary suffix is cut to make room.
Result<StagedFile> stage_file(const std::filesystem::path& path, std::string_view bytes,
                              mode_t mode = 0600);
// The same for content held in pieces, written one after another as if joined.
Result<StagedFile> stage_file(const std::filesystem::path& path,
                              std::span<const std::string_view> pieces, mode_t mode = 0600);

// The temporary file of a staging whose content is written as it is made, at any offsets.
class StagingFile {
 public:
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;
  // Writes the pieces one after another from `offset` and starts them on their way to the
  // disk, so that the flush at the end has less left to wait for. Safe from several threads
  // for ranges that do not overlap.
  Result<void> write_at(std::uint64_t offset, std::span<const std::string_view> pieces);

 private:
  friend Result<StagedFile> stage_file_written(const std::filesystem::path&,
                                               const std::function<Result<void>(StagingFile&)>&,
                                               mode_t);
  StagingFile(int fd, const std::filesystem::path& temp) : fd_(fd), temp_(temp) {}
  int fd_;
  const std::filesystem::path& temp_;
};

// stage_file for content that `write` writes into the temporary file; its failure fails the
// staging, with its text, and removes the temporary file.
Result<StagedFile> stage_file_written(const std::filesystem::path& path,
                                      const std::function<Result<void>(StagingFile&)>& write,
                                      mode_t mode = 0600);
// Fails when the rename fails (the old content stays) and also when the folder cannot be
// flushed afterwards: the new content is then in place but may not survive a crash.
Result<void> commit_staged(StagedFile& staged);
// commit_staged for a file that must replace none: the first of name(0), name(1), ... below
// `names` that no file holds becomes its name, and a file that takes a name meanwhile keeps
// it. Returns the name given; fails, removing the temporary file, when every name is taken or
// the system refuses, and removing the placed file when the folder cannot be flushed.
Result<std::filesystem::path> commit_staged_as_new(
    StagedFile& staged, const std::function<std::filesystem::path(std::size_t)>& name,
    std::size_t names);
void discard_staged(StagedFile& staged);
// Whether a file of this name is a staging's temporary file: a write still in flight, or one
// that a crash cut short.
bool is_staging_name(std::string_view file_name);

// A log of records in a file whose free space is written ahead as zero bytes: the records
// end at the first zero byte. Appending then changes neither the file's size nor its block
// map, so the flush after each record writes only the record itself. append() returns once
// the bytes are on the disk; a crash during an append can leave only a prefix of that one
// record. Records must not contain zero bytes.
class AppendFile {
 public:
  // Replaces `path` atomically with `first` followed by free space, and opens it.
  static Result<AppendFile> create(const std::filesystem::path& path, std::string_view first,
                                   mode_t mode = 0600);
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // Writes `bytes` after the last record and flushes them. On failure the space they took is
  // cleared again where the system allows it.
  Result<void> append(std::string_view bytes);
  // The length of the records, free space not counted.
  std::uint64_t size() const { return size_; }
  // Renames the file over `path` and flushes the folder; appends go on into it there.
  Result<void> move_to(const std::filesystem::path& path);

  // Free space is added in steps of this many bytes.
  static constexpr std::uint64_t kReserve = 64u << 10;

 private:
  AppendFile(std::filesystem::path path, int fd, std::uint64_t size, std::uint64_t capacity)
      : path_(std::move(path)), fd_(fd), size_(size), capacity_(capacity) {}
  Result<void> write_at(std::string_view bytes, std::uint64_t offset);
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t capacity_ = 0;
};

// Appends `bytes` at the end of `path` (created with `mode` when missing) and flushes them, for
// a plain log that readers take line by line. On failure the file is cut back to its length
// before the append, so no part of `bytes` stays to run into the next record. Appends to one
// file made through this function in one process are written one batch at a time: those that
// arrive while a batch is being written and flushed share the next write and flush, so that
// many callers cost one flush, and fail together when it fails (a cut never takes the bytes of
// an append that succeeded). A file that a batch creates gets the mode of one of its callers.
Result<void> append_durably(const std::filesystem::path& path, std::string_view bytes,
                            mode_t mode = 0600);
// append_durably without the flush, for bytes that the caller keeps safe on disk elsewhere
// until the file is flushed: readers see them at once. Shares append_durably's batches, so a
// cut after a failed append never takes these bytes either.
Result<void> append_unflushed(const std::filesystem::path& path, std::string_view bytes,
                              mode_t mode = 0600);
// append_unflushed, answering where the file ends after the write that took `bytes` (with
// the appends that shared it): past them, and before the bytes of every append that begins
// after this one returns. A cut after a failed append never reaches back before it.
Result<std::uint64_t> append_unflushed_end(const std::filesystem::path& path,
                                           std::string_view bytes, mode_t mode = 0600);
// The size of `path` between the writes of appends made through the functions above: no
// append's bytes are on their way in, and none that comes later is cut back before it. 0 for a
// missing file.
Result<std::uint64_t> appended_size(const std::filesystem::path& path);

// Shows each write of appends to `path` made through the functions above, once its bytes are
// in the file and before its callers return, in the order of the writes: `seen` is given
// where in the file the bytes begin, and the bytes. A write that fails is cut back and never
// shown. For as long as the object lives; its end waits for a call under way.
class AppendWatch {
 public:
  using Seen = std::function<void(std::uint64_t offset, std::string_view bytes)>;
  AppendWatch(const std::filesystem::path& path, Seen seen);
  ~AppendWatch();
  AppendWatch(const AppendWatch&) = delete;
  AppendWatch& operator=(const AppendWatch&) = delete;

 private:
  std::string key_;
  Seen seen_;
};

// Flushes what was written to `path` to the disk; a missing file has nothing to flush.
Result<void> flush_file(const std::filesystem::path& path);
// Removes `path` and flushes its folder, so that the removal survives a crash. A missing
// file counts as removed.
Result<void> remove_durably(const std::filesystem::path& path);

// An exclusive advisory lock (flock) on a file, held until the object is destroyed or the
// process ends, however it ends.
class FileLock {
 public:
  enum class Failure {
    Held,    // another holder has it
    Cannot,  // the file cannot be opened or locked
  };
  struct Refusal {
    Failure failure = Failure::Cannot;
    std::string message;
  };
  // Opens `path` (created with `mode` when missing) and locks it without waiting.
  static Result<FileLock, Refusal> acquire(const std::filesystem::path& path, mode_t mode = 0600);
  FileLock() = default;  // holds nothing
  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Creates the folder and its missing parents; folders made here get `mode`.
Result<void> create_private_dirs(const std::filesystem::path& path, mode_t mode = 0700);

namespace testing {
// The steps of an atomic write (and of an append, which has Write and Flush, and Open for
// append_durably) at which a test may inject a failure. FolderFlush is the flush of the folder
// after a rename. A failed Write of append_durably writes the first half of its bytes first, as
// a full disk does. Remove is the removal of remove_durably.
enum class WriteStep { Open, Write, Flush, Rename, FolderFlush, Remove };
// While set, a step for which the hook returns true fails as if the system had refused it.
// The hook is called by one thread at a time: the steps of others wait while it runs.
// Setting another hook waits for the calls under way.
void set_write_fault(std::function<bool(WriteStep, const std::filesystem::path&)> hook);
// As set_write_fault, but threads call the hook at once, each at its own step, so that a hook
// may wait for another thread to come to a step.
void set_concurrent_write_fault(std::function<bool(WriteStep, const std::filesystem::path&)> hook);
}  // namespace testing

}  // namespace vantrope
