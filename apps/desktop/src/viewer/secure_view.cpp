/*
 * Opens, searches and closes views of wholly sealed documents. Opening goes through registry
 * entry, local check, policy, lease, server session, key and decryption before the view is
 * registered, and each step relies on the ones before it. Closing takes the view out of the
 * registry and sends its counters to the server; counters that the server does not accept are kept
 * for a later report. ExpiryTasks runs the close at the lease's end on its own thread, so the page
 * and the timer can both try to close one view.
 */
#include "viewer/secure_view.hpp"

#include <algorithm>
#include <cmath>

#include "integrity/local_integrity.hpp"
#include "keys/device_key_share.hpp"
#include "policy_client/lease_permit.hpp"
#include "policy_client/policy_requests.hpp"
#include "registry/local_registry.hpp"
#include "vantrope/seal-core/crypto.hpp"
#include "vantrope/seal-core/document_id.hpp"
#include "vantrope/seal-core/vault.hpp"
#include "vantrope/support/utf8.hpp"
#include "viewer/active_sessions.hpp"
#include "viewer/identity_texts.hpp"

namespace vantrope::desktop {
namespace {

using nlohmann::json;

// A missing member, one of another type and a non-object all give an empty string. A lease without
// a readable "expires_at" therefore reaches strict_rfc3339 as empty text and gets the default
// duration.
std::string text_member(const json& object, const char* key) {
  if (object.is_object())
    if (const auto it = object.find(key); it != object.end() && it->is_string())
      return it->get<std::string>();
  return {};
}

// JSON has no NaN or infinity, so such a measure becomes null.
json float_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  return static_cast<double>(value);
}

std::string session_path(std::string_view session_id, std::string_view action) {
  return "/v1/sessions/" + std::string(session_id) + "/" + std::string(action);
}

json counters_body(const ViewCounters& c) {
  return {{"page_count", c.page_count}, {"pages_viewed", c.pages_viewed}, {"searches", c.searches}};
}

json endpoint_controls() {
  return {{"identity_watermark", true},
          {"plaintext_on_disk", false},
          {"save_copy_print_blocked", true},
          {"secure_viewer", true}};
}

// Clears the key over its whole capacity before it is released.
struct KeyGuard {
  core::SecureBytes& key;
  // Growing the size to the capacity lets the clear reach bytes left behind by an earlier, longer
  // content, and needs no new allocation.
  ~KeyGuard() {
    key.resize(key.capacity());
    core::secure_clear(key.data(), key.size());
  }
};

}  // namespace

std::optional<UtcTime> strict_rfc3339(std::string_view text) {
  // The general reader also takes a space between date and time, which is not this form.
  if (text.size() < 11 || (text[10] != 'T' && text[10] != 't')) return std::nullopt;
  const auto parsed = parse_rfc3339(text);
  if (!parsed.ok()) return std::nullopt;
  return *parsed;
}

// When the default cannot be added to the clock the result is now, which makes the closing task
// due at once and does not leave a view without an end.
UtcTime expiry_or_five_minutes(const std::optional<UtcTime>& expiry) {
  if (expiry) return *expiry;
  const UtcTime now = UtcTime::now();
  return add_seconds(now, kDefaultViewSeconds).value_or(now);
}

json hits_to_json(const std::vector<view::SearchHit>& hits) {
  json out = json::array();
  for (const auto& hit : hits)
    out.push_back({{"height", float_json(hit.height)},
                   {"left", float_json(hit.left)},
                   {"page", hit.page},
                   {"top", float_json(hit.top)},
                   {"width", float_json(hit.width)}});
  return out;
}

// Trimming first makes " abc " and "abc" share a fingerprint. The 16 hexadecimal characters are
// the first 64 bits of the digest; the server is sent these and not the query text.
std::string query_fingerprint(std::string_view query) {
  return core::sha256_hex(utf8::trim(query)).substr(0, 16);
}

// The flag is set under the lock so that the worker cannot check it, miss the change and then
// sleep through the wake-up. Tasks still waiting are dropped without running, while an action
// already running is waited for by the join.
ExpiryTasks::~ExpiryTasks() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ExpiryTasks::schedule(std::chrono::steady_clock::duration delay,
                           std::function<void()> action) {
  {
    std::lock_guard lock(mutex_);
    // A negative delay counts as zero. The steady clock keeps a due time in place when the
    // system's wall clock is changed.
    tasks_.emplace(std::chrono::steady_clock::now() + std::max(delay, delay.zero()),
                   std::move(action));
    // The thread starts with the first task, under the lock, so two callers cannot both start one.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  wake_.notify_all();
}

std::size_t ExpiryTasks::pending() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

void ExpiryTasks::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (tasks_.empty()) {
      wake_.wait(lock);
      continue;
    }
    const auto first = tasks_.begin();
    // After each wake the loop starts over and reads the first task again, because an earlier one
    // may have been added or the wake may have been spurious.
    if (std::chrono::steady_clock::now() < first->first) {
      wake_.wait_until(lock, first->first);
      continue;
    }
    // The action is moved out and its entry erased before the lock is released, so it runs once
    // and may itself call schedule without a deadlock. Actions run one after another, so a slow
    // one delays those due after it.
    std::function<void()> action = std::move(first->second);
    tasks_.erase(first);
    lock.unlock();
    action();
    lock.lock();
  }
}

Result<json> SecureViewer::open_secure_view(std::string_view document_id,
                                            const CallingWindow* window) const {
  // 1. The registry entry; nothing is sent before it is found.
  VX_TRY_ASSIGN(state, slot_.get());
  const auto entry = take_local_doc(load_registry(state->data_dir), document_id);
  if (!entry) return err(std::string(kNotInRegistry));
  // The id names request paths below.
  VX_TRY(core::check_document_id(entry->document_id));
  const std::string doc_path = "/v1/documents/" + entry->document_id;

  // 2. The local copy against its sidecar.
  const auto issues =
      verify_sealed_document(*entry, ByteView(state->org_secret.data(), state->org_secret.size()));
  if (!issues.empty()) {
    (void)report_tamper(*state, entry->document_id, issues);
    return err(std::string(kTamperedPrefix) + join_issues(issues));
  }

  // 3. The document's policy.
  VX_TRY_ASSIGN(document, policy_get(*state, doc_path));
  // Only a boolean true switches the request on; a missing policy, a missing member or another
  // type leaves it off.
  bool capture_requested = false;
  if (document.is_object())
    if (const auto policy = document.find("policy");
        policy != document.end() && policy->is_object())
      if (const auto guard = policy->find("capture_guard");
          guard != policy->end() && guard->is_boolean())
        capture_requested = guard->get<bool>();

  // 4, 5. The sidecar, which must carry the rendition.
  VX_TRY_ASSIGN(contents, open_local_document(*entry));
  const core::VaultFile& vault = contents.vault;
  // Checked before the lease, so a document without a rendition takes up neither a lease nor a
  // server session.
  if (!vault.encrypted_document) return err(std::string(kNotWholeDocument));

  // 6, 7. The lease and its permit.
  VX_TRY_ASSIGN(lease_answer,
                policy_post(*state, doc_path + "/leases", {{"purpose", kHumanViewPurpose}}));
  // The answer is checked for this document, purpose and device at the current time before
  // anything in it is used; the lease id and expiry below come from the checked result.
  VX_TRY_ASSIGN(lease,
                verify_lease_permit(lease_answer, entry->document_id, kHumanViewPurpose,
                                    state->server_pubkey_b64, state->device_id, UtcTime::now()));
  const std::string lease_id = text_member(lease, "lease_id");
  const std::optional<UtcTime> lease_expiry = strict_rfc3339(text_member(lease, "expires_at"));

  // 8-10. The server session, listed until it is reported closed.
  const std::string session_id = core::random_id(kSessionIdPrefix);
  // A failed open returns before the session is listed, so only sessions that the server accepted
  // are remembered.
  VX_TRY(policy_post(*state, session_path(session_id, "open"),
                     {{"endpoint_controls", endpoint_controls()},
                      {"lease_id", lease_id},
                      {"purpose", kHumanViewPurpose}}));
  remember_active_session(slot_, session_id);
  // From here every failure closes the server session: an open session refuses every further
  // lease for the document.
  const auto close_empty = [&] {
    (void)policy_post(*state, session_path(session_id, "close"), json::object());
  };

  // 11. The document key.
  auto key = DeviceKeyShares(credentials_, slot_)
                 .recover_document_key(entry->document_id, lease_id,
                                       text_member(lease_answer, "wrapped_k_policy_b64"),
                                       vault.package_key_share_b64);
  if (!key.ok()) {
    close_empty();
    return err(key.error());
  }
  // Declared after the key, the guard is destroyed before it and clears it on every return below,
  // success included. key_bytes only borrows the key and must not outlive this call.
  KeyGuard key_guard{*key};
  const ByteView key_bytes(key->data(), key->size());

  // 12. The rendition, in memory only.
  auto pdf = core::decrypt_document(key_bytes, vault.document_id, vault.sealed_document_digest,
                                    *vault.encrypted_document);
  // A rendition that does not decrypt is treated as tampering, not as a plain error: the session
  // is closed, the reason reported and then returned to the caller.
  if (!pdf.ok()) {
    const std::string reason = pdf.error().display();
    close_empty();
    (void)policy_post(*state, doc_path + "/report-tamper",
                      tamper_report_body(std::string(kRestoreFailedDetail) + reason));
    return err(std::string(kRestoreTamperedPrefix) + reason);
  }

  // 13, 14. The expiry and the text index of a composed rendition; an index that does not read
  // leaves the PDF's own text to search.
  const UtcTime expires_at = expiry_or_five_minutes(lease_expiry);
  // Stays empty when there is no index, or when it fails to decrypt or parse; none of these ends
  // the opening.
  std::vector<view::ComposedLine> lines;
  if (vault.encrypted_text_index) {
    const auto index = core::decrypt_document(
        key_bytes, vault.document_id, vault.sealed_document_digest, *vault.encrypted_text_index);
    if (index.ok()) {
      auto parsed = view::parse_composed_lines(
          std::string_view(reinterpret_cast<const char*>(index->data()), index->size()));
      if (parsed.ok()) lines = std::move(parsed).value();
    }
  }

  // 15, 16. The identity texts and the view.
  ViewWatermark watermark = identity_watermark_text(slot_, session_id);
  // Copied before the watermark's strings are moved into the registry, because the answer at the
  // end needs the footer too.
  const std::string footer = watermark.footer;
  auto view = registry_.register_view_session(
      entry->document_id, session_id, std::move(pdf).value(), std::move(watermark.tile),
      std::move(watermark.footer), expires_at, std::move(lines));
  if (!view.ok()) {
    close_empty();
    return err(view.error());
  }

  // 17. Capture exclusion when the policy asks; its failure leaves the view open.
  bool capture_active = false;
  // Null means that exclusion was not asked for or that it worked; the two are told apart by
  // capture_guard_active.
  json capture_error = nullptr;
  if (capture_requested) {
    const auto handle = window
                            ? window->native_window()
                            : Result<NativeWindow>(err(std::string(kCaptureExclusionUnsupported)));
    if (!handle.ok()) {
      capture_error = handle.error();
    } else if (const auto set = set_capture_exclusion(*handle, true); !set.ok()) {
      capture_error = set.error();
    } else {
      capture_active = true;
    }
  }

  // 18. The task that closes the view when the lease ends.
  const UtcTime now = UtcTime::now();
  // The seconds and the signed nanoseconds are subtracted apart: from 10.9 s to 12.2 s gives 2 s
  // minus 700,000,000 ns, so 1.3 s. An expiry already past keeps the delay at zero.
  std::chrono::nanoseconds delay{0};
  if (expires_at > now)
    delay = std::chrono::seconds(expires_at.seconds - now.seconds) +
            std::chrono::nanoseconds(static_cast<std::int64_t>(expires_at.nanos) -
                                     static_cast<std::int64_t>(now.nanos));
  // The token and session id are copied because the action runs long after this call; the viewer
  // itself is held by pointer and must still exist then.
  tasks_.schedule(delay, [this, token = view->view_token, session_id] {
    close_secure_view_at_expiry(token, session_id);
  });

  json ratios = json::array();
  for (const float r : view->aspect_ratios) ratios.push_back(float_json(r));
  return json{{"aspect_ratios", std::move(ratios)},
              {"capture_guard_active", capture_active},
              {"capture_guard_error", std::move(capture_error)},
              {"capture_guard_requested", capture_requested},
              {"expires_at", format_rfc3339(expires_at, Fraction::Auto, Zone::PlusZero)},
              {"file_name", entry->file_name},
              {"label", entry->label},
              {"lease_id", lease_id},
              {"page_count", view->page_count},
              {"render_fidelity", vault.render_fidelity},
              {"session_id", session_id},
              {"view_token", view->view_token},
              {"watermark", footer}};
}

Result<json> SecureViewer::search_secure_view(std::string_view view_token,
                                              std::string_view query) const {
  // A search that the registry refuses returns here, and nothing is reported.
  VX_TRY_ASSIGN(found, registry_.search_view_session(view_token, query));
  std::vector<std::uint16_t> pages;
  for (const auto& hit : found.hits) pages.push_back(hit.page);
  std::sort(pages.begin(), pages.end());
  // unique drops only neighbouring repeats, hence the sort: hits on pages 3, 1, 3 are reported as
  // 1, 3.
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  const std::size_t total = found.hits.size();
  // The report does not affect the answer: without a broker state it is skipped, and a failed post
  // is ignored.
  if (const auto state = slot_.get(); state.ok())
    (void)policy_post(**state, session_path(found.session_id, "search"),
                      {{"hits", total}, {"pages", pages}, {"query_fp", query_fingerprint(query)}});
  return json{{"capped", total >= view::kMaxSearchHits},
              {"hits", hits_to_json(found.hits)},
              {"pages", pages},
              {"total", total}};
}

json SecureViewer::close_secure_view(std::string_view view_token,
                                     const CallingWindow* window) const {
  // Exclusion is lifted before the view is looked up, so the window is released even when the
  // timer has already closed the view.
  if (window)
    if (const auto handle = window->native_window(); handle.ok())
      (void)set_capture_exclusion(*handle, false);
  // Removal decides who reports: the caller that receives the counters sends them, and a later
  // close of the same token finds nothing and answers already_closed.
  const auto counters = registry_.remove_view_session(view_token);
  if (!counters) return json{{"already_closed", true}, {"ok", true}};
  report_closed(*counters);
  return json{{"document_id", counters->document_id},
              {"ok", true},
              {"page_count", counters->page_count},
              {"pages_viewed", counters->pages_viewed},
              {"searches", counters->searches}};
}

void SecureViewer::close_secure_view_at_expiry(std::string_view view_token,
                                               std::string_view session_id) const {
  // The view was still open when the lease ended: it is removed and reported just as a close by
  // the page would be.
  if (const auto counters = registry_.remove_view_session(view_token)) {
    report_closed(*counters);
    return;
  }
  // Closed by the page while the server did not take it: its counters go now.
  if (const auto counters = registry_.take_unreported(session_id)) {
    report_closed(*counters);
    return;
  }
  // Closed by the page already: an empty close for the lease's end.
  if (const auto state = slot_.get(); state.ok())
    (void)policy_post(**state, session_path(session_id, "close"), json::object());
  // Forgotten whatever the post returned, unlike in report_closed, as there are no counters left
  // to send again.
  forget_active_session(slot_, session_id);
}

// Empties both lists of the registry, open views first and then closed ones still unreported. The
// reports are then up to the caller, since the registry no longer holds these counters.
std::vector<ViewCounters> SecureViewer::take_all_views() const {
  std::vector<ViewCounters> views = registry_.remove_all_view_sessions();
  for (ViewCounters& counters : registry_.take_all_unreported())
    views.push_back(std::move(counters));
  return views;
}

bool SecureViewer::report_closed(const ViewCounters& counters) const {
  const auto state = slot_.get();
  if (state.ok()) {
    const auto closed =
        policy_post(**state, session_path(counters.session_id, "close"), counters_body(counters));
    // An answer that the session is already closed counts as success; otherwise the counters would
    // be kept and sent again with the same result.
    if (closed.ok() || closed.error() == kSessionClosedAnswer) {
      forget_active_session(slot_, counters.session_id);
      return true;
    }
  }
  // Still open at the server: it stays listed for the next start, and is reported again at the
  // lease's end or the process's end.
  registry_.keep_unreported(counters);
  return false;
}

namespace {
// Built at the first call and shared by the three functions below, so a view opened through one is
// found by the others, and its closing task lives as long as the process's viewer.
const SecureViewer& process_secure_viewer() {
  static const SecureViewer viewer(process_broker_slot(), credential_access(),
                                   process_view_sessions());
  return viewer;
}
}  // namespace

Result<json> open_secure_view(std::string_view document_id, const CallingWindow* window) {
  return process_secure_viewer().open_secure_view(document_id, window);
}

Result<json> search_secure_view(std::string_view view_token, std::string_view query) {
  return process_secure_viewer().search_secure_view(view_token, query);
}

json close_secure_view(std::string_view view_token, const CallingWindow* window) {
  return process_secure_viewer().close_secure_view(view_token, window);
}

}  // namespace vantrope::desktop
