/*
 * Answers the cloud server's own HTTP routes: device registration, workspaces, enrolment tokens,
 * invitations and claims. A request goes from the route table to an adapter, which reads the body
 * if there is one and runs the handler inside answer_durably. Handlers other than registration
 * first authenticate the caller. Those that change the store then check, change and save it with
 * its audit line under one StoreLock, while the reading ones use a SavedStore. All of them share
 * the AppState, whose access rules load_cloud_state must set before a router built on it serves
 * requests.
 */
#include "cloud_routes.hpp"

#include <array>

#include "cloud_access.hpp"
#include "cloud_messages.hpp"
#include "cloud_tokens.hpp"
#include "document_release.hpp"
#include "vantrope/policy-server/auth.hpp"
#include "vantrope/policy-server/text_bounds.hpp"
#include "vantrope/seal-core/crypto.hpp"
#include "vantrope/support/utf8.hpp"
#include "workspaces.hpp"

namespace vantrope::cloud {
namespace {

namespace pmsg = policy::msg;
namespace rules = json::rules;
using json::FieldSpec;
using json::Presence;
using policy::answer_durably;
using policy::api_error;
using policy::AppState;
using policy::Json;
using policy::json_answer;
using policy::StoreLock;

// ---- Bodies ----

// Of the texts that these bodies carry, only the device name is kept: in the device record, in
// its audit line and in the name of the workspace that a registration makes, and with the
// embedded server's bound (text_bounds.hpp). Tokens, codes, ids and roles are only looked up or
// compared.

struct RegisterBody {
  std::string device_name;
  // Stays empty when the field is absent, which register_device takes as a wish for a new
  // workspace. It may also hold an invitation code.
  std::string enrollment_token;
};
struct InvitationBody {
  // Zero is let through by create_invitation, which checks the range of this duration only when it
  // is above zero.
  std::uint32_t access_duration_hours = 0;
  std::uint32_t code_expires_hours = 0;
  std::string document_id;
  std::uint32_t max_uses = 0;
  // Stored as sent, zero included, unlike max_uses, which is refused at zero.
  std::uint32_t max_views = 0;
};
struct EnrollmentBody {
  std::uint32_t expires_hours = 0;
  std::uint32_t max_uses = 0;
  std::string role;
};
// Shared by revoke_token and join_workspace. For a revocation the text may be an enrolment token
// or an invitation code; for joining only an enrolment token is found.
struct TokenBody {
  std::string enrollment_token;
};
struct ClaimBody {
  std::string invitation_code;
};

// The order here sets the indexes that Shape::read uses: f[0] is device_name and f[1] is
// enrollment_token. Change both together, or a value lands in the wrong member. The second field
// may be left out, so its pointer has to be tested.
constexpr FieldSpec kRegisterFields[] = {{"device_name", Presence::Required, rules::text},
                                         {"enrollment_token", Presence::Default, rules::text}};
// Read by position, from f[0] for access_duration_hours to f[4] for max_views. Each field is
// required, so read() uses the pointers without a null test; making one optional needs a test
// there.
constexpr FieldSpec kInvitationFields[] = {
    {"access_duration_hours", Presence::Required, rules::u32},
    {"code_expires_hours", Presence::Required, rules::u32},
    {"document_id", Presence::Required, rules::text},
    {"max_uses", Presence::Required, rules::u32},
    {"max_views", Presence::Required, rules::u32}};
constexpr FieldSpec kEnrollmentFields[] = {{"expires_hours", Presence::Required, rules::u32},
                                           {"max_uses", Presence::Required, rules::u32},
                                           {"role", Presence::Required, rules::text}};
constexpr FieldSpec kTokenFields[] = {{"enrollment_token", Presence::Required, rules::text}};
constexpr FieldSpec kClaimFields[] = {{"invitation_code", Presence::Required, rules::text}};

// Ties a body type to its field list and its reader. The general template has no definition, so
// parse() on a type without a specialisation fails to compile.
template <class T>
struct Shape;
template <>
struct Shape<RegisterBody> {
  static constexpr json::RecordShape shape{"struct RegisterBody", kRegisterFields};
  static json::ReadResult<RegisterBody> read(const json::RecordFields& f) {
    RegisterBody b;
    // The only text in these bodies read with a length bound, since it is the only one that is
    // stored. A name beyond the bound ends the read with an error.
    VX_TRY_ASSIGN(name,
                  policy::as_bounded_text(*f[0], "device_name", policy::bounds::kDeviceNameChars));
    b.device_name = std::move(name);
    // A null pointer means that the field was not sent; the token then keeps its empty default.
    if (f[1] != nullptr) {
      VX_TRY_ASSIGN(token, json::as_text(*f[1], "enrollment_token"));
      b.enrollment_token = std::move(token);
    }
    return b;
  }
};
template <>
struct Shape<InvitationBody> {
  static constexpr json::RecordShape shape{"struct InvitationBody", kInvitationFields};
  static json::ReadResult<InvitationBody> read(const json::RecordFields& f) {
    InvitationBody b;
    VX_TRY_ASSIGN(access, json::as_u32(*f[0], "access_duration_hours"));
    VX_TRY_ASSIGN(code_hours, json::as_u32(*f[1], "code_expires_hours"));
    VX_TRY_ASSIGN(document_id, json::as_text(*f[2], "document_id"));
    VX_TRY_ASSIGN(max_uses, json::as_u32(*f[3], "max_uses"));
    VX_TRY_ASSIGN(max_views, json::as_u32(*f[4], "max_views"));
    b.access_duration_hours = access;
    b.code_expires_hours = code_hours;
    b.document_id = std::move(document_id);
    b.max_uses = max_uses;
    b.max_views = max_views;
    return b;
  }
};
template <>
struct Shape<EnrollmentBody> {
  static constexpr json::RecordShape shape{"struct EnrollmentBody", kEnrollmentFields};
  static json::ReadResult<EnrollmentBody> read(const json::RecordFields& f) {
    EnrollmentBody b;
    VX_TRY_ASSIGN(hours, json::as_u32(*f[0], "expires_hours"));
    VX_TRY_ASSIGN(max_uses, json::as_u32(*f[1], "max_uses"));
    VX_TRY_ASSIGN(role, json::as_text(*f[2], "role"));
    b.expires_hours = hours;
    b.max_uses = max_uses;
    b.role = std::move(role);
    return b;
  }
};
template <>
struct Shape<TokenBody> {
  static constexpr json::RecordShape shape{"struct TokenBody", kTokenFields};
  static json::ReadResult<TokenBody> read(const json::RecordFields& f) {
    VX_TRY_ASSIGN(token, json::as_text(*f[0], "enrollment_token"));
    return TokenBody{std::move(token)};
  }
};
template <>
struct Shape<ClaimBody> {
  static constexpr json::RecordShape shape{"struct ClaimBody", kClaimFields};
  static json::ReadResult<ClaimBody> read(const json::RecordFields& f) {
    VX_TRY_ASSIGN(code, json::as_text(*f[0], "invitation_code"));
    return ClaimBody{std::move(code)};
  }
};

template <class T>
policy::BodyResult<T> parse(std::string_view text) {
  // Works in three steps: text to tree, tree to the fields of the shape, fields to T. A failure of
  // the first step is passed on as it is, while the other two are turned into a shape rejection
  // with their description. The caller gets either a complete body or an error.
  VX_TRY_ASSIGN(tree, policy::read_body_tree(Shape<T>::shape, text));
  auto fields = json::read_record(tree, Shape<T>::shape);
  if (!fields) return err(policy::shape_rejection(fields.error().describe()));
  auto body = Shape<T>::read(fields.value());
  if (!body) return err(policy::shape_rejection(body.error().describe()));
  return std::move(body).value();
}

// ---- Helpers ----

UtcTime now() { return UtcTime::now(); }

// Draws ids until one is free. The caller must hold the store lock from here until the workspace
// is added, or another request could take the same id in between.
std::string new_workspace_id(const Store& store) {
  std::string id;
  do {
    id = core::random_id("org");
  } while (store.workspaces.contains(id));
  return id;
}

// A device named "Laptop" gives "Laptop의 워크스페이스"; an empty name gives the plain word for a
// workspace, without a possessive that has no owner.
std::string workspace_name(std::string_view device_name) {
  if (device_name.empty()) return "워크스페이스";
  return std::string(device_name) + "의 워크스페이스";
}

// The id and name that several answers start from; callers add their own keys to the object. A
// workspace without a record gives an empty name instead of an error.
Json workspace_value(const Store& store, std::string_view organization_id) {
  Json value = Json::object();
  value["organization_id"] = std::string(organization_id);
  const auto it = store.workspaces.find(std::string(organization_id));
  value["name"] = it == store.workspaces.end() ? std::string() : it->second.name;
  return value;
}

// A change's audit line, saved with the change (StoreLock::save) so that it is kept until the
// log takes it.
policy::AuditEvent audit(std::string_view event, std::optional<std::string_view> doc,
                         std::string_view device, std::string_view detail) {
  return policy::audit_record(event, doc, device, detail);
}

// ---- Registration ----

Response register_device(AppState& state, const RegisterBody& body) {
  // Taken once, so that the token's limits are checked against the same moment that the new
  // records carry.
  const UtcTime at = now();
  // Trimmed before the test for empty, so a token of nothing but white space makes a new
  // workspace, just as a missing one does.
  const std::string_view token = utf8::trim(body.enrollment_token);
  policy::DeviceRec device;
  std::string organization_id;
  std::string role;
  std::optional<std::string> document_id;
  bool created = false;
  {
    StoreLock lock(state);
    // Three ways in: no token makes a workspace with this device as its admin, an enrolment token
    // gives the role it was made with, and an invitation code gives the recipient role and one
    // document.
    if (token.empty()) {
      organization_id = new_workspace_id(*lock);
      role = std::string(policy::kRoleAdmin);
      created = true;
    } else {
      const std::string digest = token_digest(token);
      // Enrolments are searched before invitations, with the same digest. A refusal returns before
      // the count goes up, so a refused attempt uses nothing.
      if (const auto it = std::as_const(*lock).enrollments.find(digest);
          it != lock->enrollments.end()) {
        if (auto refused = enrollment_refusal(it->second, at)) return std::move(*refused);
        organization_id = it->second.organization_id;
        role = it->second.role;
        lock->enrollments.at(digest).uses += 1;
      } else if (const auto inv = std::as_const(*lock).invitations.find(digest);
                 inv != lock->invitations.end()) {
        if (auto refused = invitation_refusal(inv->second, at)) return std::move(*refused);
        organization_id = inv->second.organization_id;
        role = std::string(policy::kRoleRecipient);
        document_id = inv->second.document_id;
        lock->invitations.at(digest).uses += 1;
      } else {
        return api_error(403, msg::kInvalidToken);
      }
    }
    // Made only after the token was accepted, so a refused registration leaves no device behind.
    // The copy outlives the lock because the answer needs the id and secret after it.
    device = policy::new_device(*lock, body.device_name, role);
    lock->devices.emplace(device.device_id, device);
    if (created) {
      lock->workspaces.emplace(
          organization_id, policy::WorkspaceRec{organization_id, workspace_name(body.device_name),
                                                device.device_id, at});
    }
    // An invitation goes through give(), which receives the record with this use already counted.
    // The other two ways become a membership through join().
    if (document_id) {
      give(*lock, lock->invitations.at(token_digest(token)), device.device_id, at);
    } else {
      (void)join(*lock, organization_id, device.device_id, role, at);
    }
    // The registration line comes first, followed by at most one more: created is set only without
    // a token and document_id only by an invitation, so the two never meet.
    std::vector<policy::AuditEvent> events{audit(policy::audit_event::kDeviceRegistered,
                                                 std::nullopt, device.device_id, body.device_name)};
    if (created)
      events.push_back(
          audit(audit_event::kWorkspaceCreated, std::nullopt, device.device_id, organization_id));
    if (document_id)
      events.push_back(
          audit(audit_event::kDocumentClaimed, *document_id, device.device_id, organization_id));
    // A failed save returns before the answer is built, so the caller gets no id or secret for a
    // registration that was not saved.
    if (!lock.save(events)) return policy::save_failed();
  }

  Json answer = Json::object();
  answer["device_id"] = device.device_id;
  // The new device receives its secret in this answer; org_view leaves it out of the device
  // summaries it builds.
  answer["device_secret"] = device.device_secret;
  answer["organization_id"] = organization_id;
  answer["role"] = role;
  answer["server_pubkey_b64"] = state.signing_key.public_key_b64();
  return json_answer(answer);
}

// ---- Invitations and claims ----

// The refusal for a document whose access was stopped or whose key share is gone for good,
// with the text a lease of it is refused with.
std::optional<Response> unopenable(const policy::DocRec& doc) {
  // The first match decides the text: a revoked document that also lacks its key share is reported
  // as revoked, not as missing the share.
  if (doc.state == policy::doc_state::kRevoked) return api_error(409, pmsg::kRevoked);
  if (doc.state == policy::doc_state::kDestroyedKey) return api_error(409, pmsg::kDestroyedKey);
  if (!doc.k_policy_b64) return api_error(409, pmsg::kNoKeyShare);
  return std::nullopt;
}

// Makes a code for one document. Checks that need only the request come before the lock; those on
// the document, its workspace and the caller's membership run under the lock that also adds the
// record, so nothing can change between check and save.
Response create_invitation(AppState& state, const Request& request, const InvitationBody& body) {
  auto caller = policy::authenticate(state, request);
  if (!caller.ok()) return std::move(caller).error();
  const UtcTime at = now();
  if (body.max_uses == 0) return api_error(400, msg::kMaxUsesZero);
  auto expires = hours_from(at, body.code_expires_hours);
  if (!expires.ok()) return std::move(expires).error();
  // The computed time is only a range check and is then dropped: the record keeps the hours. A
  // duration of 48 is stored as 48, whereas the code's own expiry is stored as a point in time.
  if (body.access_duration_hours > 0) {
    if (auto window = hours_from(at, body.access_duration_hours); !window.ok())
      return std::move(window).error();
  }

  policy::InvitationRec rec;
  std::string code;
  {
    StoreLock lock(state);
    const auto doc = lock->documents.find(body.document_id);
    if (doc == lock->documents.end()) return api_error(404, pmsg::kNoDocument);
    // Asked after the document is known to exist and before its workspace is looked up. Passing it
    // is not enough: the caller must also be an acting member of that workspace.
    if (auto refused = state.access->document_access(*lock, *caller, doc->second))
      return std::move(*refused);
    const auto workspace = document_workspace(*lock, body.document_id);
    if (!workspace) return api_error(403, msg::kNoWorkspace);
    if (auto refused = acting_member(*lock, *workspace, *caller)) return std::move(*refused);
    // No code for a document that nothing can open again: its recipient could never view it.
    if (auto refused = unopenable(doc->second)) return std::move(*refused);
    // Repeats until the digest is new, since the digest is the key of the record and a second code
    // with the same key could not be added beside the first.
    do {
      code = new_invitation_code();
      rec.code_sha256 = token_digest(code);
    } while (lock->invitations.contains(rec.code_sha256));
    rec.document_id = body.document_id;
    rec.organization_id = *workspace;
    rec.max_uses = body.max_uses;
    rec.expires_at = *expires;
    rec.access_duration_hours = body.access_duration_hours;
    rec.max_views = body.max_views;
    rec.created_by = *caller;
    rec.created_at = at;
    // The record holds the code's digest and not the code, so the answer below is where the caller
    // learns it.
    lock->invitations.emplace(rec.code_sha256, rec);
    // The audit line names the document, the caller and the limits, such as "max_uses=3,
    // max_views=0, access_duration_hours=24", and leaves the code out.
    if (!lock.save({audit(audit_event::kInvitationCreated, body.document_id, *caller,
                          "max_uses=" + std::to_string(body.max_uses) + ", max_views=" +
                              std::to_string(body.max_views) + ", access_duration_hours=" +
                              std::to_string(body.access_duration_hours))}))
      return policy::save_failed();
  }

  Json answer = Json::object();
  answer["access_duration_hours"] = body.access_duration_hours;
  answer["code_expires_hours"] = body.code_expires_hours;
  answer["document_id"] = body.document_id;
  // The key says token but the value is the invitation code. Registration accepts it in its field
  // of the same name; claiming expects it as invitation_code.
  answer["enrollment_token"] = code;
  answer["expires_at"] = policy::time_text(rec.expires_at);
  answer["max_uses"] = body.max_uses;
  answer["max_views"] = body.max_views;
  answer["ok"] = true;
  answer["organization_id"] = rec.organization_id;
  return json_answer(answer);
}

// Gives a document to a device that is already registered, whereas register_device does it for a
// new one. Repeating a successful claim gives the same answer and counts no further use.
Response claim_document(AppState& state, const Request& request, const ClaimBody& body) {
  auto caller = policy::authenticate(state, request);
  if (!caller.ok()) return std::move(caller).error();
  const UtcTime at = now();
  const std::string digest = token_digest(body.invitation_code);
  std::string organization_id;
  {
    StoreLock lock(state);
    if (!lock->documents.contains(request.id)) return api_error(404, pmsg::kNoDocument);
    const auto inv = std::as_const(*lock).invitations.find(digest);
    if (inv == lock->invitations.end()) return api_error(403, msg::kInvalidInvitation);
    // Compared before any change, so a code tried on the wrong document keeps its uses.
    if (inv->second.document_id != request.id) return api_error(403, msg::kCodeOtherDocument);
    organization_id = inv->second.organization_id;
    // Null when the device has no record in the workspace. The pointer leads into the store, so it
    // is used only while the lock is held.
    const policy::MemberRec* member = membership(*lock, organization_id, *caller);
    // Stands before the test for access already held, so a revoked device cannot use a code to
    // come back or be told that it still has the document.
    if (member && member->revoked_at) return api_error(403, msg::kRevokedInWorkspace);
    // A device that has the document already keeps what it has and uses no claim.
    const bool has_it = (member && member->role != policy::kRoleRecipient) ||
                        grant_of(*lock, request.id, *caller) != nullptr;
    // The code's limits matter only to a device that still needs it. With max_uses 1, the first
    // claim brings uses to 1; the same device asking again skips this block, so uses stays 1 and
    // the answer is still ok, even after the code has expired.
    if (!has_it) {
      if (auto refused = invitation_refusal(inv->second, at)) return std::move(*refused);
      lock->invitations.at(digest).uses += 1;
      give(*lock, lock->invitations.at(digest), *caller, at);
      if (!lock.save({audit(audit_event::kDocumentClaimed, request.id, *caller, organization_id)}))
        return policy::save_failed();
    }
  }
  Json answer = Json::object();
  answer["document_id"] = request.id;
  answer["ok"] = true;
  answer["organization_id"] = organization_id;
  return json_answer(answer);
}

Response document_context(AppState& state, const Request& request) {
  auto caller = policy::authenticate(state, request);
  if (!caller.ok()) return std::move(caller).error();
  // Kept until the return, because doc points into the store and its label is read last.
  policy::SavedStore store(state);
  const auto doc = store->documents.find(request.id);
  if (doc == store->documents.end()) return api_error(404, pmsg::kNoDocument);
  if (auto refused = state.access->document_access(*store, *caller, doc->second))
    return std::move(*refused);
  // A document can exist and pass the access check yet have no workspace; that case is refused
  // instead of answered with an empty one.
  const auto workspace = document_workspace(*store, request.id);
  if (!workspace) return api_error(403, msg::kNoWorkspace);
  Json answer = workspace_value(*store, *workspace);
  answer["document_id"] = request.id;
  answer["label"] = doc->second.label;
  return json_answer(answer);
}

// ---- Workspaces and enrolment ----

Response create_enrollment(AppState& state, const Request& request, const EnrollmentBody& body) {
  auto caller = policy::authenticate(state, request);
  if (!caller.ok()) return std::move(caller).error();
  // The recipient role is refused here: in these routes it comes from an invitation, together with
  // a document.
  if (body.role != policy::kRoleAdmin && body.role != policy::kRoleMember)
    return api_error(400, msg::kUnknownRole);
  if (body.max_uses == 0) return api_error(400, msg::kMaxUsesZero);
  const UtcTime at = now();
  auto expires = hours_from(at, body.expires_hours);
  if (!expires.ok()) return std::move(expires).error();
  // The workspace comes from the request's header and not from the body, so it proves nothing
  // until acting_member has checked the caller against it.
  const std::string workspace = header_workspace(request);

  policy::EnrollmentRec rec;
  std::string token;
  {
    StoreLock lock(state);
    // The last argument asks for an admin. Without it a plain member could make a token with the
    // admin role.
    if (auto refused = acting_member(*lock, workspace, *caller, true)) return std::move(*refused);
    // As with invitations, only the digest is stored, and a digest already in use means drawing
    // again.
    do {
      token = new_enrollment_token();
      rec.token_sha256 = token_digest(token);
    } while (lock->enrollments.contains(rec.token_sha256));
    rec.organization_id = workspace;
    rec.role = body.role;
    rec.max_uses = body.max_uses;
    rec.expires_at = *expires;
    rec.created_by = *caller;
    rec.created_at = at;
    lock->enrollments.emplace(rec.token_sha256, rec);
    if (!lock.save(
            {audit(audit_event::kEnrollmentCreated, std::nullopt, *caller,
                   workspace + " " + body.role + " max_uses=" + std::to_string(body.max_uses))}))
      return policy::save_failed();
  }
  Json answer = Json::object();
  // The token itself goes out here and is not in the record, so it cannot be read back from the
  // store later.
  answer["enrollment_token"] = token;
  answer["expires_at"] = policy::time_text(rec.expires_at);
  answer["max_uses"] = rec.max_uses;
  answer["ok"] = true;
  answer["organization_id"] = workspace;
  answer["role"] = rec.role;
  return json_answer(answer);
}

// Revokes an enrolment token (admins of its workspace) or an invitation code (whoever may
// invite to its document).
Response revoke_token(AppState& state, const Request& request, const TokenBody& body) {
  auto caller = policy::authenticate(state, request);
  if (!caller.ok()) return std::move(caller).error();
  // One digest serves both searches, so the caller need not say whether it sends a token or a
  // code.
  const std::string digest = token_digest(body.enrollment_token);
  const UtcTime at = now();
  std::string organization_id;
  std::optional<std::string> document_id;
  {
    StoreLock lock(state);
    if (const auto it = std::as_const(*lock).enrollments.find(digest);
        it != lock->enrollments.end()) {
      organization_id = it->second.organization_id;
      // The workspace is taken from the record found, not from the header, so an admin of one
      // workspace cannot revoke the token of another by naming their own.
      if (auto refused = acting_member(*lock, organization_id, *caller, true))
        return std::move(*refused);
      // Set only once: a second revocation leaves the first time in place.
      if (!it->second.revoked_at) lock->enrollments.at(digest).revoked_at = at;
    } else if (const auto inv = std::as_const(*lock).invitations.find(digest);
               inv != lock->invitations.end()) {
      organization_id = inv->second.organization_id;
      // Also tells the two kinds apart below: with a document the audit line is an invitation's,
      // without one an enrolment's.
      document_id = inv->second.document_id;
      if (auto refused = acting_member(*lock, organization_id, *caller)) return std::move(*refused);
      if (!inv->second.revoked_at) lock->invitations.at(digest).revoked_at = at;
    } else {
      return api_error(404, msg::kInvalidToken);
    }
    // A token revoked before is saved again with a line of its own, as each revocation is.
    if (!lock.save(
            {audit(document_id ? audit_event::kInvitationRevoked : audit_event::kEnrollmentRevoked,
                   document_id, *caller, organization_id)}))
      return policy::save_failed();
  }
  Json answer = Json::object();
  answer["ok"] = true;
  answer["organization_id"] = organization_id;
  answer["revoked"] = true;
  return json_answer(answer);
}

// Adds a registered device to a further workspace by an enrolment token. A device that is only a
// recipient there goes through join() as a newcomer does, and its use is counted.
Response join_workspace(AppState& state, const Request& request, const TokenBody& body) {
  auto caller = policy::authenticate(state, request);
  if (!caller.ok()) return std::move(caller).error();
  const std::string digest = token_digest(body.enrollment_token);
  const UtcTime at = now();
  std::string organization_id;
  std::string role;
  Json workspace;
  bool joined = false;
  {
    StoreLock lock(state);
    const auto it = std::as_const(*lock).enrollments.find(digest);
    if (it == lock->enrollments.end()) return api_error(403, msg::kInvalidEnrollment);
    organization_id = it->second.organization_id;
    const policy::MemberRec* member = membership(*lock, organization_id, *caller);
    // A valid token does not undo a revocation, so this comes before the token's limits and before
    // join().
    if (member && member->revoked_at) return api_error(403, msg::kRevokedInWorkspace);
    if (member && member->role != policy::kRoleRecipient) {
      role = member->role;  // already a member: no use counted
    } else {
      // Checked only when a use is about to be taken: a device that is already a member gets its
      // answer even if the token has since expired or been used up.
      if (auto refused = enrollment_refusal(it->second, at)) return std::move(*refused);
      lock->enrollments.at(digest).uses += 1;
      // The answer reports the role that join() returns, not the one written in the token.
      role = join(*lock, organization_id, *caller, it->second.role, at);
      joined = true;
    }
    // Built while the lock holds the store: once save() lets it go, other requests change it.
    workspace = workspace_value(*lock, organization_id);
    // A device that was already a member changed nothing, so there is neither a save nor an audit
    // line.
    if (joined &&
        !lock.save({audit(audit_event::kWorkspaceJoined, std::nullopt, *caller, organization_id)}))
      return policy::save_failed();
  }
  workspace["role"] = role;
  Json answer = Json::object();
  answer["ok"] = true;
  answer["role"] = role;
  answer["workspace"] = std::move(workspace);
  return json_answer(answer);
}

Response list_workspaces(AppState& state, const Request& request) {
  auto caller = policy::authenticate(state, request);
  if (!caller.ok()) return std::move(caller).error();
  // Only marks which entry is current. It needs no membership check, since the list is made from
  // the caller's own memberships; a workspace the caller is not in matches none of them.
  const std::string current = header_workspace(request);
  Json list = Json::array();
  policy::SavedStore store(state);
  for (const policy::MemberRec& member : memberships_of(*store, *caller)) {
    // Revoked memberships are left out, while those with the recipient role stay in the list and
    // show it.
    if (member.revoked_at) continue;
    Json entry = workspace_value(*store, member.organization_id);
    entry["role"] = member.role;
    entry["current"] = member.organization_id == current;
    list.push_back(std::move(entry));
  }
  Json answer = Json::object();
  answer["workspaces"] = std::move(list);
  return json_answer(answer);
}

Response revoke_device(AppState& state, const Request& request) {
  auto caller = policy::authenticate(state, request);
  if (!caller.ok()) return std::move(caller).error();
  const std::string workspace = header_workspace(request);
  // Stops an admin from shutting themselves out, so the admin who asks keeps their membership
  // whatever else is revoked.
  if (request.id == *caller) return api_error(409, msg::kOwnDevice);
  {
    StoreLock lock(state);
    if (auto refused = acting_member(*lock, workspace, *caller, true)) return std::move(*refused);
    // The key joins workspace and device, so the revocation marks this one membership; the
    // device's record and its memberships elsewhere are not touched here. In the audit line the
    // caller is the acting device, and the revoked one stands in the detail.
    const std::string key = policy::member_key(workspace, request.id);
    if (!std::as_const(*lock).members.contains(key))
      return api_error(404, msg::kNotWorkspaceDevice);
    if (!std::as_const(*lock).members.at(key).revoked_at) lock->members.at(key).revoked_at = now();
    // A device revoked before changes nothing, yet is saved with its line as each revocation
    // is: the line then goes with the save, once, and never again from a run that
    // answer_durably repeats after what the hold saw was undone.
    if (!lock.save({audit(audit_event::kDeviceRevoked, std::nullopt, *caller,
                          request.id + " " + workspace)}))
      return policy::save_failed();
  }
  Json answer = Json::object();
  answer["device_id"] = request.id;
  answer["ok"] = true;
  answer["organization_id"] = workspace;
  answer["revoked"] = true;
  return json_answer(answer);
}

// The organisation view of the current workspace: its devices and the pending destructions of
// its documents.
Response org_view(AppState& state, const Request& request) {
  auto caller = policy::authenticate(state, request);
  if (!caller.ok()) return std::move(caller).error();
  const std::string workspace = header_workspace(request);
  policy::SavedStore store(state);
  // Any acting member may see this view, as no admin is asked for, unlike when revoking a device.
  if (auto refused = acting_member(*store, workspace, *caller)) return std::move(*refused);
  Json devices = Json::array();
  for (const auto& [key, member] : store->members) {
    if (member.organization_id != workspace) continue;
    const auto device = store->devices.find(member.device_id);
    // A membership whose device record is gone is skipped, as it has no name or registration time
    // to show.
    if (device == store->devices.end()) continue;
    Json summary = Json::object();
    summary["device_id"] = member.device_id;
    summary["device_name"] = device->second.device_name;
    summary["registered_at"] = policy::time_text(device->second.registered_at);
    // Revoked devices stay in the list with this flag, whereas list_workspaces drops revoked
    // memberships.
    summary["revoked"] = member.revoked_at.has_value();
    summary["role"] = member.role;
    devices.push_back(std::move(summary));
  }
  Json pending = Json::array();
  // Pending destructions are kept for the whole store, so each is matched by its document's
  // workspace. A document without one yields an empty optional, which equals no workspace id, and
  // is left out.
  for (const auto& [id, destroy] : store->pending_destroys)
    if (document_workspace(*store, id) == workspace)
      pending.push_back(policy::pending_destroy_to_value(destroy));
  Json organization = workspace_value(*store, workspace);
  organization["kind"] = "workspace";
  Json answer = Json::object();
  answer["config"] = policy::server_config_to_value(state.config);
  answer["devices"] = std::move(devices);
  answer["organization"] = std::move(organization);
  answer["pending_destroys"] = std::move(pending);
  return json_answer(answer);
}

// ---- Route adapters ----

template <class Body, Response (*Handler)(AppState&, const Request&, const Body&)>
Response with_body(AppState& state, Request& request) {
  // Read once, outside answer_durably, so that a repeated run of the handler finds the same
  // unchanged body. A malformed body is therefore refused before the caller is authenticated.
  auto body = parse<Body>(request.body);
  if (!body.ok()) return policy::rejection_answer(body.error());
  return answer_durably(state, [&] { return Handler(state, request, body.value()); });
}

template <Response (*Handler)(AppState&, const Request&)>
Response without_body(AppState& state, Request& request) {
  // The handler may run more than once for a request, so it must work from its arguments and the
  // store alone and keep nothing between runs.
  return answer_durably(state, [&] { return Handler(state, request); });
}

// Has its own adapter because register_device takes no request: a new device has no identity yet
// to authenticate with.
Response register_route(AppState& state, Request& request) {
  auto body = parse<RegisterBody>(request.body);
  if (!body.ok()) return policy::rejection_answer(body.error());
  return answer_durably(state, [&] { return register_device(state, body.value()); });
}

// The flag is true exactly in the rows whose adapter reads a body, so change the two together. The
// unlock and device revocation routes are POST without one: the path's id and the headers say
// enough.
constexpr std::array kCloudRoutes{
    policy::Route{"POST", "/v1/devices/register", true, &register_route},
    policy::Route{"GET", "/v1/org", false, &without_body<org_view>},
    policy::Route{"POST", "/v1/device-invitations", true,
                  &with_body<InvitationBody, create_invitation>},
    policy::Route{"POST", "/v1/documents/:id/claim", true, &with_body<ClaimBody, claim_document>},
    policy::Route{"GET", "/v1/documents/:id/context", false, &without_body<document_context>},
    policy::Route{"POST", "/v1/documents/:id/unlock", false, &without_body<restore_document>},
    policy::Route{"POST", "/v1/organization-enrollments", true,
                  &with_body<EnrollmentBody, create_enrollment>},
    policy::Route{"POST", "/v1/organization-enrollments/revoke", true,
                  &with_body<TokenBody, revoke_token>},
    policy::Route{"POST", "/v1/devices/:id/revoke", false, &without_body<revoke_device>},
    policy::Route{"POST", "/v1/workspaces/join", true, &with_body<TokenBody, join_workspace>},
    policy::Route{"GET", "/v1/workspaces", false, &without_body<list_workspaces>},
};

}  // namespace

// Puts the state together in a fixed order: load the folder, set the access rules, index the audit
// log, sweep. A folder that cannot be loaded returns its error before any of the later steps.
Result<std::shared_ptr<AppState>, std::string> load_cloud_state(
    const std::filesystem::path& folder) {
  VX_TRY_ASSIGN(state, policy::load_state(folder));
  auto access = std::make_shared<CloudAccess>(read_retention(folder));
  // Handlers use state.access without a null test, so it has to be set before a router serves this
  // state. The same object does the sweep below.
  state->access = access;
  policy::index_audit_log(*state);
  // What the retention no longer keeps leaves the store before the first request.
  access->sweep_if_due(*state);
  return state;
}

// Hands the cloud's table to the shared router builder. The state should come from
// load_cloud_state, since one without the cloud rules would not give these handlers the access
// checks they rely on.
policy::Router build_cloud_router(std::shared_ptr<AppState> state) {
  return policy::build_router(std::move(state), kCloudRoutes);
}

}  // namespace vantrope::cloud
