/*
 * Decides for each request which device sent it and what that device may do with a document. A
 * request passes verify_request, then verify_signature, which relies on the headers the first has
 * checked and records the device in proven_device, from which authenticate takes it. The rules
 * after that work on the store they are handed and answer with a refusal, or with nothing when the
 * device may go on. document_access is the common read rule: listing, sessions and audit
 * visibility all come back to it. Between requests the object itself keeps the seen nonces, under
 * nonce_mutex_, and the state of the retention sweep.
 */
#include "cloud_access.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <set>
#include <vector>

#include "cloud_messages.hpp"
#include "document_release.hpp"
#include "vantrope/policy-server/request_signing.hpp"
#include "workspaces.hpp"

namespace vantrope::cloud {
namespace {

namespace pmsg = policy::msg;
using policy::api_error;
using policy::header_value;

// Inclusive: 128 bytes pass, 129 are refused. Accepted nonces stay in memory for at least ten
// minutes, so this also bounds what one entry takes.
constexpr std::size_t kMaxNonce = 128;

// The time CRYPTO_memcmp takes does not depend on where the texts differ. It reads the same count
// from both sides, so the lengths have to be compared first.
bool same_text(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// Decimal seconds with an optional "-"; nothing for any other text.
std::optional<std::int64_t> timestamp_value(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Each test catches another case: ec a number beyond 64 bits or no digits, and the end pointer
  // trailing text, as in "12x", where parsing stops at the x with value 12.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool within_window(std::int64_t timestamp, std::int64_t now) {
  // The timestamp is any 64-bit number the client chose, and subtracting one near the lowest from
  // now would overflow 64 bits. Both ends are inclusive: at 1000, the timestamps 700 and 1300
  // pass, 699 and 1301 do not.
  const __int128 difference = static_cast<__int128>(now) - timestamp;
  return difference <= kTimestampWindow && difference >= -kTimestampWindow;
}

// The path as the client passed it to its signature: with the query.
std::string signed_path(const Request& request) {
  std::string path = request.path;
  // A query that is present but empty still adds the "?", so "/a?" and "/a" give different texts
  // to sign.
  if (request.query) {
    path += '?';
    path += *request.query;
  }
  return path;
}

bool owns(const DocRec& doc, std::string_view device_id) { return doc.owner_device == device_id; }

}  // namespace

// The paths are compared whole, so "/v1/health/" needs a signature. Both verify steps let these
// routes through without setting proven_device.
bool is_unsigned_route(const Request& request) {
  return request.path == "/v1/health" || request.path == "/v1/devices/register";
}

// Checks what can be judged without the body or the device's secret. The nonce is only measured
// here, not used up, so a request refused at this step can be sent again with the same one.
std::optional<Response> CloudAccess::verify_request(AppState& state, Request& request) const {
  if (is_unsigned_route(request)) return std::nullopt;
  const auto signature = header_value(request, "x-device-sig");
  const auto device_id = header_value(request, "x-device-id");
  const auto ts = header_value(request, "x-device-ts");
  if (!signature || !device_id || !ts) return api_error(401, pmsg::kSignatureRequired);
  {
    policy::SavedStore store(state);
    if (!store->devices.contains(std::string(*device_id)))
      return api_error(401, pmsg::kUnknownDevice);
  }
  const auto timestamp = timestamp_value(*ts);
  if (!timestamp || !within_window(*timestamp, UtcTime::now().seconds))
    return api_error(401, pmsg::kStaleTimestamp);
  const auto nonce = header_value(request, "x-request-nonce");
  if (!nonce || nonce->empty() || nonce->size() > kMaxNonce)
    return api_error(401, msg::kNonceMissing);
  return std::nullopt;
}

std::optional<Response> CloudAccess::verify_signature(AppState& state, Request& request) const {
  if (is_unsigned_route(request)) return std::nullopt;
  // verify_request has seen every header that is read here.
  const std::string device_id(header_value(request, "x-device-id").value_or(""));
  const std::string_view ts = header_value(request, "x-device-ts").value_or("");
  const std::string nonce(header_value(request, "x-request-nonce").value_or(""));
  const std::string_view signature = header_value(request, "x-device-sig").value_or("");

  std::string secret;
  bool active = false;
  {
    policy::SavedStore store(state);
    const auto it = store->devices.find(device_id);
    // Looked up again because the device may have been removed since verify_request let go of the
    // store. The secret and the membership are read in one visit, and the signature is computed
    // after the store is released.
    if (it == store->devices.end()) return api_error(401, pmsg::kUnknownDevice);
    secret = it->second.device_secret;
    active = has_active_membership(*store, device_id);
  }
  // The timestamp goes in as the text that was sent, not as the parsed number: "07" and "7" are
  // the same time but sign differently.
  const std::string text =
      policy::remote_signing_text(header_workspace(request), request.method, signed_path(request),
                                  ts, nonce, as_bytes(request.body));
  const std::string expected = policy::sign_text(secret, text);
  // Wipes this copy before any of the returns below. A plain memset could be optimised away, as
  // the text is not read again.
  OPENSSL_cleanse(secret.data(), secret.size());
  if (!same_text(signature, expected)) return api_error(401, pmsg::kSignatureMismatch);
  // Told only after the signature matched, so a sender without the secret does not learn that the
  // device is revoked.
  if (!active) return api_error(401, msg::kDeviceRevoked);
  // Comes last because it uses the nonce up: a request with a wrong signature must not spend one
  // that the real device may still send.
  if (!take_nonce(device_id, nonce, UtcTime::now().seconds))
    return api_error(401, msg::kNonceReused);
  request.proven_device = device_id;
  return std::nullopt;
}

bool CloudAccess::take_nonce(const std::string& device_id, const std::string& nonce,
                             std::int64_t now) const {
  // Held over both the lookup and the insertion, so that of two copies of a request arriving
  // together only one finds the nonce new.
  std::lock_guard lock(nonce_mutex_);
  // A nonce is forgotten once every timestamp that it could have been sent with is refused.
  while (!nonce_order_.empty() && now - nonce_order_.front().first > 2 * kTimestampWindow) {
    // Twice the window is needed because a timestamp may lie ahead: a request stamped 1300 can
    // arrive at 1000 and is accepted until 1600. Its entry, seen at 1000, leaves at 1601 at the
    // earliest.
    nonces_.erase(nonce_order_.front().second);
    nonce_order_.pop_front();
  }
  std::string key = policy::member_key(device_id, nonce);
  if (!nonces_.insert(key).second) return false;
  // The set has made its own copy, so the key can be moved here. Both containers must hold the
  // same keys, or a nonce would stay in the set for good.
  nonce_order_.emplace_back(now, std::move(key));
  return true;
}

Result<std::string, Response> CloudAccess::authenticate(AppState& state,
                                                        const Request& request) const {
  if (!request.proven_device) return err(api_error(401, pmsg::kAuthFailed));
  policy::SavedStore store(state);
  if (!store->devices.contains(*request.proven_device))
    return err(api_error(401, pmsg::kAuthFailed));
  return *request.proven_device;
}

// Revocation is judged before role and ownership, so neither outweighs it. Ownership counts only
// together with a membership: a recipient that registered the document passes, an owner outside
// the workspace does not.
std::optional<Response> CloudAccess::require_admin(const Store& store, std::string_view device_id,
                                                   std::string_view document_id) const {
  const auto workspace = document_workspace(store, document_id);
  if (!workspace) return api_error(403, pmsg::kAdminRequired);
  const policy::MemberRec* member = membership(store, *workspace, device_id);
  if (member && member->revoked_at) return api_error(403, msg::kRevokedInWorkspace);
  if (member && member->role == policy::kRoleAdmin) return std::nullopt;
  // The device that registered a document controls it as an admin does.
  const auto doc = store.documents.find(std::string(document_id));
  if (member && doc != store.documents.end() && owns(doc->second, device_id)) return std::nullopt;
  return api_error(403, pmsg::kAdminRequired);
}

// Wider than require_admin: an owner or a grant holder gets through without any membership. Only
// the grant's existence counts here; whether it still allows a view is for issue_lease. A document
// without a workspace is refused even to its owner.
std::optional<Response> CloudAccess::document_access(const Store& store, std::string_view device_id,
                                                     const DocRec& doc) const {
  const auto workspace = document_workspace(store, doc.document_id);
  if (!workspace) return api_error(403, msg::kNoDocumentAccess);
  const policy::MemberRec* member = membership(store, *workspace, device_id);
  if (member && member->revoked_at) return api_error(403, msg::kRevokedInWorkspace);
  if (member && member->role != policy::kRoleRecipient) return std::nullopt;
  if (owns(doc, device_id) || grant_of(store, doc.document_id, device_id)) return std::nullopt;
  return api_error(403, msg::kNoDocumentAccess);
}

policy::DocumentSlice CloudAccess::list_documents(const Store& store, std::string_view device_id,
                                                  const std::optional<std::string>& after,
                                                  std::size_t budget) const {
  // With a budget of 0 every source would count as cut short while no key was taken, and
  // keys.back() below would read from an empty list.
  budget = std::max<std::size_t>(budget, 1);
  const std::string device(device_id);
  // Where the device acts for a workspace it sees all the workspace's documents; elsewhere
  // those it registered or was given. The indexes name every document it may see, and each is
  // then checked as a read of that document checks it. Filed under a key not its own, a
  // document is looked at too: its workspace and grant follow its id, not its key.
  std::vector<std::string> acting;
  for (const policy::MemberRec& member : memberships_of(store, device_id))
    if (!member.revoked_at && member.role != policy::kRoleRecipient)
      acting.push_back(member.organization_id);
  std::vector<std::vector<std::string>> found;
  const auto take = [&](const std::set<std::string>& ids) {
    std::vector<std::string>& taken = found.emplace_back();
    // upper_bound starts strictly after the given key, so the last key of one slice is not
    // repeated in the next.
    for (auto it = after ? ids.upper_bound(*after) : ids.begin();
         it != ids.end() && taken.size() < budget; ++it)
      taken.push_back(*it);
  };
  store.document_workspaces.with_index([&](const policy::WorkspaceDocumentIndex& index) {
    for (const std::string& workspace : acting) take(index.of_workspace(workspace));
  });
  store.documents.with_index([&](const policy::DocumentIndex& index) {
    take(index.of_owner(device));
    take(index.misfiled());
  });
  store.grants.with_index([&](const policy::GrantIndex& index) { take(index.of_device(device)); });

  // A source cut short holds `budget` keys up to its last, so the first `budget` keys of all
  // lie no further: every key up to there is known, and the list goes on after them.
  bool cut_short = false;
  std::vector<std::string> keys;
  for (std::vector<std::string>& taken : found) {
    // With budget 2 and sources a, d, e and b, c, f, the first round takes a, d and b, c, keeps a,
    // b and goes on after b; the next gives c, d, the last e, f. A source that ends at exactly
    // `budget` keys also counts as cut short, which costs at most a further, empty slice.
    cut_short = cut_short || taken.size() == budget;
    keys.insert(keys.end(), std::make_move_iterator(taken.begin()),
                std::make_move_iterator(taken.end()));
  }
  std::sort(keys.begin(), keys.end());
  // One document can come from several sources. Repeats go before the cut, so that they do not use
  // up the budget.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  if (keys.size() > budget) {
    keys.resize(budget);
    cut_short = true;
  }
  policy::DocumentSlice slice;
  // Set before the access check and before the keys are moved out. A slice may therefore hold few
  // keys or none and still have more to follow; the end is shown by `more` being unset.
  if (cut_short) slice.more = keys.back();
  for (std::string& key : keys) {
    const auto doc = store.documents.find(key);
    if (doc != store.documents.end() && !document_access(store, device_id, doc->second))
      slice.keys.push_back(std::move(key));
  }
  return slice;
}

std::optional<Response> CloudAccess::session_access(const Store& store, std::string_view device_id,
                                                    const policy::SessionRec& session,
                                                    const DocRec* doc) const {
  // The device that opened a view may always end it and report on it, revoked or not, so that
  // the document does not stay open.
  const auto lease = store.leases.find(session.lease_id);
  if (lease != store.leases.end() && lease->second.lease.device_id == device_id)
    return std::nullopt;
  // Reached when the lease is gone or belongs to another device. Without a document there is no
  // rule left that could allow it.
  if (doc == nullptr) return api_error(403, msg::kNoDocumentAccess);
  return document_access(store, device_id, *doc);
}

std::optional<Response> CloudAccess::register_document(Store& store, const Request& request,
                                                       std::string_view device_id,
                                                       const DocRec& doc) const {
  const std::string workspace = header_workspace(request);
  // Refuses before anything is written, so a refused registration leaves no workspace entry. The
  // workspace comes from a header that is part of the signed text.
  if (auto refused = acting_member(store, workspace, device_id)) return refused;
  store.document_workspaces.insert_or_assign(doc.document_id,
                                             policy::DocWorkspaceRec{doc.document_id, workspace});
  return std::nullopt;
}

std::optional<Response> CloudAccess::issue_lease(Store& store, std::string_view device_id,
                                                 const DocRec& doc) const {
  const auto workspace = document_workspace(store, doc.document_id);
  // acting_member answers with a refusal, so an empty answer means that the device acts for the
  // workspace. Such a device, like the owner below, uses up no view.
  if (workspace && !acting_member(store, *workspace, device_id)) return std::nullopt;
  if (owns(doc, device_id)) return std::nullopt;
  const policy::GrantRec* grant = grant_of(store, doc.document_id, device_id);
  if (grant == nullptr) return api_error(403, msg::kNoDocumentAccess);
  if (const auto refusal = grant_refusal(*grant, UtcTime::now())) return api_error(403, *refusal);
  // Counted only once the grant has allowed the view, so a refused attempt costs none. Each
  // successful call on a grant counts one.
  store.grants.at(policy::grant_key(doc.document_id, device_id)).views += 1;
  return std::nullopt;
}

void CloudAccess::describe_document(const Store& store, std::string_view device_id,
                                    const DocRec& doc, policy::Json& answer) const {
  const auto workspace = document_workspace(store, doc.document_id);
  answer["organization_id"] = workspace ? policy::Json(*workspace) : policy::Json(nullptr);
  policy::Json access = policy::Json::object();
  access["owner"] = owns(doc, device_id);
  access["allowed"] = true;
  access["error"] = nullptr;
  access["expires_at"] = nullptr;
  access["max_views"] = 0;
  access["views_used"] = 0;
  // Takes the same order as issue_lease: a grant's limits are shown only where a lease would be
  // held to them. A device that acts for the workspace or owns the document keeps the defaults
  // above, even if it also has a grant. Nothing is counted here.
  const bool acting = workspace && !acting_member(store, *workspace, device_id);
  if (!acting && !owns(doc, device_id)) {
    if (const policy::GrantRec* grant = grant_of(store, doc.document_id, device_id)) {
      const auto refusal = grant_refusal(*grant, UtcTime::now());
      access["allowed"] = !refusal;
      if (refusal) access["error"] = std::string(*refusal);
      if (grant->access_until) access["expires_at"] = policy::time_text(*grant->access_until);
      access["max_views"] = grant->max_views;
      access["views_used"] = grant->views;
    }
  }
  answer["current_access"] = std::move(access);
}

bool CloudAccess::audit_visible(const Store& store, std::string_view device_id,
                                const policy::AuditEvent& event) const {
  // An event without a document shows only to the device it names. One whose document is no longer
  // stored is hidden from everyone, that device included.
  if (!event.document_id) return event.device_id == device_id;
  const auto doc = store.documents.find(*event.document_id);
  return doc != store.documents.end() && !document_access(store, device_id, doc->second);
}

std::vector<std::string> CloudAccess::audit_devices(const Store&,
                                                    std::string_view device_id) const {
  return {std::string(device_id)};
}

void CloudAccess::touch_document(AppState& state,
                                 std::optional<std::string_view> document_id) const {
  // Comes before the sweep, so that a sweep in the same call finds lapsed sessions already ended.
  end_lapsed_sessions(state, document_id);
  sweep_if_due(state);
}

}  // namespace vantrope::cloud
