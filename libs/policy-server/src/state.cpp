// The server state: start-up from the folder, the store lock with durable saves, the audit
// log and the signing key.
#include <fcntl.h>
#include <malloc.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "store_text.hpp"
#include "vantrope/policy-server/audit.hpp"
#include "vantrope/policy-server/server.hpp"
#include "vantrope/policy-server/store_journal.hpp"
#include "vantrope/seal-core/crypto.hpp"
#include "vantrope/support/files.hpp"

namespace vantrope::policy {
namespace fs = std::filesystem;

namespace {

// The journal is written whole again once it outgrows both this and the store itself, so
// that a start-up never reads much more than the store's own size.
constexpr std::uint64_t kJournalLimit = 4u << 20;

bool exists_as_entry(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// Temporary files left by a write that a crash interrupted. The folder lock makes this server
// the folder's only writer, so every one of them is a dead write's, and it may hold secrets
// that were taken out of the store since.
void remove_temporaries(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::path> found;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (std::string_view file :
         {kStoreFile, kJournalFile, kNextJournalFile, kWholeJournalFile, kSigningKeyFile})
      if (name.starts_with(std::string(file) + ".tmp-")) found.push_back(it->path());
  }
  for (const fs::path& path : found) fs::remove(path, ec);
}

// Keeps a store or journal file that did not read under a name of its own, so that nothing
// is lost when the empty store is written in its place.
Result<void> move_aside(const fs::path& store_path) {
  std::string stamp = time_text(UtcTime::from_unix(UtcTime::now().seconds));
  std::erase(stamp, '-');
  std::erase(stamp, ':');
  const std::string base = store_path.string() + ".unreadable-" + stamp;
  for (int n = 1; n < 1000; ++n) {
    const fs::path target = n == 1 ? fs::path(base) : fs::path(base + "-" + std::to_string(n));
    if (exists_as_entry(target)) continue;
    std::error_code ec;
    fs::rename(store_path, target, ec);
    if (ec) return err(std::string(msg::kStoreKeep));
    return {};
  }
  return err(std::string(msg::kStoreKeep));
}

Result<SigningKey> settle_signing_key(const fs::path& folder) {
  const fs::path path = folder / kSigningKeyFile;
  Bytes seed;
  if (exists_as_entry(path)) {
    auto text = read_file(path);
    if (!text.ok()) return err(std::string(msg::kKeyRead));
    seed.assign(text->begin(), text->end());
    OPENSSL_cleanse(text->data(), text->size());
    if (seed.size() != 32) {
      OPENSSL_cleanse(seed.data(), seed.size());
      return err(std::string(msg::kKeyLength));
    }
  } else {
    seed = core::random_bytes(32);
    if (!write_file_atomic(path, as_text(seed), 0600).ok()) {
      OPENSSL_cleanse(seed.data(), seed.size());
      return err(std::string(msg::kKeySave));
    }
  }
  auto key = SigningKey::from_seed(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  if (!key.ok()) return err(std::string(msg::kKeyRead));
  return key;
}

struct LoadedStore {
  Store store;
  bool store_unreadable = false;  // store.json exists but could not be read or is not a store
  // A journal (store.journal, .next, .whole) exists but could not be read, or is damaged.
  bool journal_unreadable = false;
  bool next_unreadable = false;
  bool whole_unreadable = false;
  std::string audit;             // the audit lines that the journals carry
  std::uint64_t audit_size = 0;  // where in audit.jsonl they come, if they are there
};

// Applies the journal at `path`; whether it could not be read or is damaged.
bool replay_file(const fs::path& path, std::string_view store_text, LoadedStore& loaded) {
  if (!exists_as_entry(path)) return false;
  auto journal_text = read_file(path);
  if (!journal_text.ok()) return true;
  JournalReplay replay = replay_journal(loaded.store, store_text, *journal_text);
  if (!replay.audit.empty()) {
    loaded.audit_size =
        loaded.audit.empty() ? replay.audit_size : std::min(loaded.audit_size, replay.audit_size);
    loaded.audit += replay.audit;
  }
  return replay.outcome == JournalReplay::Outcome::Damaged;
}

// store.json, and the changes of the journals that follow it: store.journal, then
// store.journal.next, which a crash while store.json was being written leaves after it, and
// store.journal.whole, which a crash just after a whole write's rename leaves.
LoadedStore load_store(const fs::path& folder) {
  LoadedStore loaded;
  const fs::path store_path = folder / kStoreFile;
  std::string store_text = store_to_pretty_json(Store{});
  if (exists_as_entry(store_path)) {
    auto text = read_file(store_path);
    auto store = text.ok() ? read_store(*text) : json::ReadResult<Store>(err(json::ReadError{}));
    if (!store.ok()) {
      // Without the store they follow, journals mean nothing: they are kept beside it.
      loaded.store_unreadable = true;
      loaded.journal_unreadable = exists_as_entry(folder / kJournalFile);
      loaded.next_unreadable = exists_as_entry(folder / kNextJournalFile);
      loaded.whole_unreadable = exists_as_entry(folder / kWholeJournalFile);
      return loaded;
    }
    loaded.store = std::move(store).value();
    store_text = std::move(text).value();
  }
  loaded.journal_unreadable = replay_file(folder / kJournalFile, store_text, loaded);
  loaded.next_unreadable = replay_file(folder / kNextJournalFile, store_text, loaded);
  loaded.whole_unreadable = replay_file(folder / kWholeJournalFile, store_text, loaded);
  return loaded;
}

// audit.jsonl from `offset` on; empty when it is shorter or cannot be read.
std::string audit_text_from(const fs::path& path, std::uint64_t offset) {
  std::ifstream file(path, std::ios::binary);
  if (!file || !file.seekg(static_cast<std::streamoff>(offset))) return {};
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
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

// The journal's audit lines reach audit.jsonl before a change is answered but its disk only
// at the next checkpoint: after a crash of the machine, the file may lack some of them, or
// end in one cut short. Those it lacks are appended, after the cut part is removed. Each line
// is told apart by its time and its record, so one already there is never written twice.
// Returns the lines that could not be put on disk: the next journal carries them on.
std::string restore_audit_lines(const fs::path& folder, std::string_view carried,
                                std::uint64_t audit_size) {
  if (carried.empty()) return {};
  const fs::path path = folder / kAuditFile;
  std::string text = audit_text_from(path, audit_size);
  const std::size_t last_lf = text.rfind('\n');
  const std::size_t whole = last_lf == std::string::npos ? 0 : last_lf + 1;
  bool cut = true;
  if (whole < text.size()) {
    cut = ::truncate(path.c_str(), static_cast<off_t>(audit_size + whole)) == 0;
    text.resize(whole);
  }
  std::unordered_set<std::string_view> present;
  each_line(text, [&](std::string_view line) { present.insert(line); });
  std::string missing;
  each_line(carried, [&](std::string_view line) {
    // Both journals may carry a line: it is appended once.
    if (line.empty() || !present.insert(line).second) return;
    missing += line;
    missing += '\n';
  });
  // Lines appended after a part that could not be cut would run into it.
  if (missing.empty() || (cut && append_durably(path, missing, 0600).ok())) return {};
  return missing;
}

void reset_documents(Store& store) {
  for (auto&& [id, doc] : store.documents) {
    doc.policy.ai_allowed = false;
    doc.policy.post_ai_state = std::string(doc_state::kLocked);
    if (doc.state == doc_state::kSealed || doc.state == doc_state::kOpenAi ||
        doc.state == doc_state::kConsumed || doc.state == doc_state::kOpenHuman)
      doc.state = std::string(doc_state::kLocked);
  }
}

}  // namespace

// Group commit on a journal. A handler that changed the store waits until its change is on
// disk. One write at a time covers every change made so far, so changes made during a write
// share the next one. A handler that finds nobody writing writes itself; under load a writer
// thread writes again and again while changes keep coming, so that no handler waits for
// another to wake up and write. A write is a flushed journal line, or a whole checkpoint:
// store.json written whole and a new journal, made before the rename as store.journal.whole
// and then given the journal's name. A whole checkpoint is written when a change
// takes a secret out of the store (the journal would keep it), when receipts changed other
// than by being appended, and after a failed write (the journal's end is then uncertain).
//
// A journal that has grown too long is replaced without holding up the changes: the changes
// go at once to a new journal (store.journal.next), which follows the old one, and a snapshot
// thread writes a new store.json from `saved`, a piece at a time under `saved_mutex`. The text
// holds every change of the old journal and perhaps some later ones; the later lines put whole
// records and drop keys, so applying them again gives the same store. Once the text is
// flushed, the new journal names it in a snapshot line, the text is put in place, and the new
// journal takes the old one's name. A crash at any step leaves store.json with journals that
// follow it: the older text with both journals, or the newer with the new journal alone.
//
// A change may come with its audit line (save_later with an event): the write that covers
// the change carries the line in the same journal line, so change and line reach the disk
// together with one flush. The line goes to audit.jsonl right after, before the handler
// answers. A journal is replaced only by one that carries every line the log may still lack
// on its disk: those appended since its last flush, and those it could not take yet, which
// are appended again with the next write. A start-up appends the lines a crash kept from it
// (restore_audit_lines), once each.
//
// Changes are made in the store behind the store lock before they are on disk. No answer may
// show one of them before then: reading handlers read `saved`, the store as the disk holds it,
// and a handler that held the store lock without changing anything waits until what it saw is
// on disk (settle), and runs again when some of it was undone.
struct AppState::Durability {
  std::mutex mutex;
  std::condition_variable wanted;  // wakes the writer thread: changes wait, or `stopping`
  bool writing = false;
  bool stopping = false;
  std::uint64_t requested = 0;  // the newest change a handler waits for
  // Every change up to this count is on disk or was undone. Set under `mutex`; read without
  // it too, by the handlers that a write wakes (surely_settled).
  std::atomic<std::uint64_t> settled{0};
  // Changes (after, up_to] that could not be written and were undone; added to under both
  // `mutex` and the store lock.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> undone;
  std::thread writer;

  // The size of `undone`, for the handlers that a write wakes: with `settled` they see their
  // change on disk without taking `mutex`, and so go on together. Had each to take it again,
  // each would wait for the one before to let it go.
  std::atomic<std::size_t> undos_seen{0};
  // Counts the writes that ended; handlers wait for it to move.
  std::atomic<std::uint32_t> writes_ended{0};

  // The audit lines of changes not yet taken by a write, in the order of their changes.
  // Under the store lock, where the changes are made and taken.
  std::string audits;

  // The store as store.json and the journal hold it. Changed only by the writer (while
  // `writing` is set) and by start-up, under `saved_mutex`; the writer reads it without. It
  // shares with the live store every record not changed since the last write, so a record
  // is held twice only while its change is on its way to disk.
  std::mutex saved_mutex;
  Store saved;

  // A store.json being written while the changes go to the next journal.
  struct Snapshot {
    std::uint64_t lines = 0;  // the next journal's change lines that the text surely holds
    // The log is flushed by the snapshot thread too: once it is, the first `unflushed_taken`
    // bytes of `unflushed` are on its disk, and every line after them lies past `log_size`.
    std::uint64_t log_size = 0;
    std::size_t unflushed_taken = 0;
    bool log_flushed = false;
    std::atomic<bool> cancel{false};
    bool ready = false;  // under `mutex`: `staged` is set
    std::optional<Result<StagedStore>> staged;
    std::thread thread;
  };

  // Owned by the writer while `writing` is set, and by start-up and shutdown.
  fs::path folder;
  std::optional<AppendFile> journal;  // none: the next write is a whole checkpoint
  std::uint64_t journal_lines = 0;    // change lines in the journal
  bool next_journal = false;          // `journal` is store.journal.next, after store.journal
  std::string store_sha256;           // of the store.json text in place
  std::uint64_t store_text_size = 0;
  std::uint64_t journal_limit = kJournalLimit;
  bool limit_fixed = false;       // journal_limit alone, whatever the store's size
  std::uint64_t snapshot_at = 0;  // the journal size below which no snapshot is tried again
  bool secrets_behind = false;    // an older file may hold a secret the store no longer does
  std::unique_ptr<Snapshot> snapshot;
  // The journal's audit lines that the log may lack on its disk: appended since its last
  // flush, or not taken yet. `audit_size` is the log's size on disk before all of them.
  std::string unflushed;
  std::string unwritten;
  std::uint64_t audit_size = 0;

  bool was_undone(std::uint64_t change) const {
    for (const auto& [after, up_to] : undone)
      if (change > after && change <= up_to) return true;
    return false;
  }

  // Called as soon as a change is made, so that its write can start while the handler goes
  // on with work that needs no lock (signing, say).
  void request(std::uint64_t change) {
    std::lock_guard lock(mutex);
    requested = std::max(requested, change);
    if (!writing) wanted.notify_one();
  }

  // Whether every change up to `change` is on disk, when no change was undone since `undos`
  // ranges were: read without `mutex`. False when that cannot be told so.
  bool surely_settled(std::uint64_t change, std::size_t undos) const {
    // `settled` first: an undo is counted before the `settled` that passes it.
    return settled.load() >= change && undos_seen.load(std::memory_order_acquire) == undos;
  }

  // Waits until `done` or `failed` holds, writing meanwhile when nobody else does. Returns
  // whether it was `done`. `undos` is the count of undone ranges when the change was seen.
  template <class Done, class Failed>
  bool wait_until(AppState& state, std::uint64_t change, std::size_t undos, Done done,
                  Failed failed) {
    std::unique_lock lock(mutex);
    requested = std::max(requested, change);
    for (;;) {
      if (failed()) return false;
      if (done()) return true;
      if (!writing) {
        // Nobody is writing: this handler writes at once rather than wake the writer; changes
        // made meanwhile go to the writer thread, which then keeps writing while they come.
        write(state, lock);
        if (requested > settled) wanted.notify_one();
        continue;
      }
      const std::uint32_t ended = writes_ended.load(std::memory_order_relaxed);
      lock.unlock();
      writes_ended.wait(ended);
      if (surely_settled(change, undos)) return true;
      lock.lock();
    }
  }

  bool wait(AppState& state, std::uint64_t change, std::size_t undos) {
    return wait_until(
        state, change, undos, [&] { return settled >= change; },
        [&] { return was_undone(change); });
  }

  // For a hold of the store lock that saw every change up to `seen`, while `undos` ranges
  // were undone: whether all it saw is on disk, false when part of it was undone since.
  bool settle(AppState& state, std::uint64_t seen, std::size_t undos) {
    if (surely_settled(seen, undos)) return true;
    return wait_until(
        state, seen, undos, [&] { return settled >= seen; },
        [&] {
          for (std::size_t i = undos; i < undone.size(); ++i)
            if (undone[i].first < seen) return true;
          return false;
        });
  }

  void start(AppState& state) {
    writer = std::thread([this, &state] {
      std::unique_lock lock(mutex);
      for (;;) {
        wanted.wait(lock, [&] {
          return stopping || (!writing && (requested > settled || (snapshot && snapshot->ready)));
        });
        if (stopping) return;  // handlers that still wait write themselves
        write(state, lock);
      }
    });
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wanted.notify_one();
    if (writer.joinable()) writer.join();
    cancel_snapshot();
  }

  std::uint64_t limit() const {
    return limit_fixed ? journal_limit : std::max(journal_limit, store_text_size);
  }

  // Appends the lines not yet in the log, then `lines`, to audit.jsonl, without a flush: the
  // journal carries them until the log is flushed.
  void append_to_log(std::string_view lines) {
    unwritten += lines;
    if (unwritten.empty()) return;
    if (!append_unflushed(folder / kAuditFile, unwritten, 0600).ok()) return;
    unflushed += unwritten;
    unwritten.clear();
  }

  // Flushes audit.jsonl: the lines appended so far are on its disk then.
  void flush_log() {
    const fs::path log = folder / kAuditFile;
    if (!flush_file(log).ok()) return;
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(log, ec);
    audit_size = ec ? 0 : size;
    unflushed.clear();
  }

  // The lines a new journal must carry, in a line of their own, and `more` after them: those
  // of changes that it is the first to hold.
  std::string carried_line(std::string_view more = {}) const {
    const std::string lines = unflushed + unwritten + std::string(more);
    return lines.empty() ? std::string() : journal_line(StoreChanges{}, lines);
  }

  // Writes store.json whole from `store` and starts a new journal after it, which carries
  // `lines`, the audit lines of the changes the store has that no journal holds. Returns
  // whether the store is on disk: once store.json is in place its changes are kept, even when
  // the new journal cannot be started. The older journal must go then all the same, for its
  // lines may hold a secret that the store no longer does; when it cannot, the next write is
  // a whole checkpoint again.
  bool checkpoint(const Store& store, std::string_view lines) {
    cancel_snapshot();
    journal.reset();
    flush_log();
    auto staged = stage_store(folder / kStoreFile, store, store.receipts.size());
    if (!staged.ok()) return false;  // `lines` go with the changes that are undone
    // The journal that follows the new text is made before the text is put in place: a kill
    // right after the rename then finds the lines of its changes there. Start-up reads it
    // under its own name, as it follows no other text.
    const std::string carried = carried_line(lines);
    auto whole = AppendFile::create(folder / kWholeJournalFile,
                                    journal_header_for(staged->sha256, audit_size) + carried, 0600);
    struct stat before {};
    const bool has_temp = ::stat(staged->file.temp().c_str(), &before) == 0;
    if (!commit_staged(staged->file).ok()) {
      // The rename may have been made before the folder's flush failed.
      struct stat now {};
      const bool in_place = has_temp && ::stat((folder / kStoreFile).c_str(), &now) == 0 &&
                            now.st_ino == before.st_ino && now.st_dev == before.st_dev;
      if (!in_place) {
        // It follows a text that is not in place, and so means nothing at start-up.
        if (whole.ok()) (void)remove_durably(folder / kWholeJournalFile);
        return false;
      }
    }
    store_text_size = staged->size;
    store_sha256 = staged->sha256;
    journal_lines = 0;
    append_to_log(lines);
    if (whole.ok() && whole->move_to(folder / kJournalFile).ok()) {
      journal = std::move(whole).value();
      journal_lines = carried.empty() ? 0 : 1;
      secrets_behind = false;
    } else if (whole.ok()) {
      // The rename failed, or its folder's flush did. Unless it was made, the older journal is
      // still there, perhaps with a secret, and goes all the same; start-up reads the new one
      // under its own name.
      const bool moved = !exists_as_entry(folder / kWholeJournalFile);
      secrets_behind = !moved && !remove_durably(folder / kJournalFile).ok();
    } else {
      const std::string now_carried = carried_line();
      auto file =
          AppendFile::create(folder / kJournalFile,
                             journal_header_for(staged->sha256, audit_size) + now_carried, 0600);
      if (file.ok()) {
        journal = std::move(file).value();
        journal_lines = now_carried.empty() ? 0 : 1;
        secrets_behind = false;
      } else {
        secrets_behind = !remove_durably(folder / kJournalFile).ok();
      }
    }
    // A next journal follows the older text only: the new one holds all it did.
    if (!remove_durably(folder / kNextJournalFile).ok()) secrets_behind = true;
    next_journal = false;
    snapshot_at = 0;
    return true;
  }

  // Sends the changes to the next journal and starts writing store.json from `saved`. The
  // next journal carries the audit lines the log may lack on its disk.
  void begin_snapshot() {
    if (!next_journal) {
      // Not flushed here: a long log's flush would hold up the changes. The next journal
      // carries every line that may not be on the log's disk instead.
      const std::string carried = carried_line();
      auto next = AppendFile::create(folder / kNextJournalFile,
                                     journal_header_for(store_sha256, audit_size) + carried, 0600);
      if (!next.ok()) {
        snapshot_at = journal->size() + limit();
        return;
      }
      journal = std::move(next).value();
      journal_lines = carried.empty() ? 0 : 1;
      next_journal = true;
    }
    auto started = std::make_unique<Snapshot>();
    started->lines = journal_lines;
    std::error_code ec;
    const std::uintmax_t log_size = fs::file_size(folder / kAuditFile, ec);
    started->log_size = ec ? audit_size : log_size;
    started->unflushed_taken = unflushed.size();
    Snapshot* const taken = started.get();
    const std::size_t receipts = saved.receipts.size();
    try {
      started->thread = std::thread([this, taken, receipts] {
        const bool flushed = flush_file(folder / kAuditFile).ok();
        auto staged =
            stage_store(folder / kStoreFile, saved, receipts, &saved_mutex, &taken->cancel);
        std::lock_guard lock(mutex);
        taken->staged = std::move(staged);
        taken->log_flushed = flushed;
        taken->ready = true;
        wanted.notify_one();
      });
    } catch (const std::system_error&) {
      snapshot_at = journal->size() + limit();
      return;
    }
    snapshot = std::move(started);
  }

  void cancel_snapshot() {
    if (!snapshot) return;
    snapshot->cancel = true;
    snapshot->thread.join();
    snapshot.reset();  // a staged file that is not committed is removed
  }

  // Puts a written snapshot in place, and the next journal in the old one's. A step that fails
  // leaves journals that follow what store.json then holds; the snapshot is tried again later.
  void finish_snapshot() {
    snapshot->thread.join();
    const std::unique_ptr<Snapshot> done = std::move(snapshot);
    if (done->log_flushed) {
      audit_size = done->log_size;
      unflushed.erase(0, done->unflushed_taken);
    }
    snapshot_at = journal->size() + limit();
    if (!done->staged->ok()) return;
    StagedStore& staged = done->staged->value();
    if (!journal->append(journal_snapshot_line(staged.sha256, done->lines)).ok()) {
      journal.reset();
      return;
    }
    if (!commit_staged(staged.file).ok()) return;  // either text is followed
    store_text_size = staged.size;
    store_sha256 = staged.sha256;
    if (!journal->move_to(folder / kJournalFile).ok()) {
      // Where the journal now is cannot be told: the next write starts anew.
      journal.reset();
      return;
    }
    next_journal = false;
    snapshot_at = 0;
  }

  // The new `saved`; the old one is freed outside the lock.
  void put_saved(Store store) {
    std::lock_guard lock(saved_mutex);
    std::swap(saved, store);
  }

  // Runs the writer; called and returns with `lock` held.
  void write(AppState& state, std::unique_lock<std::mutex>& lock) {
    writing = true;
    lock.unlock();

    std::uint64_t covered;
    std::optional<StoreChanges> changes;
    std::optional<Store> whole;
    std::string lines;  // the audit lines of the changes covered
    {
      std::lock_guard store_lock(state.store_mutex_);
      covered = state.changes_;
      lines.swap(audits);
      changes = take_store_changes(saved, state.store_);
      if (!changes || !journal || secrets_behind || removes_secrets(saved, *changes))
        whole = state.store_;
    }

    bool ok = true;
    if (whole) {
      ok = checkpoint(*whole, lines);
      if (ok) put_saved(std::move(*whole));
    } else if (!changes->empty() || !lines.empty()) {
      const std::string line = journal_line(*changes, lines);
      ok = journal->append(line).ok();
      if (ok) {
        {
          std::lock_guard saved_lock(saved_mutex);
          apply_changes(saved, *changes);
        }
        ++journal_lines;
        // A line the log cannot take yet stays carried, and is appended with the next write.
        append_to_log(lines);
      } else {
        journal.reset();
      }
    } else {
      append_to_log({});
    }
    // `snapshot` is the writer's; only its `ready` is set by the snapshot thread.
    if (ok && journal && snapshot) {
      bool ready;
      {
        std::lock_guard guard(mutex);
        ready = snapshot->ready;
      }
      if (ready) finish_snapshot();
    } else if (ok && journal && journal->size() > limit() && journal->size() >= snapshot_at) {
      begin_snapshot();
    }

    lock.lock();
    if (ok) {
      settled = covered;
    } else {
      // Back to what the disk holds, so that no answer reports a change that is not kept.
      std::lock_guard store_lock(state.store_mutex_);
      state.store_ = saved;
      undone.emplace_back(settled, state.changes_);
      undos_seen.store(undone.size(), std::memory_order_release);
      settled = state.changes_;
      // Undone changes write no audit line: those of the changes made since the take too.
      audits.clear();
    }
    writing = false;
    writes_ended.fetch_add(1);
    writes_ended.notify_all();
  }
};

namespace {

// What the store-lock holds of the request that runs on this thread have seen.
struct Holds {
  AppState* state = nullptr;
  bool read = false;     // a hold ended without a change
  bool changed = false;  // a hold made a change and waited for it
  std::uint64_t seen = 0;
  std::size_t undos = 0;
};
thread_local Holds* t_holds = nullptr;

// Attempts at an answer whose reads keep being undone, before it fails.
constexpr int kReadAttempts = 4;

}  // namespace

AppState::AppState() : durability_(std::make_unique<Durability>()) {}

// A server that stops leaves the whole store in store.json.
AppState::~AppState() {
  if (!durability_) return;
  Durability& d = *durability_;
  d.stop();
  if (d.journal_lines > 0 || d.next_journal || !d.journal || !d.unwritten.empty())
    (void)d.checkpoint(d.saved, {});
}

StoreLock::StoreLock(AppState& state) : state_(&state), lock_(state.store_mutex_) {}

void StoreLock::release() {
  if (!lock_.owns_lock()) return;
  if (t_holds && t_holds->state == state_ && !changing_) {
    if (!t_holds->read) t_holds->undos = state_->durability_->undone.size();
    t_holds->read = true;
    t_holds->seen = std::max(t_holds->seen, state_->changes_);
  }
  lock_.unlock();
}

PendingSave StoreLock::save_later(const AuditEvent& event) {
  (void)held_store();
  state_->durability_->audits += audit_line(event);
  return save_later();
}

PendingSave StoreLock::save_later(const std::vector<AuditEvent>& events) {
  (void)held_store();
  for (const AuditEvent& event : events) state_->durability_->audits += audit_line(event);
  return save_later();
}

PendingSave StoreLock::save_later() {
  const std::uint64_t change = ++state_->changes_;
  const std::size_t undos = state_->durability_->undone.size();
  changing_ = true;
  if (t_holds && t_holds->state == state_) t_holds->changed = true;
  release();
  state_->durability_->request(change);
  return PendingSave(*state_, change, undos);
}

bool StoreLock::save() { return save_later().wait(); }

bool StoreLock::save(const std::vector<AuditEvent>& events) { return save_later(events).wait(); }

bool PendingSave::wait() { return state_->durability_->wait(*state_, change_, undos_); }

SavedStore::SavedStore(AppState& state)
    : lock_(state.durability_->saved_mutex), store_(&state.durability_->saved) {}

Response answer_durably(AppState& state, const std::function<Response()>& handler) {
  for (int attempt = 1;; ++attempt) {
    Holds holds{&state};
    Holds* const outer = std::exchange(t_holds, &holds);
    struct Restore {
      Holds* outer;
      ~Restore() { t_holds = outer; }
    } restore{outer};
    Response answer = handler();
    // A change's own wait covers all that its hold saw.
    if (holds.changed || !holds.read) return answer;
    if (state.durability_->settle(state, holds.seen, holds.undos)) return answer;
    if (attempt == kReadAttempts) return save_failed();
  }
}

void testing::set_journal_limit(AppState& state, std::uint64_t bytes) {
  std::lock_guard lock(state.durability_->mutex);
  state.durability_->journal_limit = bytes;
  state.durability_->limit_fixed = true;
}

Result<SigningKey> SigningKey::from_seed(ByteView seed) {
  if (seed.size() != 32) return err("signing key: the seed must be 32 bytes");
  EVP_PKEY* raw = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32);
  if (raw == nullptr) return err("signing key: cannot derive the key pair");
  SigningKey key;
  key.key_ = std::shared_ptr<EVP_PKEY>(raw, Free{});
  std::uint8_t pub[32];
  std::size_t pub_len = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(raw, pub, &pub_len) != 1 || pub_len != 32)
    return err("signing key: cannot read the public key");
  key.public_key_b64_ = base64_encode(ByteView(pub, pub_len));
  return key;
}

Result<std::string> SigningKey::sign_b64(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || !key_) return err("signing: no key");
  std::uint8_t signature[64];
  std::size_t length = sizeof signature;
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature, &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return err("signing: the signature could not be made");
  return base64_encode(ByteView(signature, length));
}

Result<std::string> sign_b64(const AppState& state, std::string_view bytes) {
  return state.signing_key.sign_b64(bytes);
}

Result<Store, std::string> read_saved_store(const fs::path& folder) {
  LoadedStore loaded = load_store(folder);
  if (loaded.store_unreadable) return err(std::string("store.json cannot be read"));
  if (loaded.journal_unreadable) return err(std::string("store.journal cannot be read"));
  if (loaded.next_unreadable) return err(std::string("store.journal.next cannot be read"));
  if (loaded.whole_unreadable) return err(std::string("store.journal.whole cannot be read"));
  return std::move(loaded.store);
}

AuditEvent audit_record(std::string_view event, std::optional<std::string_view> document_id,
                        std::optional<std::string_view> device_id, std::string_view detail) {
  AuditEvent record;
  record.at = UtcTime::now();
  record.event = std::string(event);
  if (document_id) record.document_id = std::string(*document_id);
  if (device_id) record.device_id = std::string(*device_id);
  record.detail = std::string(detail);
  return record;
}

Result<void> append_audit(const fs::path& folder, std::string_view event,
                          std::optional<std::string_view> document_id,
                          std::optional<std::string_view> device_id, std::string_view detail) {
  return append_durably(folder / kAuditFile,
                        audit_line(audit_record(event, document_id, device_id, detail)), 0600);
}

Result<std::shared_ptr<AppState>, std::string> load_state(const fs::path& folder) {
  (void)create_private_dirs(folder, 0700);
  // One server per folder, for as long as it runs.
  auto folder_lock = FileLock::acquire(folder / kLockFile, 0600);
  if (!folder_lock.ok())
    return err(std::string(folder_lock.error().failure == FileLock::Failure::Held
                               ? msg::kFolderInUse
                               : msg::kFolderLock));
  remove_temporaries(folder);

  // The key is settled before the store is touched, so a refused start leaves the store alone.
  VX_TRY_ASSIGN(key, settle_signing_key(folder));

  auto state = std::make_shared<AppState>();
  state->folder = folder;
  state->folder_lock_ = std::move(folder_lock).value();
  state->signing_key = std::move(key);

  LoadedStore loaded = load_store(folder);
  if (loaded.store_unreadable) VX_TRY(move_aside(folder / kStoreFile));
  if (loaded.journal_unreadable) VX_TRY(move_aside(folder / kJournalFile));
  if (loaded.next_unreadable) VX_TRY(move_aside(folder / kNextJournalFile));
  if (loaded.whole_unreadable) VX_TRY(move_aside(folder / kWholeJournalFile));
  state->store_ = std::move(loaded.store);
  auto& durability = *state->durability_;
  durability.folder = folder;
  // Lines the log could not take go on in the new journal, which looks for them from where
  // the old one did.
  durability.unwritten = restore_audit_lines(folder, loaded.audit, loaded.audit_size);
  durability.audit_size = loaded.audit_size;

  reset_documents(state->store_);
  // A failure is left to the first change, which then writes the whole store; until then the
  // store in memory stands for what a failed write goes back to.
  (void)durability.checkpoint(state->store_, {});
  durability.saved = state->store_;
  // The text and the parsed tree of store.json are gone: their pages go back to the system.
  ::malloc_trim(0);
  // The first write then looks only at the records changed after start-up.
  forget_store_changes(state->store_);

  try {
    state->durability_->start(*state);
  } catch (const std::system_error&) {
    // Handlers then write their changes themselves.
  }

  std::optional<std::string> config_text;
  if (auto text = read_file(folder / kConfigFile); text.ok()) config_text = std::move(*text);
  state->config = server_config_or_defaults(config_text);
  return state;
}

}  // namespace vantrope::policy
