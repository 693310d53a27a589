// The cloud server's rules in place of the embedded ones: requests signed in the cloud form,
// and workspaces that keep every document, device and count to themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "record_retention.hpp"
#include "vantrope/policy-server/access.hpp"

namespace vantrope::cloud {

using policy::AppState;
using policy::DocRec;
using policy::Request;
using policy::Response;
using policy::Store;

// How far a request's timestamp may lie from the server's clock, in seconds. Nonces are kept
// for twice as long, so that no request can be replayed while its timestamp is accepted.
inline constexpr std::int64_t kTimestampWindow = 300;
// The newest events that an audit answer holds: the log keeps every event, and an answer costs
// what it holds, not the log's length.
inline constexpr std::size_t kAuditAnswerEvents = 1000;
// And the bytes of their lines that it holds at most, so that a few long lines (a search's
// pages, a tamper report's detail) cannot make an answer slow. A line is never longer than a
// request body, so the newest line always fits.
inline constexpr std::size_t kAuditAnswerBytes = 4 * 1024 * 1024;

class CloudAccess final : public policy::AccessRules {
 public:
  explicit CloudAccess(Retention retention = {}) : sweep_(retention) {}

  std::optional<Response> verify_request(AppState& state, Request& request) const override;
  std::optional<Response> verify_signature(AppState& state, Request& request) const override;
  Result<std::string, Response> authenticate(AppState& state,
                                             const Request& request) const override;
  std::optional<Response> require_admin(const Store& store, std::string_view device_id,
                                        std::string_view document_id) const override;
  std::optional<Response> document_access(const Store& store, std::string_view device_id,
                                          const DocRec& doc) const override;
  policy::DocumentSlice list_documents(const Store& store, std::string_view device_id,
                                       const std::optional<std::string>& after,
                                       std::size_t budget) const override;
  std::optional<Response> session_access(const Store& store, std::string_view device_id,
                                         const policy::SessionRec& session,
                                         const DocRec* doc) const override;
  std::optional<Response> register_document(Store& store, const Request& request,
                                            std::string_view device_id,
                                            const DocRec& doc) const override;
  std::optional<Response> issue_lease(Store& store, std::string_view device_id,
                                      const DocRec& doc) const override;
  void describe_document(const Store& store, std::string_view device_id, const DocRec& doc,
                         policy::Json& answer) const override;
  bool audit_visible(const Store& store, std::string_view device_id,
                     const policy::AuditEvent& event) const override;
  std::vector<std::string> audit_devices(const Store& store,
                                         std::string_view device_id) const override;
  std::optional<policy::AuditLimit> audit_limit() const override {
    return policy::AuditLimit{kAuditAnswerEvents, kAuditAnswerBytes};
  }
  void touch_document(AppState& state, std::optional<std::string_view> document_id) const override;

  // Drops the records that the retention no longer keeps, when a sweep is due.
  void sweep_if_due(AppState& state) const { sweep_.run_if_due(state); }
  const RetentionSweep& sweep() const { return sweep_; }

 private:
  // Whether the nonce is new for the device; it is then kept. Old nonces are dropped.
  bool take_nonce(const std::string& device_id, const std::string& nonce, std::int64_t now) const;

  mutable std::mutex nonce_mutex_;
  mutable std::set<std::string> nonces_;  // device id "/" nonce
  // The same in the order they were seen, with the time, so that old ones leave from the front.
  mutable std::deque<std::pair<std::int64_t, std::string>> nonce_order_;
  RetentionSweep sweep_;
};

// The routes that need no signature: the health probe and the device registration.
bool is_unsigned_route(const Request& request);

}  // namespace vantrope::cloud
