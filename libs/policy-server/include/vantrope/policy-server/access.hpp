// What a server that serves several workspaces (the cloud server) puts in place of the
// embedded server's rules on callers and documents. The embedded server has none: every
// registered device sees every document, and devices prove themselves with their secret.
//
// The hooks that take a `Store&` run under the store lock, in the hold in which the handler
// makes its own change, so that the records they add or change are saved, or undone, with it.
// Every hook answers nothing to let the request go on, or the refusal to answer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrope/policy-server/audit.hpp"
#include "vantrope/policy-server/server.hpp"
#include "vantrope/policy-server/store.hpp"

namespace vantrope::policy {

// What one audit answer holds at most: the newest events, as many as fit both bounds.
struct AuditLimit {
  std::size_t events = 0;
  std::size_t bytes = 0;  // of the events' lines in the log
};

// One slice of the document list: the keys of the documents that the caller may see, in key
// order, and the key after which the list goes on; none once it is over.
struct DocumentSlice {
  std::vector<std::string> keys;
  std::optional<std::string> more;
};

class AccessRules {
 public:
  virtual ~AccessRules() = default;

  // The request-signature middleware, in front of every route and of the 404 and 405 answers:
  // what the headers alone decide.
  virtual std::optional<Response> verify_request(AppState& state, Request& request) const = 0;
  // The signature itself, once the body is at hand, just before the route's own steps; it may
  // set the request's proven_device. A signature covers the body, so with these rules every
  // POST route receives its body (as JSON), also where the embedded route does not read it.
  virtual std::optional<Response> verify_signature(AppState& state, Request& request) const = 0;
  // The caller check of every route that acts for a device: the caller's device id.
  virtual Result<std::string, Response> authenticate(AppState& state,
                                                     const Request& request) const = 0;
  // The admin check of a route that controls one document (lock, unlock, revoke, destroy-key).
  virtual std::optional<Response> require_admin(const Store& store, std::string_view device_id,
                                                std::string_view document_id) const = 0;

  // Whether the device may see and use the document.
  virtual std::optional<Response> document_access(const Store& store, std::string_view device_id,
                                                  const DocRec& doc) const = 0;
  // The documents past `after` (from the first when none) that the device may see, found by
  // looking at no more than `budget` of them: those that document_access lets it see, and no
  // other, so that a list built slice by slice is what a walk of every document would give.
  virtual DocumentSlice list_documents(const Store& store, std::string_view device_id,
                                       const std::optional<std::string>& after,
                                       std::size_t budget) const = 0;
  // Whether the device may close or report on the session; `doc` is its document, when known.
  virtual std::optional<Response> session_access(const Store& store, std::string_view device_id,
                                                 const SessionRec& session,
                                                 const DocRec* doc) const = 0;
  // As the device registers the document (not yet in the store): the records kept beside it.
  virtual std::optional<Response> register_document(Store& store, const Request& request,
                                                    std::string_view device_id,
                                                    const DocRec& doc) const = 0;
  // As a lease of the document is made for the device: the use it counts.
  virtual std::optional<Response> issue_lease(Store& store, std::string_view device_id,
                                              const DocRec& doc) const = 0;
  // Members that the document's answer gains for the device.
  virtual void describe_document(const Store& store, std::string_view device_id, const DocRec& doc,
                                 Json& answer) const = 0;
  // Whether the device may read the audit event. An event that names a document only when
  // list_documents gives the device that document, one that names none only when its device
  // is one of audit_devices: an audit answer looks for the events it may hold there alone.
  virtual bool audit_visible(const Store& store, std::string_view device_id,
                             const AuditEvent& event) const = 0;
  // The devices whose events without a document the device may read.
  virtual std::vector<std::string> audit_devices(const Store& store,
                                                 std::string_view device_id) const = 0;
  // What an audit answer holds at most, the newest events; none: every event.
  virtual std::optional<AuditLimit> audit_limit() const = 0;

  // As a route comes to a document (a lease, a session's opening, a read of the document),
  // before its handler: the changes that time alone has made due in its records, each saved
  // and audited like a handler's. Runs ahead of the handler, in holds of the store lock of its
  // own, so that it is no part of the handler's answer. None: every document.
  virtual void touch_document(AppState& state,
                              std::optional<std::string_view> document_id) const = 0;
};

// Keeps an index of audit.jsonl's lines for the state's audit answers, so that each reads the
// lines of what its caller may see: for rules that limit the answer (audit_limit), once
// `access` is set and before the server serves. The log is read whole here.
void index_audit_log(AppState& state);

}  // namespace vantrope::policy
