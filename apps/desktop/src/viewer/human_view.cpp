/*
 * Opens a sealed document as a read-only native copy and takes that copy away again. Opening runs
 * through policy, local integrity, lease, server session, key, decryption and copy, in that order,
 * and stops at the first failure; once the server session is open, a later failure also closes it.
 * The session id ties the parts together: it names the server session, the view folder and the
 * entry in the broker state's list of native views. Closing by the page, at the lease's end or at
 * exit sends the close request and then tries the clean-up, which can be repeated until the entry
 * is gone.
 */
#include "viewer/human_view.hpp"

#include <sys/stat.h>

#include <system_error>

#include "broker/startup.hpp"
#include "integrity/local_integrity.hpp"
#include "keys/device_key_share.hpp"
#include "platform/open_files.hpp"
#include "policy_client/lease_permit.hpp"
#include "policy_client/policy_requests.hpp"
#include "registry/local_registry.hpp"
#include "vantrope/seal-core/crypto.hpp"
#include "vantrope/seal-core/document_id.hpp"
#include "vantrope/seal-core/vault.hpp"
#include "vantrope/support/time.hpp"
#include "viewer/sealed_segments.hpp"

namespace vantrope::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A missing key, a value that is not a string and an object that is none all give the empty
// string, so callers cannot tell them apart.
std::string text_member(const json& object, const char* key) {
  if (object.is_object())
    if (const auto it = object.find(key); it != object.end() && it->is_string())
      return it->get<std::string>();
  return {};
}

// The id goes into the path unescaped, so one that comes from outside must pass is_session_id
// first.
std::string session_path(std::string_view session_id, std::string_view action) {
  return "/v1/sessions/" + std::string(session_id) + "/" + std::string(action);
}

// Only a JSON true allows the copy: the string "true", the number 1 or a missing member refuses
// it.
bool native_edit_allowed(const json& document) {
  if (!document.is_object()) return false;
  const auto policy = document.find("policy");
  if (policy == document.end() || !policy->is_object()) return false;
  const auto allowed = policy->find("native_edit_allowed");
  return allowed != policy->end() && allowed->is_boolean() && allowed->get<bool>();
}

// Sent when the session opens, before the copy exists. The claims are made good later: opening the
// copy fails if it cannot be made read-only or if its clipboard guard does not report ready.
json endpoint_controls(const LocalDoc& entry) {
  return {{"clipboard_guard", true},
          {"identity_watermark", true},
          {"native_format", native_format(entry.file_name)},
          {"read_only_temp", true}};
}

json whole_document_blocks() {
  return json::array(
      {{{"segments", json::array({{{"sealed", false}, {"text", kWholeDocumentOpened}}})},
        {"type", kParagraphBlock}}});
}

// Clears the key over its whole capacity before it is released, on every way out.
struct KeyGuard {
  core::SecureBytes& key;
  ~KeyGuard() {
    // Growing to the capacity does not reallocate, so the clear below also reaches bytes beyond
    // the current size.
    key.resize(key.capacity());
    core::secure_clear(key.data(), key.size());
  }
};

}  // namespace

bool is_session_id(std::string_view id) {
  constexpr std::string_view prefix = "sess_";
  // The prefix has 5 characters, so an id has exactly 21. With only lower-case hexadecimal digits
  // after it, no slash or dot can get into a request path.
  if (id.size() != prefix.size() + 16 || !id.starts_with(prefix)) return false;
  for (const char c : id.substr(prefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// An empty list means that nothing was found wrong; an error means that the check itself could not
// be made.
Result<std::vector<std::string>> HumanViewer::verify_local_document(const LocalDoc& entry) const {
  VX_TRY_ASSIGN(state, slot_.get());
  return verify_sealed_document(entry,
                                ByteView(state->org_secret.data(), state->org_secret.size()));
}

// Steps 1 to 7 return directly on failure, as no session is open yet. From step 9 on, a new way
// out must call close_empty() first.
Result<json> HumanViewer::open_human_view(std::string_view document_id) const {
  // 1. The registry entry.
  VX_TRY_ASSIGN(state, slot_.get());
  const auto entry = take_local_doc(load_registry(state->data_dir), document_id);
  if (!entry) return err(std::string(kNotInRegistry));
  // The id names request paths below.
  VX_TRY(core::check_document_id(entry->document_id));
  const std::string doc_path = "/v1/documents/" + entry->document_id;

  // 2, 3. The policy must allow a native copy.
  VX_TRY_ASSIGN(document, policy_get(*state, doc_path));
  if (!native_edit_allowed(document)) return err(std::string(kNativeEditRefused));

  // 4. The local copy against its sidecar.
  VX_TRY_ASSIGN(issues, verify_local_document(*entry));
  // The result of the report is dropped, so the caller is told of the tampering even when the
  // server cannot be reached.
  if (!issues.empty()) {
    (void)report_tamper(*state, entry->document_id, issues);
    return err(std::string(kTamperedPrefix) + join_issues(issues));
  }

  // 5. The sealed part, its sidecar and its sealed text.
  VX_TRY_ASSIGN(contents, open_local_document(*entry));
  const core::VaultFile& vault = contents.vault;

  // 6, 7. The lease and its permit.
  VX_TRY_ASSIGN(lease_answer,
                policy_post(*state, doc_path + "/leases", {{"purpose", kHumanViewPurpose}}));
  VX_TRY_ASSIGN(lease,
                verify_lease_permit(lease_answer, entry->document_id, kHumanViewPurpose,
                                    state->server_pubkey_b64, state->device_id, UtcTime::now()));
  const std::string lease_id = text_member(lease, "lease_id");
  // Stays null when the lease names no end; the page then gets null, and step 13 schedules
  // nothing.
  json expires_at = nullptr;
  if (lease.is_object())
    if (const auto it = lease.find("expires_at"); it != lease.end()) expires_at = *it;

  // 8. The server session.
  const std::string session_id = core::random_id(kSessionIdPrefix);
  VX_TRY(policy_post(*state, session_path(session_id, "open"),
                     {{"endpoint_controls", endpoint_controls(*entry)},
                      {"lease_id", lease_id},
                      {"purpose", kHumanViewPurpose}}));
  // The answer is ignored so that the failure that led here is the one returned.
  const auto close_empty = [&] {
    (void)policy_post(*state, session_path(session_id, "close"), json::object());
  };
  // For values that do not decrypt although the key was recovered; a failed key recovery is not
  // reported as tampering.
  const auto report = [&](const std::string& detail) {
    (void)policy_post(*state, doc_path + "/report-tamper", tamper_report_body(detail));
  };

  // 9. The document key. From here every failure closes the server session, as the secure
  // view's do: an open session refuses every further lease for the document.
  auto recovered = DeviceKeyShares(credentials_, slot_)
                       .recover_document_key(entry->document_id, lease_id,
                                             text_member(lease_answer, "wrapped_k_policy_b64"),
                                             vault.package_key_share_b64);
  if (!recovered.ok()) {
    close_empty();
    return err(recovered.error());
  }
  core::SecureBytes& key = *recovered;
  // Declared after `recovered`, so it is destroyed first and clears the key while the key still
  // exists.
  KeyGuard key_guard{key};
  const ByteView key_bytes(key.data(), key.size());

  // 10. The sealed values, in sidecar order.
  std::vector<RestoredValue> restored;
  // The same values in two forms: by token for composing the blocks, and in sidecar order in
  // `restored` for building the copy.
  AtomFacts facts;
  for (const core::VaultAtom& atom : vault.atoms) {
    auto value =
        core::decrypt_atom(key_bytes, vault.document_id, vault.sealed_document_digest, atom);
    if (!value.ok()) {
      const std::string reason = value.error().display();
      close_empty();
      report(std::string(kAtomRestoreDetail) + atom.token + "]: " + reason);
      return err(std::string(kAtomRestoreTampered) + atom.token + "]: " + reason);
    }
    std::string text(value->begin(), value->end());
    // Takes a copy of `text`; the next line moves it away, so the two must not change places.
    facts[atom.token] = {atom.atom_type, atom.risk, text};
    restored.push_back({atom.token, std::move(text)});
  }

  // 11. The source of a whole-document seal, or the blocks of the sealed text.
  std::optional<core::SecureBytes> source;
  json blocks;
  if (vault.encrypted_original) {
    auto original = core::decrypt_document(key_bytes, vault.document_id,
                                           vault.sealed_document_digest, *vault.encrypted_original);
    if (!original.ok()) {
      const std::string reason = original.error().display();
      close_empty();
      report(std::string(kRestoreFailedDetail) + reason);
      return err(std::string(kOriginalRestoreTampered) + reason);
    }
    source = std::move(original).value();
    blocks = whole_document_blocks();
  } else {
    blocks = compose_segments(contents.sealed_text, facts);
  }

  // 12. The read-only copy; a failure closes the session and cleans up what was listed.
  auto copy =
      open_native_readonly(slot_, options_.programs, *entry, as_bytes(contents.sealed_bytes),
                           contents.sealed_text, restored, source ? &*source : nullptr, session_id);
  // A failure before the copy was listed has already removed its folder, so the check finds no
  // entry and returns true. If only the application failed to start, the copy is listed, and it is
  // watched when the first attempt cannot remove it.
  if (!copy.ok()) {
    close_empty();
    if (!view_session_finished(session_id)) watch_human_view(session_id);
    return err(copy.error());
  }

  // 13. The lease's end.
  if (expires_at.is_string())
    if (const auto end = parse_rfc3339(expires_at.get<std::string>()); end.ok()) {
      const UtcTime now = UtcTime::now();
      // Stays zero for a lease that has already ended, so its closing is due at once. Otherwise
      // the nanosecond part may be negative: from 7.9 s to 10.2 s gives 3 s minus 0.7 s, which is
      // 2.3 s. The casts to a signed type allow that.
      std::chrono::nanoseconds delay{0};
      if (*end > now)
        delay = std::chrono::seconds(end->seconds - now.seconds) +
                std::chrono::nanoseconds(static_cast<std::int64_t>(end->nanos) -
                                         static_cast<std::int64_t>(now.nanos));
      // Captures `this`, so the viewer must outlive its scheduled tasks. An earlier close does not
      // cancel this one: it then sends a second close request and finds no copy listed.
      tasks_.schedule(delay, [this, session_id] { close_human_view_at_lease_end(session_id); });
    }

  // 14. The answer.
  return json{{"atom_count", vault.atoms.size()},
              {"blocks", std::move(blocks)},
              {"expires_at", std::move(expires_at)},
              {"lease_id", lease_id},
              {"native_path", path_text(copy->path)},
              {"resolved", true},
              {"session_id", session_id},
              {"watermark", copy->identity_line}};
}

// The id comes from the page, so its form is checked before it becomes part of a path. A refused
// request still leads to the clean-up.
Result<json> HumanViewer::close_session(std::string_view session_id) const {
  VX_TRY_ASSIGN(state, slot_.get());
  if (!is_session_id(session_id)) return err(std::string(kBadSessionId));
  auto closed = policy_post(*state, session_path(session_id, "close"), json::object());
  if (!view_session_finished(session_id)) watch_human_view(session_id);
  return closed;
}

// May be called any number of times for the same view. False leaves the entry listed for a later
// attempt; true means that it is gone, or was never there.
bool HumanViewer::view_session_finished(std::string_view session_id) const {
  // 1, 2. The copy of this view, if it is still listed.
  const auto state = slot_.get();
  if (!state.ok()) return false;
  const auto copy = (*state)->native_views.find(std::string(session_id));
  if (!copy) return true;

  // 3. Nothing outside the view folder is touched, nor the view folder itself.
  const fs::path views = (*state)->data_dir / kViewSessionsFolder;
  const fs::path folder = copy->parent_path();
  // A copy directly in the view folder would have that folder as its parent, and removing it would
  // take the other views along; the second test stops that.
  if (!lies_inside(*copy, views) || !lies_inside(folder, views)) return false;

  // 4, 5. Writable again, and the guard told to end.
  std::error_code ignored;
  struct stat st {};
  // Adds the owner's write bit alone: a copy made read-only as 0400 becomes 0600.
  if (::stat(copy->c_str(), &st) == 0) (void)::chmod(copy->c_str(), st.st_mode | S_IWUSR);
  // Comes before the check for open files, so the guard is told to end even while the application
  // still shows the copy.
  fs::remove(folder / kGuardMarkerName, ignored);

  // 6. Removed only once no program holds a file of it open: Linux would let the folder go
  // while the application still shows the copy.
  if (folder_in_use(folder)) return false;
  std::error_code removed;
  // A folder that is already gone is no error here, so a repeated attempt can still strike the
  // entry.
  fs::remove_all(folder, removed);
  if (removed) return false;

  // 7.
  (void)(*state)->native_views.take(std::string(session_id));
  return true;
}

// Queues the first attempt with no delay instead of making it here. The id is copied, because the
// caller's view may end before the task runs.
void HumanViewer::watch_human_view(std::string_view session_id) const {
  tasks_.schedule(std::chrono::steady_clock::duration::zero(),
                  [this, id = std::string(session_id)] { attempt_cleanup(id, 1); });
}

void HumanViewer::attempt_cleanup(std::string session_id, int attempt) const {
  // The attempt is made before the count is compared, so the last one counts too. With the
  // defaults that is 540 attempts, the last about 539 × 10 s = 5390 s after the first, or some 90
  // minutes; after that the entry stays listed.
  if (view_session_finished(session_id) || attempt >= options_.max_attempts) return;
  tasks_.schedule(options_.retry_interval, [this, id = std::move(session_id), attempt] {
    attempt_cleanup(id, attempt + 1);
  });
}

// Runs as a scheduled task with nobody to take an error, so the server's answer is dropped and the
// clean-up follows regardless.
void HumanViewer::close_human_view_at_lease_end(std::string_view session_id) const {
  if (const auto state = slot_.get(); state.ok())
    (void)policy_post(**state, session_path(session_id, "close"), json::object());
  if (!view_session_finished(session_id)) watch_human_view(session_id);
}

// Does not call watch_human_view, since a queued retry would need the process to go on running.
void HumanViewer::close_at_exit(std::string_view session_id) const {
  if (const auto state = slot_.get(); state.ok())
    (void)policy_post(**state, session_path(session_id, "close"), json::object());
  (void)view_session_finished(session_id);
}

namespace {
const HumanViewer& process_human_viewer() {
  // Built on first use and shared by both commands below, so a view opened by one is closed on the
  // same task queue by the other.
  static const HumanViewer viewer(process_broker_slot(), credential_access());
  return viewer;
}
}  // namespace

Result<json> open_human_view(std::string_view document_id) {
  return process_human_viewer().open_human_view(document_id);
}

Result<json> close_session(std::string_view session_id) {
  return process_human_viewer().close_session(session_id);
}

}  // namespace vantrope::desktop
