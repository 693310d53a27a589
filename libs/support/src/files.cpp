#include "vantrope/support/files.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "vantrope/support/large_buffer.hpp"

namespace vantrope {
namespace {

// Held alone to set the hook and to call one that is called by one thread at a time; shared
// by the calls of one that threads call at once.
std::shared_mutex g_fault_mutex;
std::function<bool(testing::WriteStep, const std::filesystem::path&)> g_fault;
bool g_fault_concurrent = false;

bool injected(testing::WriteStep step, const std::filesystem::path& path) {
  {
    std::shared_lock lock(g_fault_mutex);
    if (!g_fault) return false;
    if (g_fault_concurrent) return g_fault(step, path);
  }
  std::unique_lock lock(g_fault_mutex);
  return g_fault && g_fault(step, path);
}

std::string describe(const std::string& what, const std::filesystem::path& path, int error) {
  return what + " " + path.string() + ": " + std::strerror(error);
}

// Writes the pieces in order from `offset`, as many in one call as the system takes; 0 or
// the errno.
int write_pieces(int fd, std::uint64_t offset_in_file, std::span<const std::string_view> pieces) {
  constexpr std::size_t kBatch = 64;  // well below IOV_MAX
  std::size_t piece = 0;
  std::size_t offset = 0;  // into pieces[piece]
  while (piece < pieces.size()) {
    if (offset == pieces[piece].size()) {
      ++piece;
      offset = 0;
      continue;
    }
    iovec vec[kBatch];
    int count = 0;
    for (std::size_t i = piece; i < pieces.size() && count < static_cast<int>(kBatch); ++i) {
      const std::size_t skip = i == piece ? offset : 0;
      if (pieces[i].size() == skip) continue;
      vec[count].iov_base = const_cast<char*>(pieces[i].data() + skip);
      vec[count].iov_len = pieces[i].size() - skip;
      ++count;
    }
    const ssize_t n = ::pwritev(fd, vec, count, static_cast<off_t>(offset_in_file));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    offset_in_file += static_cast<std::uint64_t>(n);
    // Past the pieces written whole, then into the one written in part.
    auto left = static_cast<std::size_t>(n);
    while (piece < pieces.size() && left >= pieces[piece].size() - offset) {
      left -= pieces[piece].size() - offset;
      ++piece;
      offset = 0;
    }
    offset += left;
  }
  return 0;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

constexpr std::string_view kStagingMark = ".tmp-";
constexpr std::size_t kStagingDigits = 12;

std::string temp_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(kStagingMark);
  std::uint64_t v = rng();
  for (std::size_t i = 0; i < kStagingDigits; ++i, v >>= 4) s += kDigits[v & 15];
  return s;
}

// The temporary file beside `path`: its name followed by the suffix, the name cut short where
// the whole would be longer than a file name may be, so that every name that can be written can
// be staged. The cut keeps whole UTF-8 characters.
std::filesystem::path temp_path_for(const std::filesystem::path& path) {
  const std::string suffix = temp_suffix();
  std::string name = path.filename().string();
  if (name.size() + suffix.size() > NAME_MAX) {
    std::size_t keep = NAME_MAX - suffix.size();
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    name.resize(keep);
  }
  return path.parent_path() / (name + suffix);
}

}  // namespace

bool is_staging_name(std::string_view file_name) {
  if (file_name.size() < kStagingMark.size() + kStagingDigits) return false;
  const std::string_view digits = file_name.substr(file_name.size() - kStagingDigits);
  const std::string_view mark = file_name.substr(
      file_name.size() - kStagingDigits - kStagingMark.size(), kStagingMark.size());
  return mark == kStagingMark && std::all_of(digits.begin(), digits.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Result<std::string> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return err(describe("cannot open", path, errno));
  // One read of the size fstat gives; the file may still grow or shrink meanwhile, and files
  // like those under /proc report 0, so reading goes on until end of file either way.
  struct stat st {};
  std::size_t expected = 0;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    expected = static_cast<std::size_t>(st.st_size);
  std::string out;
  // One byte more, so a file of the expected size ends in one read.
  size_large_buffer(out, expected + 1);
  std::size_t done = 0;
  for (;;) {
    if (done == out.size()) out.resize(std::max<std::size_t>(out.size() * 2, 65536));
    const ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(describe("cannot read", path, errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : path_(std::move(other.path_)), temp_(std::exchange(other.temp_, {})) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    discard_staged(*this);
    path_ = std::move(other.path_);
    temp_ = std::exchange(other.temp_, {});
  }
  return *this;
}

StagedFile::~StagedFile() { discard_staged(*this); }

Result<StagedFile> stage_file(const std::filesystem::path& path, std::string_view bytes,
                              mode_t mode) {
  return stage_file(path, std::span<const std::string_view>(&bytes, 1), mode);
}

Result<StagedFile> stage_file(const std::filesystem::path& path,
                              std::span<const std::string_view> pieces, mode_t mode) {
  return stage_file_written(
      path, [pieces](StagingFile& file) { return file.write_at(0, pieces); }, mode);
}

namespace {
constexpr std::uint64_t kWritesAhead = 4u << 20;
}  // namespace

Result<void> StagingFile::write_at(std::uint64_t offset, std::span<const std::string_view> pieces) {
  std::uint64_t size = 0;
  for (const std::string_view piece : pieces) size += piece.size();
  if (const int error = write_pieces(fd_, offset, pieces); error != 0)
    return err(describe("cannot write", temp_, error));
  // Only a hint: the flush at the end waits for whatever is still to be written.
  if (size > 0)
    ::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(size),
                      SYNC_FILE_RANGE_WRITE);
  // A long file waits for its writes further back, so that no more than a few megabytes of
  // it queue before the disk at once: a small write elsewhere (a journal's line) that must
  // reach the disk would otherwise wait behind all of them.
  if (offset > kWritesAhead)
    ::sync_file_range(
        fd_, 0, static_cast<off_t>(offset - kWritesAhead),
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  return {};
}

Result<StagedFile> stage_file_written(const std::filesystem::path& path,
                                      const std::function<Result<void>(StagingFile&)>& write,
                                      mode_t mode) {
  using testing::WriteStep;
  const std::filesystem::path temp = temp_path_for(path);
  if (injected(WriteStep::Open, path)) return err(describe("cannot create", temp, EIO));
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) return err(describe("cannot create", temp, errno));
  const auto fail = [&](std::string text) -> Result<StagedFile> {
    ::close(fd.release());
    ::unlink(temp.c_str());
    return err(std::move(text));
  };
  if (injected(WriteStep::Write, path)) return fail(describe("cannot write", temp, ENOSPC));
  StagingFile file(fd.get(), temp);
  // The producer's own failures, out of memory among them, end here like a failed write.
  Result<void> written;
  try {
    written = write(file);
  } catch (const std::exception& e) {
    return fail("cannot write " + temp.string() + ": " + e.what());
  }
  if (!written.ok()) return fail(std::move(written).error());
  if (injected(WriteStep::Flush, path)) return fail(describe("cannot flush", temp, EIO));
  if (::fchmod(fd.get(), mode) != 0) return fail(describe("cannot set mode of", temp, errno));
  if (::fsync(fd.get()) != 0) return fail(describe("cannot flush", temp, errno));
  if (::close(fd.release()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return err(describe("cannot close", temp, e));
  }
  return StagedFile(path, temp);
}

namespace {

// The rename is durable only once the folder itself is flushed; until then a crash may bring
// the old content back, so a failure here is a failure of the write.
Result<void> flush_folder_of(const std::filesystem::path& path) {
  using testing::WriteStep;
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  if (injected(WriteStep::FolderFlush, path))
    return err(describe("cannot flush folder", folder, EIO));
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return err(describe("cannot open folder", folder, errno));
  if (::fsync(dir.get()) != 0) return err(describe("cannot flush folder", folder, errno));
  return {};
}

// Gives `temp` the name `target` unless a file holds it, even one made a moment ago: a rename
// that replaces nothing, or, where the file system has no such rename, a hard link and the
// temporary name removed. 0, or the errno (EEXIST when the name is taken).
int place_without_replacing(const std::filesystem::path& temp,
                            const std::filesystem::path& target) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  const int e = errno;
  if (e != EINVAL && e != ENOSYS && e != ENOTSUP) return e;
  if (::link(temp.c_str(), target.c_str()) != 0) return errno;
  ::unlink(temp.c_str());
  return 0;
}

}  // namespace

Result<void> commit_staged(StagedFile& staged) {
  using testing::WriteStep;
  if (staged.temp_.empty()) return err(describe("nothing staged for", staged.path_, EINVAL));
  const std::filesystem::path temp = std::exchange(staged.temp_, {});
  if (injected(WriteStep::Rename, staged.path_) ||
      ::rename(temp.c_str(), staged.path_.c_str()) != 0) {
    const int e = errno ? errno : EIO;
    ::unlink(temp.c_str());
    return err(describe("cannot replace", staged.path_, e));
  }
  return flush_folder_of(staged.path_);
}

Result<std::filesystem::path> commit_staged_as_new(
    StagedFile& staged, const std::function<std::filesystem::path(std::size_t)>& name,
    std::size_t names) {
  using testing::WriteStep;
  if (staged.temp_.empty()) return err(describe("nothing staged for", staged.path_, EINVAL));
  const std::filesystem::path temp = std::exchange(staged.temp_, {});
  for (std::size_t i = 0; i < names; ++i) {
    const std::filesystem::path target = name(i);
    const int e = injected(WriteStep::Rename, target) ? EIO : place_without_replacing(temp, target);
    if (e == EEXIST) continue;
    if (e != 0) {
      ::unlink(temp.c_str());
      return err(describe("cannot put in place", target, e));
    }
    // A file that may not survive a crash is no file this call made.
    if (auto flushed = flush_folder_of(target); !flushed.ok()) {
      ::unlink(target.c_str());
      return err(std::move(flushed).error());
    }
    return target;
  }
  ::unlink(temp.c_str());
  return err(describe("no free name for", staged.path_, EEXIST));
}

void discard_staged(StagedFile& staged) {
  if (!staged.temp_.empty()) ::unlink(std::exchange(staged.temp_, {}).c_str());
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               mode_t mode) {
  VX_TRY_ASSIGN(staged, stage_file(path, bytes, mode));
  return commit_staged(staged);
}

Result<AppendFile> AppendFile::create(const std::filesystem::path& path, std::string_view first,
                                      mode_t mode) {
  const std::uint64_t capacity = (first.size() / kReserve + 1) * kReserve;
  std::string content(first);
  content.resize(capacity, '\0');
  VX_TRY(write_file_atomic(path, content, mode));
  Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) return err(describe("cannot open", path, errno));
  return AppendFile(path, fd.release(), first.size(), capacity);
}

Result<void> AppendFile::move_to(const std::filesystem::path& path) {
  using testing::WriteStep;
  if (injected(WriteStep::Rename, path) || ::rename(path_.c_str(), path.c_str()) != 0)
    return err(describe("cannot rename", path_, errno ? errno : EIO));
  path_ = path;
  return flush_folder_of(path);
}

AppendFile::AppendFile(AppendFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      capacity_(other.capacity_) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    capacity_ = other.capacity_;
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> AppendFile::write_at(std::string_view bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(describe("cannot write", path_, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> AppendFile::append(std::string_view bytes) {
  using testing::WriteStep;
  if (fd_ < 0) return err(describe("cannot write", path_, EBADF));
  if (size_ + bytes.size() > capacity_) {
    // More free space first, flushed with the file's new size, before any record uses it.
    const std::uint64_t grown = ((size_ + bytes.size()) / kReserve + 1) * kReserve;
    VX_TRY(write_at(std::string(grown - capacity_, '\0'), capacity_));
    if (::fsync(fd_) != 0) return err(describe("cannot flush", path_, errno));
    capacity_ = grown;
  }
  // A record cut short would be read as the end of the log: clear what was written of it.
  const auto fail = [&](const std::string& what, int error) -> Result<void> {
    if (write_at(std::string(bytes.size(), '\0'), size_).ok()) ::fdatasync(fd_);
    return err(describe(what, path_, error));
  };
  if (injected(WriteStep::Write, path_)) return fail("cannot write", ENOSPC);
  if (auto written = write_at(bytes, size_); !written.ok()) return fail("cannot write", errno);
  if (injected(WriteStep::Flush, path_)) return fail("cannot flush", EIO);
  if (::fdatasync(fd_) != 0) return fail("cannot flush", errno);
  size_ += bytes.size();
  return {};
}

namespace {

// Writes `bytes` at the end of `path` and, when `flush`, flushes them; on failure cuts the
// file back. Returns where the file ends after them.
Result<std::uint64_t> append_and_flush(const std::filesystem::path& path, std::string_view bytes,
                                       mode_t mode, bool flush) {
  using testing::WriteStep;
  if (injected(WriteStep::Open, path)) return err(describe("cannot open", path, EIO));
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode));
  if (fd.get() < 0) return err(describe("cannot open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(describe("cannot read the size of", path, errno));
  const off_t before = st.st_size;
  const auto fail = [&](const std::string& what, int error) -> Result<std::uint64_t> {
    if (::ftruncate(fd.get(), before) == 0) ::fdatasync(fd.get());
    return err(describe(what, path, error));
  };
  std::string_view rest = bytes;
  const bool short_write = injected(WriteStep::Write, path);
  if (short_write) rest = rest.substr(0, rest.size() / 2);
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write", errno);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (short_write) return fail("cannot write", ENOSPC);
  // Written in append mode, the bytes end where the file's offset now stands.
  const off_t end = bytes.empty() ? before : ::lseek(fd.get(), 0, SEEK_CUR);
  if (end < 0) return fail("cannot read the size of", errno);
  if (flush) {
    if (injected(WriteStep::Flush, path)) return fail("cannot flush", EIO);
    if (::fdatasync(fd.get()) != 0) return fail("cannot flush", errno);
  }
  return static_cast<std::uint64_t>(end);
}

// The appends to one file that share one write and one flush.
struct AppendBatch {
  std::string bytes;
  bool flush = false;                           // some caller waits for the disk
  std::optional<Result<std::uint64_t>> result;  // the file's end, set once written
};

// The appends to one file: one batch is written at a time, and those that arrive meanwhile
// gather in the next.
struct AppendQueue {
  std::condition_variable turn;  // a batch was written
  std::shared_ptr<AppendBatch> gathering;
  bool writing = false;
  std::size_t callers = 0;  // the entry goes once none is left
};

std::mutex g_append_mutex;
std::map<std::string, AppendQueue> g_append_queues;  // by the path's normal form

// The watches of the files appended to, by the path's normal form. Held while one is shown a
// write, so that a watch that ends waits for it.
std::mutex g_watch_mutex;
std::map<std::string, std::vector<const AppendWatch::Seen*>> g_watches;

std::string queue_key(const std::filesystem::path& path) {
  return path.lexically_normal().string();
}

void show_watches(const std::string& key, std::uint64_t offset, std::string_view bytes) {
  std::lock_guard lock(g_watch_mutex);
  const auto it = g_watches.find(key);
  if (it == g_watches.end()) return;
  for (const AppendWatch::Seen* seen : it->second) (*seen)(offset, bytes);
}

Result<std::uint64_t> append_batched(const std::filesystem::path& path, std::string_view bytes,
                                     mode_t mode, bool flush) {
  const std::string key = queue_key(path);
  std::unique_lock lock(g_append_mutex);
  AppendQueue& queue = g_append_queues[key];
  ++queue.callers;
  if (!queue.gathering) queue.gathering = std::make_shared<AppendBatch>();
  const std::shared_ptr<AppendBatch> batch = queue.gathering;
  batch->bytes += bytes;
  batch->flush = batch->flush || flush;
  queue.turn.wait(lock, [&] { return batch->result || !queue.writing; });
  if (!batch->result) {
    // Nobody is writing: this caller writes its batch, with every append gathered so far.
    queue.writing = true;
    queue.gathering.reset();
    lock.unlock();
    Result<std::uint64_t> written = append_and_flush(path, batch->bytes, mode, batch->flush);
    // Shown while this batch still has the file, so that the writes are shown in order.
    if (written.ok() && !batch->bytes.empty())
      show_watches(key, *written - batch->bytes.size(), batch->bytes);
    lock.lock();
    batch->result = std::move(written);
    queue.writing = false;
    queue.turn.notify_all();
  }
  Result<std::uint64_t> result = *batch->result;
  if (--queue.callers == 0) g_append_queues.erase(key);
  return result;
}

Result<void> without_end(Result<std::uint64_t> appended) {
  if (!appended.ok()) return err(std::move(appended).error());
  return {};
}

}  // namespace

Result<void> append_durably(const std::filesystem::path& path, std::string_view bytes,
                            mode_t mode) {
  return without_end(append_batched(path, bytes, mode, true));
}

Result<void> append_unflushed(const std::filesystem::path& path, std::string_view bytes,
                              mode_t mode) {
  return without_end(append_batched(path, bytes, mode, false));
}

Result<std::uint64_t> append_unflushed_end(const std::filesystem::path& path,
                                           std::string_view bytes, mode_t mode) {
  return append_batched(path, bytes, mode, false);
}

Result<std::uint64_t> appended_size(const std::filesystem::path& path) {
  const std::string key = queue_key(path);
  std::unique_lock lock(g_append_mutex);
  // Measured while no batch is being written, and before the next can begin.
  if (const auto it = g_append_queues.find(key); it != g_append_queues.end()) {
    AppendQueue& queue = it->second;
    ++queue.callers;
    queue.turn.wait(lock, [&] { return !queue.writing; });
    if (--queue.callers == 0) g_append_queues.erase(key);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::uint64_t{0};
    return err(describe("cannot read the size of", path, errno));
  }
  return static_cast<std::uint64_t>(st.st_size);
}

AppendWatch::AppendWatch(const std::filesystem::path& path, Seen seen)
    : key_(queue_key(path)), seen_(std::move(seen)) {
  std::lock_guard lock(g_watch_mutex);
  g_watches[key_].push_back(&seen_);
}

AppendWatch::~AppendWatch() {
  std::lock_guard lock(g_watch_mutex);
  auto& watches = g_watches[key_];
  std::erase(watches, &seen_);
  if (watches.empty()) g_watches.erase(key_);
}

Result<void> flush_file(const std::filesystem::path& path) {
  using testing::WriteStep;
  Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return {};
    return err(describe("cannot open", path, errno));
  }
  if (injected(WriteStep::Flush, path)) return err(describe("cannot flush", path, EIO));
  if (::fdatasync(fd.get()) != 0) return err(describe("cannot flush", path, errno));
  return {};
}

Result<void> remove_durably(const std::filesystem::path& path) {
  using testing::WriteStep;
  if (injected(WriteStep::Remove, path)) return err(describe("cannot remove", path, EIO));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return err(describe("cannot remove", path, errno));
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return err(describe("cannot open folder", folder, errno));
  if (::fsync(dir.get()) != 0) return err(describe("cannot flush folder", folder, errno));
  return {};
}

Result<FileLock, FileLock::Refusal> FileLock::acquire(const std::filesystem::path& path,
                                                      mode_t mode) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode));
  if (fd.get() < 0) return err(Refusal{Failure::Cannot, describe("cannot open", path, errno)});
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const Failure failure = errno == EWOULDBLOCK ? Failure::Held : Failure::Cannot;
    return err(Refusal{failure, describe("cannot lock", path, errno)});
  }
  return FileLock(fd.release());
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Closing the last descriptor of the open file releases the lock.
FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> create_private_dirs(const std::filesystem::path& path, mode_t mode) {
  std::filesystem::path current;
  for (const auto& part : path) {
    current /= part;
    if (::mkdir(current.c_str(), mode) != 0 && errno != EEXIST)
      return err(describe("cannot create folder", current, errno));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return err(describe("not a folder", path, ENOTDIR));
  return {};
}

namespace testing {
void set_write_fault(std::function<bool(WriteStep, const std::filesystem::path&)> hook) {
  std::unique_lock lock(g_fault_mutex);
  g_fault = std::move(hook);
  g_fault_concurrent = false;
}

void set_concurrent_write_fault(std::function<bool(WriteStep, const std::filesystem::path&)> hook) {
  std::unique_lock lock(g_fault_mutex);
  g_fault = std::move(hook);
  g_fault_concurrent = g_fault != nullptr;
}
}  // namespace testing

}  // namespace vantrope
