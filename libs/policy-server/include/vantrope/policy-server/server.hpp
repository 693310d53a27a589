// The embedded policy server's shared state and what every route handler works with: the
// request and answer types, the store lock, persistence, the audit log and signing.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/fields.hpp>

#include "vantrope/policy-server/audit.hpp"
#include "vantrope/policy-server/body_reader.hpp"
#include "vantrope/policy-server/messages.hpp"
#include "vantrope/policy-server/store.hpp"
#include "vantrope/support/bytes.hpp"
#include "vantrope/support/files.hpp"
#include "vantrope/support/result.hpp"

namespace vantrope::policy {

inline constexpr std::uint16_t kDefaultPort = 48717;
inline constexpr std::string_view kJsonContentType = "application/json";

// File names inside the server's folder.
inline constexpr std::string_view kSigningKeyFile = "server_signing.key";
inline constexpr std::string_view kStoreFile = "store.json";
inline constexpr std::string_view kJournalFile = "store.journal";
// The journal that takes the changes while a new store.json is being written; it becomes
// store.journal once that is in place.
inline constexpr std::string_view kNextJournalFile = "store.journal.next";
// The journal that follows a store.json written whole, made before that text is put in place:
// it carries the audit lines of the write's changes across the rename.
inline constexpr std::string_view kWholeJournalFile = "store.journal.whole";
inline constexpr std::string_view kConfigFile = "config.json";
inline constexpr std::string_view kAuditFile = "audit.jsonl";
// Locked for as long as a server runs on the folder.
inline constexpr std::string_view kLockFile = "server.lock";

// A request as the handlers see it, after the middleware, routing and the path parameter.
struct Request {
  std::string method;                // as written on the request line ("GET", "HEAD", "POST")
  std::string path;                  // the raw path of the target, without the query
  std::optional<std::string> query;  // the raw text after "?", when the target has one
  std::string id;                    // the percent-decoded path parameter, for ":id" routes
  boost::beast::http::fields headers;
  std::string body;  // received only for routes that read a body
  // The device whose request signature the middleware has checked, on a server whose requests
  // carry no device secret (the cloud server); the embedded server leaves it empty.
  std::optional<std::string> proven_device;
};

// The usable value of a header: its first occurrence, only when every byte is visible ASCII
// or a tab; nothing otherwise.
std::optional<std::string_view> header_value(const Request& request, std::string_view name);

// An answer before it is put on the wire.
struct Response {
  unsigned status = 200;
  std::string content_type;  // empty: no body and no Content-Type
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. Allow
};

// {"error": message} with the given status.
Response api_error(unsigned status, std::string_view message);
// A handler's JSON answer: compact, keys in ascending byte order.
Response json_answer(const Json& value, unsigned status = 200);
// {"ok": true, "state": state}.
Response state_answer(std::string_view state);
// The plain-text answer of a body, query or path parameter that cannot be read.
Response rejection_answer(const Rejection& rejection);
// The 500 answer of a change that could not be written to store.json.
Response save_failed();

// The server's Ed25519 key pair (RFC 8032), derived from a 32-byte seed.
class SigningKey {
 public:
  static Result<SigningKey> from_seed(ByteView seed);
  // Standard base64 of the 64-byte signature over `message` (pure Ed25519).
  Result<std::string> sign_b64(std::string_view message) const;
  // Standard base64 of the 32-byte public key: 44 characters.
  const std::string& public_key_b64() const { return public_key_b64_; }

 private:
  struct Free {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  std::shared_ptr<EVP_PKEY> key_;
  std::string public_key_b64_;
};

class AccessRules;
class AuditIndex;
struct AppState;
namespace testing {
// The journal's size past which its lines go into a new store.json, written beside it, in place
// of the larger of 4 MiB and the size of store.json: for tests and benchmarks that need one soon.
void set_journal_limit(AppState& state, std::uint64_t bytes);
// The audit lines waiting on the log, in bytes, past which it is flushed in the background, in
// place of 64 KiB: for tests that need its flushes often.
void set_log_flush_size(AppState& state, std::uint64_t bytes);
}  // namespace testing
class StoreLock;
class PendingSave;
class SavedStore;

// The one server state shared by every request. Held by a shared owner for as long as the
// server runs; never copied or replaced.
struct AppState {
  AppState();
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  std::filesystem::path folder;
  ServerConfig config;  // set at start-up, read without a lock afterwards
  SigningKey signing_key;
  // The rules of a server that serves several workspaces (access.hpp); none for the embedded
  // server. Set before serving, read without a lock afterwards.
  std::shared_ptr<AccessRules> access;
  // The index of audit.jsonl's lines that the audit answers of such rules read through
  // (index_audit_log); none: the log is read back from its end. Set before serving.
  std::shared_ptr<AuditIndex> audit_index;

 private:
  friend class StoreLock;
  friend class PendingSave;
  friend class SavedStore;
  friend void testing::set_journal_limit(AppState& state, std::uint64_t bytes);
  friend void testing::set_log_flush_size(AppState& state, std::uint64_t bytes);
  friend Response answer_durably(AppState& state, const std::function<Response()>& handler);
  friend Result<std::shared_ptr<AppState>, std::string> load_state(
      const std::filesystem::path& folder);
  struct Durability;

  FileLock folder_lock_;
  std::mutex store_mutex_;
  Store store_;
  std::uint64_t changes_ = 0;  // counts the changes made under the lock
  std::unique_ptr<Durability> durability_;
};

// Exclusive use of the store, for a handler that may change it. The lock is the server's
// only lock for changes; hold it briefly and never while waiting on the network or on another
// request. A handler that only reads takes SavedStore instead.
//
// A handler that changes records calls save() once it has changed them: the lock is
// released and save() returns once the change is on disk (in store.journal, or in store.json
// when the whole store is written). When it could not be written, every change not yet on disk is
// undone in memory and save() returns false; the handler then answers save_failed() and writes no
// audit line.
//
// The store behind this lock may hold changes of other requests that are not on disk yet. A hold
// that ends without a change (a refusal) makes the request's answer wait until what it saw is on
// disk, and the request run again when some of it was undone (answer_durably).
class StoreLock {
 public:
  explicit StoreLock(AppState& state);
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  // The store, only while this lock holds it: a use after save(), save_later() or release()
  // could meet another request's change half made, so it ends the process at once.
  Store& operator*() { return held_store(); }
  Store* operator->() { return &held_store(); }

  [[nodiscard]] bool save();
  // save(), with the change's audit lines (see save_later).
  [[nodiscard]] bool save(const std::vector<AuditEvent>& events);
  // save() in two steps, for a handler with work to do that needs no lock (signing, say):
  // the change is marked and the lock released now; wait() then returns what save() would.
  [[nodiscard]] PendingSave save_later();
  // save_later(), with the change's audit lines, in order: written to disk with the change, in
  // the same journal line, and appended to audit.jsonl before wait() returns. No line when the
  // change is undone; a line that audit.jsonl cannot take yet stays carried by the journals
  // until it can, so every kept change has its lines there once. Build the events before the
  // save: the store cannot be read after it.
  [[nodiscard]] PendingSave save_later(const AuditEvent& event);
  [[nodiscard]] PendingSave save_later(const std::vector<AuditEvent>& events);
  // Ends the hold early; a lock that is destroyed is released as well.
  void release();
  ~StoreLock() { release(); }

 private:
  Store& held_store() {
    if (!lock_.owns_lock()) used_after_release();
    return state_->store_;
  }
  [[noreturn]] static void used_after_release() {
    std::fputs("StoreLock: the store was used after its lock was released\n", stderr);
    std::abort();
  }

  AppState* state_;
  std::unique_lock<std::mutex> lock_;
  bool changing_ = false;
};

// The store as the disk holds it, for a handler that only reads: it shows every change that
// has been answered and none that is still being written or may yet be undone. Hold it
// briefly; it never waits for a write.
class SavedStore {
 public:
  explicit SavedStore(AppState& state);
  SavedStore(const SavedStore&) = delete;
  SavedStore& operator=(const SavedStore&) = delete;

  const Store& operator*() const { return *store_; }
  const Store* operator->() const { return store_; }

 private:
  std::unique_lock<std::mutex> lock_;
  const Store* store_;
};

// Runs a request's handler so that its answer shows no change that is not on disk: when the
// handler held the store lock without changing anything, the answer waits until what it saw
// is on disk, and the handler runs again (a few times at most, then save_failed()) when some
// of that was undone. The router runs every handler through it.
Response answer_durably(AppState& state, const std::function<Response()>& handler);

class PendingSave {
 public:
  [[nodiscard]] bool wait();

 private:
  friend class StoreLock;
  PendingSave(AppState& state, std::uint64_t change, std::size_t undos)
      : state_(&state), change_(change), undos_(undos) {}
  AppState* state_;
  std::uint64_t change_;
  std::size_t undos_;  // the undone ranges when the change was made
};

// Settles the signing key, loads and resets the store, rewrites store.json and reads
// config.json. Fails with the text of the start-up failure.
Result<std::shared_ptr<AppState>, std::string> load_state(const std::filesystem::path& folder);

// The store that the folder holds on disk: store.json and the journal that follows it, before
// the start-up reset. Fails when either file exists but cannot be read.
Result<Store, std::string> read_saved_store(const std::filesystem::path& folder);

// An audit record of `event`, stamped now.
AuditEvent audit_record(std::string_view event, std::optional<std::string_view> document_id,
                        std::optional<std::string_view> device_id, std::string_view detail);

// Appends one line to folder/audit.jsonl and flushes it. A failure leaves the file as it was
// and loses that line alone. Only for a line of a request that changes no record (a search):
// a change's lines go with its save (StoreLock::save_later), which keeps them until written.
Result<void> append_audit(const std::filesystem::path& folder, std::string_view event,
                          std::optional<std::string_view> document_id,
                          std::optional<std::string_view> device_id, std::string_view detail);

// Ed25519 signature of `bytes` under the server's key, as standard base64 (88 characters).
Result<std::string> sign_b64(const AppState& state, std::string_view bytes);

}  // namespace vantrope::policy
