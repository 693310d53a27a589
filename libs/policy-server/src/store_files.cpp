// Durable writes of the store and its audit lines.
//
// A write is a flushed journal line, or a whole checkpoint: store.json written whole and a new
// journal, made before the rename as store.journal.whole and then given the journal's name. A
// whole checkpoint is written when a change takes a secret out of the store (the journal would
// keep it), when receipts changed other than by being appended, and after a failed write (the
// journal's end is then uncertain).
//
// A journal that has grown too long is replaced without holding up the changes: the changes
// go at once to a new journal (store.journal.next), which follows the old one, and a snapshot
// thread writes a new store.json from `saved_`, a piece at a time under `saved_mutex_`. The
// text holds every change of the old journal and perhaps some later ones; the later lines put
// whole records and drop keys, so applying them again gives the same store. Once the text is
// flushed, the new journal names it in a snapshot line, the text is put in place, and the new
// journal takes the old one's name. A crash at any step leaves store.json with journals that
// follow it: the older text with both journals, or the newer with the new journal alone. The
// replaced store.json and journal are as large as the history; they are held open across the
// renames and closed in the background, which is when the system gives their space back.
//
// The write that covers a change carries its audit lines in the same journal line, so change
// and lines reach the disk together with one flush; the lines go to audit.jsonl right after,
// unflushed. A journal is replaced only by one that carries every line the log may still lack
// on its disk: those appended since it was last known flushed, and those it could not take
// yet, which are appended again with the next write. The log is flushed in the background
// whenever enough lines wait, so that what a new journal carries stays small however large the
// store grows. A start-up appends the lines a crash kept from it (restore_audit_lines), once
// each.
#include "store_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <system_error>
#include <utility>

#include "store_text.hpp"
#include "vantrope/policy-server/server.hpp"

namespace vantrope::policy {
namespace fs = std::filesystem;

namespace {

// The journal is written whole again once it outgrows both this and the store itself, so
// that a start-up never reads much more than the store's own size.
constexpr std::uint64_t kJournalLimit = 4u << 20;
// The log's lines that may wait for its flush: what a new journal carries of them.
constexpr std::uint64_t kLogFlushSize = 64u << 10;
// What a replaced file gives back of its space at a time.
constexpr off_t kGiveBackPiece = 4 << 20;

bool exists_as_entry(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// audit.jsonl from `offset` on; empty when it is shorter or cannot be read.
std::string audit_text_from(const fs::path& path, std::uint64_t offset) {
  std::ifstream file(path, std::ios::binary);
  if (!file || !file.seekg(static_cast<std::streamoff>(offset))) return {};
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Where the last line that ends at or before `offset` in audit.jsonl ends: `offset` itself
// when a line ends there, the log's last line end when it is shorter, 0 when no line ends
// before it. A journal's offset that points past the log's end or into a line (one that a
// failed append's cut bytes counted in) so still finds the lines that came after it.
std::uint64_t line_end_at_or_before(const fs::path& path, std::uint64_t offset) {
  constexpr std::size_t kBlock = 64 * 1024;
  std::ifstream file(path, std::ios::binary);
  if (!file || !file.seekg(0, std::ios::end)) return 0;
  std::uint64_t position = std::min(offset, static_cast<std::uint64_t>(file.tellg()));
  std::string block;
  while (position > 0) {
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, position));
    block.resize(size);
    if (!file.seekg(static_cast<std::streamoff>(position - size)) ||
        !file.read(block.data(), static_cast<std::streamsize>(size)))
      return 0;
    const std::size_t lf = block.rfind('\n');
    if (lf != std::string::npos) return position - size + lf + 1;
    position -= size;
  }
  return 0;
}

// Calls `visit` with each line of `text`, without its "\n"; a last line without one too.
template <class Visit>
void each_line(std::string_view text, Visit visit) {
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    visit(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

void NumberedLines::append(const NumberedLines& more) {
  text += more.text;
  numbers.insert(numbers.end(), more.numbers.begin(), more.numbers.end());
}

void NumberedLines::drop_front(std::size_t lines) {
  std::size_t end = 0;
  for (std::size_t n = 0; n < lines && end < text.size(); ++n) end = text.find('\n', end) + 1;
  text.erase(0, end);
  numbers.erase(numbers.begin(),
                numbers.begin() + static_cast<std::ptrdiff_t>(std::min(lines, numbers.size())));
}

void NumberedLines::clear() {
  text.clear();
  numbers.clear();
}

CarriedLines restore_audit_lines(const fs::path& folder, const CarriedLines& carried,
                                 std::uint64_t audit_size) {
  if (carried.text.empty()) return {};
  const fs::path path = folder / kAuditFile;
  const std::uint64_t start = line_end_at_or_before(path, audit_size);
  std::string text = audit_text_from(path, start);
  const std::size_t last_lf = text.rfind('\n');
  const std::size_t whole = last_lf == std::string::npos ? 0 : last_lf + 1;
  bool cut = true;
  if (whole < text.size()) {
    cut = ::truncate(path.c_str(), static_cast<off_t>(start + whole)) == 0;
    text.resize(whole);
  }
  // How often the log holds each line; each such line is one of the carried events.
  std::map<std::string_view, std::size_t> present;
  each_line(text, [&](std::string_view line) { ++present[line]; });
  struct Events {
    std::vector<std::uint64_t> numbers;
    bool unnumbered = false;
    // A line without a number is the same event as any other of its text, as the journals
    // that wrote it told lines apart by their text alone.
    std::size_t count() const { return std::max<std::size_t>(numbers.size(), unnumbered ? 1 : 0); }
  };
  std::map<std::string_view, Events> events;
  CarriedLines missing;
  std::size_t index = 0;
  const std::optional<std::uint64_t> unnumbered;
  each_line(carried.text, [&](std::string_view line) {
    const std::optional<std::uint64_t>& number =
        index < carried.numbers.size() ? carried.numbers[index] : unnumbered;
    ++index;
    if (line.empty()) return;
    Events& seen = events[line];
    const std::size_t before = seen.count();
    if (!number.has_value()) {
      seen.unnumbered = true;
    } else if (std::find(seen.numbers.begin(), seen.numbers.end(), number.value()) ==
               seen.numbers.end()) {
      seen.numbers.push_back(number.value());
    }
    if (seen.count() == before) return;  // an event already counted: carried by two journals
    std::size_t& in_log = present[line];
    if (in_log > 0) {
      --in_log;
      return;
    }
    missing.text += line;
    missing.text += '\n';
    missing.numbers.push_back(number);
  });
  // Lines appended after a part that could not be cut would run into it.
  if (missing.text.empty() || (cut && append_durably(path, missing.text, 0600).ok())) return {};
  return missing;
}

StoreFiles::StoreFiles(std::function<void()> snapshot_ready)
    : snapshot_ready_(std::move(snapshot_ready)),
      journal_limit_(kJournalLimit),
      log_flush_size_(kLogFlushSize),
      flush_at_(kLogFlushSize) {}

StoreFiles::~StoreFiles() { stop(); }

void StoreFiles::open(const fs::path& folder, CarriedLines unwritten, std::uint64_t audit_size,
                      std::uint64_t first_number) {
  folder_ = folder;
  audit_size_ = audit_size;
  // Nothing else appends to the log before the server serves.
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(folder / kAuditFile, ec);
  log_end_ = ec ? 0 : size;
  next_number_ = first_number;
  // A line of a journal that numbered none gets a number of its own, above any on disk.
  std::size_t index = 0;
  each_line(unwritten.text, [&](std::string_view line) {
    const bool numbered = index < unwritten.numbers.size() && unwritten.numbers[index];
    unwritten_.numbers.push_back(numbered ? unwritten.numbers[index].value() : next_number_++);
    ++index;
    unwritten_.text += line;
    unwritten_.text += '\n';
  });
}

void StoreFiles::set_saved(Store store) { put_saved(std::move(store)); }

bool StoreFiles::needs_whole(const StoreChanges& changes) const {
  return !journal_ || secrets_behind_ || removes_secrets(saved_, changes);
}

NumberedLines StoreFiles::numbered(std::string_view lines) {
  NumberedLines out{std::string(lines), {}};
  const auto count = static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n'));
  for (std::size_t n = 0; n < count; ++n) out.numbers.push_back(next_number_++);
  return out;
}

bool StoreFiles::write_changes(const StoreChanges& changes, std::string_view lines) {
  const NumberedLines taken = numbered(lines);
  if (changes.empty() && taken.empty()) {
    append_to_log({});
  } else {
    if (!journal_->append(journal_line(changes, taken.text, taken.numbers)).ok()) {
      journal_.reset();
      return false;
    }
    {
      const auto saved_lock = lock_saved();
      apply_changes(saved_, changes);
    }
    ++journal_lines_;
    // A line the log cannot take yet stays carried, and is appended with the next write.
    append_to_log(taken);
  }
  after_write();
  return true;
}

bool StoreFiles::write_whole(Store store, std::string_view lines) {
  if (!write_checkpoint(store, numbered(lines))) return false;
  put_saved(std::move(store));
  after_write();
  return true;
}

bool StoreFiles::checkpoint(const Store& store) { return write_checkpoint(store, {}); }

void StoreFiles::stop() {
  cancel_snapshot();
  stop_background();
}

void StoreFiles::leave_whole() {
  if (journal_lines_ > 0 || next_journal_ || !journal_ || !unwritten_.empty())
    (void)write_checkpoint(saved_, {});
}

void StoreFiles::set_journal_limit(std::uint64_t bytes) {
  journal_limit_ = bytes;
  limit_fixed_ = true;
}

void StoreFiles::set_log_flush_size(std::uint64_t bytes) { log_flush_size_ = bytes; }

std::uint64_t StoreFiles::limit() const {
  return limit_fixed_ ? journal_limit_.load() : std::max(journal_limit_.load(), store_text_size_);
}

void StoreFiles::after_write() {
  if (!journal_) return;
  if (snapshot_) {
    if (snapshot_->ready) finish_snapshot();
  } else if (journal_->size() > limit() && journal_->size() >= snapshot_at_) {
    begin_snapshot();
  }
}

// Appends the lines not yet in the log, then `lines`, to audit.jsonl, without a flush: the
// journal carries them until the log is flushed.
void StoreFiles::append_to_log(const NumberedLines& lines) {
  unwritten_.append(lines);
  take_log_flush(false);
  if (unwritten_.empty()) return;
  const auto end = append_unflushed_end(folder_ / kAuditFile, unwritten_.text, 0600);
  if (!end.ok()) return;
  log_end_ = *end;
  unflushed_.append(unwritten_);
  unwritten_.clear();
  if (unflushed_.text.size() >= flush_at_) ask_log_flush();
}

// Asks for the log's flush, unless one is under way. Every line appended so far lies before
// the log's end as the writer left it; those appended later lie past it.
void StoreFiles::ask_log_flush() {
  Background& work = background_;
  if (work.pending) return;
  work.pending = true;
  work.size = log_end_;
  work.lines = unflushed_.numbers.size();
  const bool started = start_background();
  std::unique_lock lock(work.mutex);
  work.done = false;
  if (started) {
    work.wanted = true;
    work.changed.notify_all();
    return;
  }
  // No thread for it: the flush is made here, as small as the lines that wait.
  lock.unlock();
  const bool ok = flush_file(folder_ / kAuditFile).ok();
  lock.lock();
  work.ok = ok;
  work.done = true;
}

// Takes the outcome of the flush under way, once it is made; with `wait`, waits for it.
void StoreFiles::take_log_flush(bool wait) {
  Background& work = background_;
  if (!work.pending) return;
  {
    std::unique_lock lock(work.mutex);
    if (wait) work.changed.wait(lock, [&] { return work.done; });
    if (!work.done) return;
    work.done = false;
  }
  work.pending = false;
  const std::uint64_t every = log_flush_size_;
  if (work.ok) {
    audit_size_ = work.size;
    unflushed_.drop_front(work.lines);
    flush_at_ = every;
  } else {
    // Asked again only once as many lines more wait: a log that cannot be flushed is not
    // tried at every write.
    flush_at_ = unflushed_.text.size() + every;
  }
}

// Whether the background thread runs, started now if need be.
bool StoreFiles::start_background() {
  Background& work = background_;
  if (work.thread.joinable()) return true;
  {
    std::lock_guard lock(work.mutex);
    if (work.stopping) return false;
  }
  try {
    work.thread = std::thread([this] { run_background(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void StoreFiles::run_background() {
  Background& work = background_;
  const fs::path log = folder_ / kAuditFile;
  std::unique_lock lock(work.mutex);
  for (;;) {
    work.changed.wait(lock, [&] { return work.wanted || !work.to_close.empty() || work.stopping; });
    if (!work.to_close.empty()) {
      std::vector<int> files;
      files.swap(work.to_close);
      lock.unlock();
      for (const int fd : files) give_back(fd);
      lock.lock();
    }
    // A flush asked for is made before the thread ends, so its outcome is there to take.
    if (work.wanted) {
      work.wanted = false;
      lock.unlock();
      const bool ok = flush_file(log).ok();
      lock.lock();
      work.ok = ok;
      work.done = true;
      work.changed.notify_all();
    } else if (work.stopping && work.to_close.empty()) {
      return;
    }
  }
}

void StoreFiles::stop_background() {
  Background& work = background_;
  {
    std::lock_guard lock(work.mutex);
    work.stopping = true;
  }
  work.changed.notify_all();
  if (work.thread.joinable()) work.thread.join();
}

int StoreFiles::hold_open(const fs::path& path) {
  // Writable, so that its space can be given back piece by piece.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  return fd >= 0 ? fd : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

// Closes a replaced file. Its space is given back from its end a piece at a time: freed at
// once, the blocks of a file as large as the history hold up the journal's next flush.
void StoreFiles::give_back(int fd) {
  struct stat st {};
  // Only a file that no folder names any more: a replacement that failed leaves it in use.
  if (::fstat(fd, &st) == 0 && st.st_nlink == 0) {
    for (off_t size = st.st_size; size > 0;) {
      size = size > kGiveBackPiece ? size - kGiveBackPiece : 0;
      if (::ftruncate(fd, size) != 0) break;
    }
  }
  ::close(fd);
}

void StoreFiles::close_later(int fd) {
  if (fd < 0) return;
  if (start_background()) {
    std::lock_guard lock(background_.mutex);
    background_.to_close.push_back(fd);
    background_.changed.notify_all();
    return;
  }
  ::close(fd);
}

// Flushes audit.jsonl here: the lines appended so far are on its disk then. They end where
// the writer's last append left the log; the file's own size may still hold the bytes of
// another's append that fails and is cut back.
void StoreFiles::flush_log() {
  take_log_flush(true);
  if (!flush_file(folder_ / kAuditFile).ok()) return;
  audit_size_ = log_end_;
  unflushed_.clear();
}

// The lines a new journal must carry, in a line of their own, and `more` after them: those
// of changes that it is the first to hold.
std::string StoreFiles::carried_line(const NumberedLines& more) const {
  NumberedLines lines = unflushed_;
  lines.append(unwritten_);
  lines.append(more);
  return lines.empty() ? std::string() : journal_line(StoreChanges{}, lines.text, lines.numbers);
}

// Writes store.json whole from `store` and starts a new journal after it, which carries
// `lines`, the audit lines of the changes the store has that no journal holds. Returns
// whether the store is on disk: once store.json is in place its changes are kept, even when
// the new journal cannot be started. The older journal must go then all the same, for its
// lines may hold a secret that the store no longer does; when it cannot, the next write is
// a whole checkpoint again.
bool StoreFiles::write_checkpoint(const Store& store, const NumberedLines& lines) {
  cancel_snapshot();
  journal_.reset();
  flush_log();
  auto staged = stage_store(folder_ / kStoreFile, store, store.receipts.size());
  if (!staged.ok()) return false;  // `lines` go with the changes that are undone
  // The journal that follows the new text is made before the text is put in place: a kill
  // right after the rename then finds the lines of its changes there. Start-up reads it
  // under its own name, as it follows no other text.
  const std::string carried = carried_line(lines);
  auto whole = AppendFile::create(folder_ / kWholeJournalFile,
                                  journal_header_for(staged->sha256, audit_size_) + carried, 0600);
  struct stat before {};
  const bool has_temp = ::stat(staged->file.temp().c_str(), &before) == 0;
  if (!commit_staged(staged->file).ok()) {
    // The rename may have been made before the folder's flush failed.
    struct stat now {};
    const bool in_place = has_temp && ::stat((folder_ / kStoreFile).c_str(), &now) == 0 &&
                          now.st_ino == before.st_ino && now.st_dev == before.st_dev;
    if (!in_place) {
      // It follows a text that is not in place, and so means nothing at start-up.
      if (whole.ok()) (void)remove_durably(folder_ / kWholeJournalFile);
      return false;
    }
  }
  follow_text(staged->sha256, staged->size, lines, carried, std::move(whole));
  return true;
}

bool StoreFiles::follow_store_text(const std::string& sha256, std::uint64_t size) {
  cancel_snapshot();
  journal_.reset();
  flush_log();
  const std::string carried = carried_line();
  auto whole = AppendFile::create(folder_ / kWholeJournalFile,
                                  journal_header_for(sha256, audit_size_) + carried, 0600);
  follow_text(sha256, size, {}, carried, std::move(whole));
  return journal_.has_value();
}

// After the store.json text of `sha256` and `size` is in place: the journal `whole`, which
// follows it and carries `carried`, is put in the old one's place, and `lines` go to the log.
void StoreFiles::follow_text(const std::string& sha256, std::uint64_t size,
                             const NumberedLines& lines, const std::string& carried,
                             Result<AppendFile> whole) {
  store_text_size_ = size;
  store_sha256_ = sha256;
  journal_lines_ = 0;
  append_to_log(lines);
  if (whole.ok() && whole->move_to(folder_ / kJournalFile).ok()) {
    journal_ = std::move(whole).value();
    journal_lines_ = carried.empty() ? 0 : 1;
    secrets_behind_ = false;
  } else if (whole.ok()) {
    // The rename failed, or its folder's flush did. Unless it was made, the older journal is
    // still there, perhaps with a secret, and goes all the same; start-up reads the new one
    // under its own name.
    const bool moved = !exists_as_entry(folder_ / kWholeJournalFile);
    secrets_behind_ = !moved && !remove_durably(folder_ / kJournalFile).ok();
  } else {
    const std::string now_carried = carried_line();
    auto file = AppendFile::create(folder_ / kJournalFile,
                                   journal_header_for(sha256, audit_size_) + now_carried, 0600);
    if (file.ok()) {
      journal_ = std::move(file).value();
      journal_lines_ = now_carried.empty() ? 0 : 1;
      secrets_behind_ = false;
    } else {
      secrets_behind_ = !remove_durably(folder_ / kJournalFile).ok();
    }
  }
  // A next journal follows the older text only: the new one holds all it did.
  if (!remove_durably(folder_ / kNextJournalFile).ok()) secrets_behind_ = true;
  next_journal_ = false;
  snapshot_at_ = 0;
}

// Sends the changes to the next journal and starts writing store.json from `saved_`. The
// next journal carries the audit lines the log may lack on its disk: since the log is flushed
// as it grows, they are few.
void StoreFiles::begin_snapshot() {
  if (!next_journal_) {
    take_log_flush(false);
    const std::string carried = carried_line();
    auto next = AppendFile::create(folder_ / kNextJournalFile,
                                   journal_header_for(store_sha256_, audit_size_) + carried, 0600);
    if (!next.ok()) {
      snapshot_at_ = journal_->size() + limit();
      return;
    }
    journal_ = std::move(next).value();
    journal_lines_ = carried.empty() ? 0 : 1;
    next_journal_ = true;
    // The lines it carries need not wait for the next flush to be known on the log's disk.
    if (!unflushed_.empty()) ask_log_flush();
  }
  auto started = std::make_unique<Snapshot>();
  started->lines = journal_lines_;
  Snapshot* const taken = started.get();
  const std::size_t receipts = saved_.receipts.size();
  try {
    started->thread = std::thread([this, taken, receipts] {
      taken->staged = stage_store(folder_ / kStoreFile, saved_, receipts, &saved_mutex_,
                                  &taken->cancel, &saved_waiting_);
      taken->ready = true;
      snapshot_ready_();
    });
  } catch (const std::system_error&) {
    snapshot_at_ = journal_->size() + limit();
    return;
  }
  snapshot_ = std::move(started);
}

void StoreFiles::cancel_snapshot() {
  if (!snapshot_) return;
  snapshot_->cancel = true;
  snapshot_->thread.join();
  snapshot_.reset();  // a staged file that is not committed is removed
}

// Puts a written snapshot in place, and the next journal in the old one's. A step that fails
// leaves journals that follow what store.json then holds; the snapshot is tried again later.
void StoreFiles::finish_snapshot() {
  snapshot_->thread.join();
  const std::unique_ptr<Snapshot> done = std::move(snapshot_);
  snapshot_at_ = journal_->size() + limit();
  if (!done->staged->ok()) return;
  StagedStore& staged = done->staged->value();
  if (!journal_->append(journal_snapshot_line(staged.sha256, done->lines)).ok()) {
    journal_.reset();
    return;
  }
  // The files replaced are as large as the history: their space is given back in the
  // background, while the changes go on.
  const int old_store = hold_open(folder_ / kStoreFile);
  const bool placed = commit_staged(staged.file).ok();
  close_later(old_store);
  if (!placed) return;  // either text is followed
  store_text_size_ = staged.size;
  store_sha256_ = staged.sha256;
  const int old_journal = hold_open(folder_ / kJournalFile);
  const bool moved = journal_->move_to(folder_ / kJournalFile).ok();
  close_later(old_journal);
  if (!moved) {
    // Where the journal now is cannot be told: the next write starts anew.
    journal_.reset();
    return;
  }
  next_journal_ = false;
  snapshot_at_ = 0;
}

// The new `saved_`; the old one is freed outside the lock.
void StoreFiles::put_saved(Store store) {
  const auto lock = lock_saved();
  std::swap(saved_, store);
}

std::unique_lock<std::mutex> StoreFiles::lock_saved() {
  saved_waiting_.fetch_add(1);
  std::unique_lock lock(saved_mutex_);
  saved_waiting_.fetch_sub(1);
  saved_waiting_.notify_all();
  return lock;
}

}  // namespace vantrope::policy
