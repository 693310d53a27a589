// The server state: start-up from the folder, the store lock with durable saves, the audit
// log and the signing key.
#include <malloc.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>

#include "store_files.hpp"
#include "store_text.hpp"
#include "vantrope/policy-server/audit.hpp"
#include "vantrope/policy-server/server.hpp"
#include "vantrope/policy-server/store_journal.hpp"
#include "vantrope/seal-core/crypto.hpp"
#include "vantrope/support/files.hpp"

namespace vantrope::policy {
namespace fs = std::filesystem;

namespace {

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
  CarriedLines audit;             // the audit lines that the journals carry
  std::uint64_t audit_size = 0;   // where in audit.jsonl they come, if they are there
  std::uint64_t numbers_end = 0;  // above every audit line's number that a journal gives
  std::size_t changes = 0;        // change lines the journals applied
  // When the store is what store.json holds, and no journal changed it: the text's digest.
  std::optional<std::string> text_sha256;
  std::uint64_t text_size = 0;
};

// Applies the journal at `path`; whether it could not be read or is damaged.
bool replay_file(const fs::path& path, std::string_view store_text, LoadedStore& loaded) {
  if (!exists_as_entry(path)) return false;
  auto journal_text = read_file(path);
  if (!journal_text.ok()) return true;
  JournalReplay replay = replay_journal(loaded.store, store_text, *journal_text);
  loaded.changes += replay.lines;
  loaded.numbers_end = std::max(loaded.numbers_end, replay.numbers_end);
  if (!replay.audit.empty()) {
    loaded.audit_size = loaded.audit.text.empty() ? replay.audit_size
                                                  : std::min(loaded.audit_size, replay.audit_size);
    loaded.audit.text += replay.audit;
    loaded.audit.numbers.insert(loaded.audit.numbers.end(), replay.audit_numbers.begin(),
                                replay.audit_numbers.end());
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
  if (exists_as_entry(store_path) && loaded.changes == 0 && !loaded.journal_unreadable &&
      !loaded.next_unreadable && !loaded.whole_unreadable) {
    loaded.text_sha256 = core::sha256_hex(std::string_view(store_text));
    loaded.text_size = store_text.size();
  }
  return loaded;
}

// Whether it changed a document.
bool reset_documents(Store& store) {
  bool changed = false;
  for (auto&& [id, doc] : store.documents) {
    const bool open = doc.state == doc_state::kSealed || doc.state == doc_state::kOpenAi ||
                      doc.state == doc_state::kConsumed || doc.state == doc_state::kOpenHuman;
    if (!doc.policy.ai_allowed && doc.policy.post_ai_state == doc_state::kLocked && !open) continue;
    doc.policy.ai_allowed = false;
    doc.policy.post_ai_state = std::string(doc_state::kLocked);
    if (open) doc.state = std::string(doc_state::kLocked);
    changed = true;
  }
  return changed;
}

}  // namespace

// Group commit on the store's files (store_files.hpp). A handler that changed the store waits
// until its change is on disk. One write at a time covers every change made so far, so changes
// made during a write share the next one. A handler that finds nobody writing writes itself;
// under load a writer thread writes again and again while changes keep coming, so that no
// handler waits for another to wake up and write.
//
// A change may come with its audit lines (save_later with an event): the write that covers
// the change carries them with it, and they reach audit.jsonl before the handler answers.
//
// Changes are made in the store behind the store lock before they are on disk. No answer may
// show one of them before then: reading handlers read the store as the files hold it, and a
// handler that held the store lock without changing anything waits until what it saw is on
// disk (settle), and runs again when some of it was undone.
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
  // Set when a write ended and only one of its waiters was woken: that one wakes the others.
  // Waking every waiter takes a while (each a thread switch), and the writer's next write
  // would wait for it.
  std::atomic<bool> others_to_wake{false};

  // The audit lines of changes not yet taken by a write, in the order of their changes.
  // Under the store lock, where the changes are made and taken.
  std::string audits;

  // Used by the writer while `writing` is set, and by start-up and shutdown.
  StoreFiles files{[this] {
    std::lock_guard lock(mutex);
    wanted.notify_one();
  }};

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
      if (others_to_wake.exchange(false)) writes_ended.notify_all();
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
          return stopping || (!writing && (requested > settled || files.snapshot_ready()));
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
    files.stop();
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
      changes = take_store_changes(files.saved(), state.store_);
      if (!changes || files.needs_whole(*changes)) whole = state.store_;
    }
    const bool ok =
        whole ? files.write_whole(std::move(*whole), lines) : files.write_changes(*changes, lines);

    lock.lock();
    if (ok) {
      settled = covered;
    } else {
      // Back to what the disk holds, so that no answer reports a change that is not kept.
      std::lock_guard store_lock(state.store_mutex_);
      state.store_ = files.saved();
      undone.emplace_back(settled, state.changes_);
      undos_seen.store(undone.size(), std::memory_order_release);
      settled = state.changes_;
      // Undone changes write no audit line: those of the changes made since the take too.
      audits.clear();
    }
    writing = false;
    writes_ended.fetch_add(1);
    others_to_wake.store(true);
    writes_ended.notify_one();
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
  d.files.leave_whole();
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
    : lock_(state.durability_->files.lock_saved()), store_(&state.durability_->files.saved()) {}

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
  state.durability_->files.set_journal_limit(bytes);
}

void testing::set_log_flush_size(AppState& state, std::uint64_t bytes) {
  state.durability_->files.set_log_flush_size(bytes);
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
  // Lines the log could not take go on in the new journal, which looks for them from where
  // the old one did.
  durability.files.open(folder, restore_audit_lines(folder, loaded.audit, loaded.audit_size),
                        loaded.audit_size, loaded.numbers_end);

  // A failure is left to the first change, which then writes the whole store; until then the
  // store in memory stands for what a failed write goes back to. A store that store.json
  // holds as it is needs only a new journal after it.
  if (!reset_documents(state->store_) && loaded.text_sha256)
    durability.files.follow_store_text(*loaded.text_sha256, loaded.text_size);
  else
    (void)durability.files.checkpoint(state->store_);
  durability.files.set_saved(state->store_);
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
