// The server state: start-up from the folder, the store lock with durable saves, the audit
// log and the signing key.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <set>
#include <system_error>

#include "vantrope/policy-server/audit.hpp"
#include "vantrope/policy-server/server.hpp"
#include "vantrope/policy-server/store_text.hpp"
#include "vantrope/seal-core/crypto.hpp"
#include "vantrope/support/files.hpp"

namespace vantrope::policy {
namespace fs = std::filesystem;

namespace {

// Writes of store.json that may be in flight at once.
constexpr int kWriters = 2;

bool exists_as_entry(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// Temporary files left by a write that a crash interrupted. Recent ones are left alone: they
// may belong to a write of another server still running on the folder.
void remove_stale_temporaries(const fs::path& folder) {
  const auto cutoff = fs::file_time_type::clock::now() - std::chrono::minutes(1);
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (std::string_view file : {kStoreFile, kSigningKeyFile}) {
      const std::string prefix = std::string(file) + ".tmp-";
      std::error_code time_ec;
      if (name.compare(0, prefix.size(), prefix) == 0 &&
          fs::last_write_time(it->path(), time_ec) < cutoff && !time_ec)
        fs::remove(it->path(), time_ec);
    }
  }
}

// Keeps a store file that did not read under a name of its own, so that nothing is lost when
// the empty store is written in its place.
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
  bool unreadable = false;  // the file exists but could not be read or is not a store
};

LoadedStore load_store(const fs::path& path) {
  if (!exists_as_entry(path)) return {};
  auto text = read_file(path);
  if (text.ok()) {
    auto store = read_store(*text);
    if (store.ok()) return {std::move(store).value(), false};
  }
  return {Store{}, true};
}

void reset_documents(Store& store) {
  for (auto& [id, doc] : store.documents) {
    doc.policy.ai_allowed = false;
    doc.policy.post_ai_state = std::string(doc_state::kLocked);
    if (doc.state == doc_state::kSealed || doc.state == doc_state::kOpenAi ||
        doc.state == doc_state::kConsumed || doc.state == doc_state::kOpenHuman)
      doc.state = std::string(doc_state::kLocked);
  }
}

}  // namespace

// Group commit with writes in flight side by side. A handler that changed the store waits
// until a text that holds its change is store.json. A writer takes the text of the store,
// writes it to a temporary file and flushes it, then renames it over store.json; up to kWriters
// writers do the first part at once, and they rename in the order of their copies, so
// store.json only ever moves forward. Concurrent changes share one write.
struct AppState::Durability {
  std::mutex mutex;
  std::condition_variable progressed;
  int writers = 0;
  std::uint64_t copied = 0;                // the changes counted in the newest copy
  std::uint64_t settled = 0;               // every change up to this count is on disk or was undone
  std::uint64_t tickets = 0;               // copies taken
  std::uint64_t placed = 0;                // copies whose turn to be put in place is over
  std::set<std::uint64_t> staged_tickets;  // copies written and flushed, not yet in place
  // Changes (after, up_to] that could not be written and were undone.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> undone;
  std::string on_disk;        // the text that store.json holds
  StoreTextCache store_text;  // used by one writer at a time, under `mutex`

  bool was_undone(std::uint64_t change) const {
    for (const auto& [after, up_to] : undone)
      if (change > after && change <= up_to) return true;
    return false;
  }

  bool wait(AppState& state, std::uint64_t change) {
    std::unique_lock lock(mutex);
    for (;;) {
      if (was_undone(change)) return false;
      if (settled >= change) return true;
      if (copied < change && writers < kWriters) {
        write(state, lock);
        continue;
      }
      progressed.wait(lock);
    }
  }

  // Runs one writer; called and returns with `lock` held.
  void write(AppState& state, std::unique_lock<std::mutex>& lock) {
    ++writers;
    const std::uint64_t ticket = ++tickets;
    std::string text;
    std::uint64_t covered;
    {
      std::lock_guard store_lock(state.store_mutex_);
      text = store_text.build(state.store_);
      covered = state.changes_;
    }
    copied = covered;
    lock.unlock();

    auto staged = stage_file(state.folder / kStoreFile, text, 0600);

    lock.lock();
    if (staged.ok()) staged_tickets.insert(ticket);
    progressed.wait(lock, [&] { return placed == ticket - 1; });
    staged_tickets.erase(ticket);
    if (covered <= settled) {
      // An earlier copy held as much, or the changes in this one were undone meanwhile.
      if (staged.ok()) discard_staged(*staged);
    } else if (staged.ok() && staged_tickets.upper_bound(ticket) != staged_tickets.end()) {
      // A later copy is ready and holds all of this one: one rename serves both.
      discard_staged(*staged);
    } else {
      bool ok = staged.ok();
      if (ok) {
        // Still this copy's turn: the next one waits for `placed`.
        lock.unlock();
        ok = commit_staged(*staged).ok();
        lock.lock();
      }
      if (ok) {
        on_disk = std::move(text);
        settled = covered;
      } else {
        // Back to what the file holds, so that no answer reports a change that is not kept.
        std::lock_guard store_lock(state.store_mutex_);
        auto kept = read_store(on_disk);
        if (kept.ok()) state.store_ = std::move(kept).value();
        undone.emplace_back(settled, state.changes_);
        settled = state.changes_;
      }
    }
    placed = ticket;
    --writers;
    progressed.notify_all();
  }
};

AppState::AppState() : durability_(std::make_unique<Durability>()) {}
AppState::~AppState() = default;

StoreLock::StoreLock(AppState& state) : state_(&state), lock_(state.store_mutex_) {}

void StoreLock::release() {
  if (lock_.owns_lock()) lock_.unlock();
}

PendingSave StoreLock::save_later() {
  const std::uint64_t change = ++state_->changes_;
  release();
  return PendingSave(*state_, change);
}

bool StoreLock::save() { return save_later().wait(); }

bool PendingSave::wait() { return state_->durability_->wait(*state_, change_); }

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

Result<void> save_store(const fs::path& folder, const Store& store) {
  return write_file_atomic(folder / kStoreFile, store_to_pretty_json(store), 0600);
}

void append_audit(const fs::path& folder, std::string_view event,
                  std::optional<std::string_view> document_id,
                  std::optional<std::string_view> device_id, std::string_view detail) {
  AuditEvent record;
  record.at = UtcTime::now();
  record.event = std::string(event);
  if (document_id) record.document_id = std::string(*document_id);
  if (device_id) record.device_id = std::string(*device_id);
  record.detail = std::string(detail);
  const std::string line = audit_line(record);

  const fs::path path = folder / kAuditFile;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

Result<std::shared_ptr<AppState>, std::string> load_state(const fs::path& folder) {
  (void)create_private_dirs(folder, 0700);
  remove_stale_temporaries(folder);

  // The key is settled before the store is touched, so a refused start leaves the store alone.
  VX_TRY_ASSIGN(key, settle_signing_key(folder));

  auto state = std::make_shared<AppState>();
  state->folder = folder;
  state->signing_key = std::move(key);

  const fs::path store_path = folder / kStoreFile;
  LoadedStore loaded = load_store(store_path);
  if (loaded.unreadable) VX_TRY(move_aside(store_path));
  state->store_ = std::move(loaded.store);

  reset_documents(state->store_);
  state->durability_->on_disk = state->durability_->store_text.build(state->store_);
  (void)write_file_atomic(store_path, state->durability_->on_disk, 0600);

  std::optional<std::string> config_text;
  if (auto text = read_file(folder / kConfigFile); text.ok()) config_text = std::move(*text);
  state->config = server_config_or_defaults(config_text);
  return state;
}

}  // namespace vantrope::policy
