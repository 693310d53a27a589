// The route handlers. Each one starts from a request that has passed the middleware and
// routing, whose path parameter, query and body have been read; its first own step is its
// caller check.
#pragma once

#include "bodies.hpp"
#include "vantrope/policy-server/access.hpp"
#include "vantrope/policy-server/audit.hpp"
#include "vantrope/policy-server/server.hpp"

namespace vantrope::policy {

// Server and devices.
Response handle_health(AppState& state, const Request& request);
Response handle_register_device(AppState& state, const Request& request,
                                const RegisterDeviceReq& body);
Response handle_org(AppState& state, const Request& request);

// Documents.
Response handle_list_documents(AppState& state, const Request& request);
Response handle_register_document(AppState& state, const Request& request,
                                  const RegisterDocReq& body);
Response handle_get_document(AppState& state, const Request& request);

// Document state controls.
Response handle_lock(AppState& state, const Request& request);
Response handle_unlock(AppState& state, const Request& request);
Response handle_revoke(AppState& state, const Request& request);
Response handle_report_tamper(AppState& state, const Request& request, const TamperReq& body);

// Key destruction by approval.
Response handle_destroy_key(AppState& state, const Request& request, const DestroyReq& body);

// Leases.
Response handle_issue_lease(AppState& state, const Request& request, const LeaseReq& body);

// Viewing sessions.
Response handle_open_session(AppState& state, const Request& request, const OpenSessionReq& body);
Response handle_close_session(AppState& state, const Request& request);
Response handle_search(AppState& state, const Request& request, const SearchAuditReq& body);

// AI sessions.
Response handle_checkpoint(AppState& state, const Request& request, const CheckpointReq& body);
Response handle_complete(AppState& state, const Request& request, const CompleteReq& body);

// Audit and receipt queries.
Response handle_audit(AppState& state, const Request& request, const AuditQuery& query);
Response handle_list_receipts(AppState& state, const Request& request);

// The serving server's rules on documents (access.hpp), where a handler meets one; nothing is
// refused and nothing added on the embedded server.
std::optional<Response> document_access(const AppState& state, const Store& store,
                                        std::string_view device_id, const DocRec& doc);
// One slice of the documents that the device may see (AccessRules::list_documents); every
// document on the embedded server.
DocumentSlice list_documents(const AppState& state, const Store& store, std::string_view device_id,
                             const std::optional<std::string>& after, std::size_t budget);
std::optional<Response> session_access(const AppState& state, const Store& store,
                                       std::string_view device_id, const SessionRec& session);
// The serving server's changes that time has made due in a document (access.hpp), run by the
// route before its handler; nothing on the embedded server. None: every document.
void touch_document(AppState& state, std::optional<std::string_view> document_id);
// The same for the document of a lease, when the lease is known.
void touch_lease_document(AppState& state, std::string_view lease_id);

// The test that opening a session applies to a stored lease; called with the store lock held.
// Changes nothing: counting the use is the caller's step.
std::optional<Response> check_lease(const Store& store, std::string_view lease_id,
                                    std::string_view document_id, std::string_view device_id,
                                    std::string_view purpose);

// The query fingerprint that a recorded search writes: the first 32 characters of query_fp,
// else the first 16 hexadecimal digits of SHA-256 of the trimmed query, else "none".
std::string query_fingerprint(std::string_view query_fp, std::string_view query);

}  // namespace vantrope::policy
