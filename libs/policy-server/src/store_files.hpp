// The files that keep the store and its audit lines in the server's folder: store.json written
// whole, the journal of the changes made since, the snapshots that write a new store.json
// while the changes go on, and audit.jsonl. One writer at a time uses them (the server's group
// commit); the store as they hold it is also read by others, under its own mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "store_text.hpp"
#include "vantrope/policy-server/store.hpp"
#include "vantrope/policy-server/store_journal.hpp"
#include "vantrope/support/files.hpp"

namespace vantrope::policy {

// Audit lines, each ending in "\n", with the number of each.
struct NumberedLines {
  std::string text;
  std::vector<std::uint64_t> numbers;

  bool empty() const { return numbers.empty(); }
  void append(const NumberedLines& more);
  // Drops the first `lines` lines.
  void drop_front(std::size_t lines);
  void clear();
};

// Audit lines that journals carry, each ending in "\n", with the number of each; none for a
// line of a journal written before lines were numbered.
struct CarriedLines {
  std::string text;
  std::vector<std::optional<std::uint64_t>> numbers;
};

// The journals' audit lines reach audit.jsonl before a change is answered but its disk only
// once the log is flushed: after a crash of the machine, the file may lack some of them, or
// end in one cut short. Those it lacks are appended, after the cut part is removed. A line
// that two journals carry under one number is one event; lines of equal text under distinct
// numbers are distinct events, each of which the log after `audit_size` holds once at most;
// the log is read from the end of its last line at or before `audit_size`. Returns the lines that
// could not be put on disk: the next journal carries them on.
CarriedLines restore_audit_lines(const std::filesystem::path& folder, const CarriedLines& carried,
                                 std::uint64_t audit_size);

class StoreFiles {
 public:
  // `snapshot_ready` is called on the snapshot thread once its store.json text is written:
  // the writer should write again, to put it in place.
  explicit StoreFiles(std::function<void()> snapshot_ready);
  ~StoreFiles();
  StoreFiles(const StoreFiles&) = delete;
  StoreFiles& operator=(const StoreFiles&) = delete;

  // At start-up, before any write: the folder, the lines the start-up could not restore to
  // the log, where in the log the journals' lines come, and the first number that no journal
  // on disk gives.
  void open(const std::filesystem::path& folder, CarriedLines unwritten, std::uint64_t audit_size,
            std::uint64_t first_number);

  // The store as the files hold it. Changed only by the writer, under saved_mutex(); the
  // writer reads it without.
  const Store& saved() const { return saved_; }
  // The lock on saved() for a reader or the writer; a snapshot being written lets it go to them
  // between its pieces.
  std::unique_lock<std::mutex> lock_saved();
  void set_saved(Store store);

  // Whether `changes` must go to disk with the whole store: a journal line would keep a secret
  // that the store no longer does, or the journal's end is uncertain.
  bool needs_whole(const StoreChanges& changes) const;
  // One durable write, with `lines`, the audit lines of its changes: a journal line, or
  // store.json written whole from `store`. On success the files hold the change (saved()
  // with it), and the lines are in the log or carried until it takes them; on failure
  // nothing of it is kept.
  bool write_changes(const StoreChanges& changes, std::string_view lines);
  bool write_whole(Store store, std::string_view lines);
  // Writes store.json whole from `store` and a new journal after it; whether the store is on
  // disk. For the start-up, which puts the store in saved() itself.
  bool checkpoint(const Store& store);
  // At start-up, when the store is what the store.json in place holds (its text's digest and
  // size): starts a new journal after it, as checkpoint() does, without writing the text
  // again; whether the journal is there.
  bool follow_store_text(const std::string& sha256, std::uint64_t size);

  // Whether a snapshot's text is written and waits to be put in place.
  bool snapshot_ready() const { return snapshot_ && snapshot_->ready.load(); }
  // Ends the snapshot and log threads; a written snapshot that is not in place is dropped.
  void stop();
  // After stop(): writes the whole store, unless store.json alone holds it already.
  void leave_whole();

  // The journal's size past which a snapshot is written, in place of the larger of 4 MiB and
  // the size of store.json.
  void set_journal_limit(std::uint64_t bytes);
  // The unflushed lines past which the log is flushed.
  void set_log_flush_size(std::uint64_t bytes);

 private:
  // A store.json being written while the changes go to the next journal.
  struct Snapshot {
    std::uint64_t lines = 0;  // the next journal's change lines that the text surely holds
    std::atomic<bool> cancel{false};
    std::atomic<bool> ready{false};  // `staged` is set
    std::optional<Result<StagedStore>> staged;
    std::thread thread;
  };

  // What a thread does in the background for the writer: the log's flush, which the writer
  // asks for once enough lines are on the log unflushed and takes the outcome of at a later
  // write; and the closing of replaced files, whose space the system gives back only then, at
  // a cost that grows with their size.
  struct Background {
    std::mutex mutex;
    std::condition_variable changed;
    bool wanted = false;  // a flush of the log
    bool done = false;
    bool ok = false;
    bool stopping = false;
    std::vector<int> to_close;
    std::thread thread;
    // The writer's alone: a flush asked for and not yet taken; the log's size when it was
    // asked for, and the lines of `unflushed_` that it then held.
    bool pending = false;
    std::uint64_t size = 0;
    std::size_t lines = 0;
  };

  std::uint64_t limit() const;
  NumberedLines numbered(std::string_view lines);
  bool write_checkpoint(const Store& store, const NumberedLines& lines);
  void follow_text(const std::string& sha256, std::uint64_t size, const NumberedLines& lines,
                   const std::string& carried, Result<AppendFile> whole);
  void after_write();
  void begin_snapshot();
  void cancel_snapshot();
  void finish_snapshot();
  void put_saved(Store store);
  void append_to_log(const NumberedLines& lines);
  void ask_log_flush();
  void take_log_flush(bool wait);
  void flush_log();
  bool start_background();
  void run_background();
  void stop_background();
  // A file about to be replaced, held open so that its space is given back in the background
  // (close_later) rather than by the rename; -1 when it cannot be opened.
  static int hold_open(const std::filesystem::path& path);
  void close_later(int fd);
  static void give_back(int fd);
  std::string carried_line(const NumberedLines& more = {}) const;

  std::function<void()> snapshot_ready_;
  std::mutex saved_mutex_;
  std::atomic<int> saved_waiting_{0};  // those that wait for saved_mutex_ in lock_saved()
  Store saved_;

  std::filesystem::path folder_;
  std::optional<AppendFile> journal_;  // none: the next write is a whole checkpoint
  std::uint64_t journal_lines_ = 0;    // change lines in the journal
  bool next_journal_ = false;          // `journal_` is store.journal.next, after store.journal
  std::string store_sha256_;           // of the store.json text in place
  std::uint64_t store_text_size_ = 0;
  std::atomic<std::uint64_t> journal_limit_;
  std::atomic<bool> limit_fixed_{false};  // journal_limit_ alone, whatever the store's size
  std::uint64_t snapshot_at_ = 0;         // the journal size below which no snapshot is tried again
  bool secrets_behind_ = false;  // an older file may hold a secret the store no longer does
  std::unique_ptr<Snapshot> snapshot_;

  // The journal's audit lines that the log may lack on its disk: appended since it was last
  // known flushed, or not taken yet. `audit_size_` is the log's size on disk before all of
  // them. The next journal carries both.
  NumberedLines unflushed_;
  NumberedLines unwritten_;
  std::uint64_t audit_size_ = 0;
  // Where the log ends after the writer's last append, its own lines and any before them.
  std::uint64_t log_end_ = 0;
  std::uint64_t next_number_ = 0;
  std::atomic<std::uint64_t> log_flush_size_;
  std::uint64_t flush_at_;  // the size of `unflushed_` at which the next flush is asked for
  Background background_;
};

}  // namespace vantrope::policy
