// Stores that the state-control, destruction, audit and AI-session tests write before the
// server starts, and the look-ups they share.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "test_client.hpp"
#include "vantrope/policy-server/store.hpp"

namespace vantrope::policy::testing {

inline const UtcTime kSeededAt{1772442904, 250000000};  // 2026-03-02T09:15:04.250Z

inline DeviceRec device_rec(std::string id, std::string_view role) {
  DeviceRec rec;
  rec.device_id = id;
  rec.device_name = id + " PC";
  // A secret of the registered form (64 hexadecimal characters), distinct per device id.
  std::string seed_bytes;
  while (seed_bytes.size() < 32) seed_bytes += id;
  seed_bytes.resize(32);
  rec.device_secret = hex_encode(as_bytes(seed_bytes));
  rec.role = std::string(role);
  rec.registered_at = kSeededAt;
  return rec;
}

inline Device as_device(const DeviceRec& rec) {
  return {rec.device_id, rec.device_secret, rec.role};
}

inline DocRec doc_rec(std::string id, std::string_view state, std::string_view owner) {
  DocRec doc;
  doc.document_id = id;
  doc.label = "Quarterly report";
  doc.sealed_document_digest = std::string(64, 'd');
  doc.state = std::string(state);
  doc.policy.human_view_allowed = true;
  doc.policy.post_ai_state = "LOCKED";
  doc.policy.lease_seconds = 300;
  doc.policy_version = 1;
  if (state != "DESTROYED_KEY") doc.k_policy_b64 = "AAECAwQFBgcICQoLDA0ODw==";
  doc.groups = {1, 2, 3};
  doc.owner_device = std::string(owner);
  doc.registered_at = kSeededAt;
  return doc;
}

inline void add(Store& store, DeviceRec rec) { store.devices[rec.device_id] = std::move(rec); }
inline void add(Store& store, DocRec rec) { store.documents[rec.document_id] = std::move(rec); }
inline void add(Store& store, SessionRec rec) { store.sessions[rec.session_id] = std::move(rec); }

// Writes store.json (and config.json when given) into a server folder that has not started.
inline void seed(const fs::path& folder, const Store& store,
                 std::optional<std::string_view> config = std::nullopt) {
  write_text(folder / kStoreFile, store_to_pretty_json(store));
  if (config) write_text(folder / kConfigFile, *config);
}

// store.json as it is on disk now.
inline nlohmann::ordered_json stored(const fs::path& folder) {
  return nlohmann::ordered_json::parse(saved_text(folder));
}

// The events of the audit route, optionally for one document.
inline std::vector<nlohmann::json> audit_events(const Client& client, const Device& as,
                                                std::string_view query = "") {
  const Reply reply = client.get("/v1/audit" + std::string(query), &as);
  EXPECT_EQ(reply.status, 200u) << reply.body;
  const auto answer = reply.json();
  std::vector<nlohmann::json> events;
  if (answer.is_object() && answer["events"].is_array())
    for (const auto& event : answer["events"]) events.push_back(event);
  return events;
}

inline std::vector<nlohmann::json> document_events(const Client& client, const Device& as,
                                                   std::string_view document_id) {
  return audit_events(client, as, "?document_id=" + std::string(document_id));
}

// The detail answer of one document (empty when it is refused).
inline nlohmann::json document(const Client& client, const Device& as, std::string_view id) {
  const Reply reply = client.get("/v1/documents/" + std::string(id), &as);
  return reply.status == 200 ? reply.json() : nlohmann::json();
}

// A human-view lease and a session opened with it: the document is then OPEN_HUMAN.
inline void open_human_view(const Client& client, const Device& as, std::string_view document_id,
                            std::string_view session_id) {
  const Reply lease = client.post("/v1/documents/" + std::string(document_id) + "/leases",
                                  R"({"purpose":"human_view"})", &as);
  ASSERT_EQ(lease.status, 200u) << lease.body;
  const nlohmann::json open = {{"lease_id", lease.json()["lease"]["lease_id"]},
                               {"purpose", "human_view"}};
  const Reply opened =
      client.post("/v1/sessions/" + std::string(session_id) + "/open", open.dump(), &as);
  ASSERT_EQ(opened.status, 200u) << opened.body;
}

}  // namespace vantrope::policy::testing
