// The kept-text writer of store.json gives the bytes of the store writer, through changes.
#include <functional>

#include <gtest/gtest.h>

#include "store_text.hpp"

namespace vantrope::policy {
namespace {

Store sample_store() {
  Store store;
  store.devices["device_1"] = {
      "device_1", "lab \"PC\"\n", std::string(64, 'a'), "admin", {1772442904, 123456700}};
  store.devices["키 \"2\""] = {"device_2", "", std::string(64, 'b'), "member", {0, 0}};
  DocRec doc;
  doc.document_id = "doc_1";
  doc.label = "Quarterly report";
  doc.sealed_document_digest = std::string(64, 'c');
  doc.state = "DESTROYED_KEY";
  doc.policy = {true, false, "LOCKED", 300, true, false, true};
  doc.policy_version = 2;
  doc.groups = {1, 2};
  doc.owner_device = "device_1";
  doc.registered_at = {1772442600, 500000000};
  store.documents["doc_1"] = doc;
  doc.document_id = "doc_2";
  doc.k_policy_b64 = "AAEC";
  doc.groups = {};
  store.documents["doc_2"] = doc;
  LeaseRec lease;
  lease.lease.lease_id = "lease_1";
  lease.lease.document_id = "doc_1";
  lease.lease.device_id = "device_1";
  lease.lease.purpose = "human_view";
  lease.lease.ai_connector_id = "abc";
  lease.lease.allowed_groups = {1, 2};
  lease.lease.not_before = lease.issued_at = {1772442904, 123456700};
  lease.lease.expires_at = {1772443204, 123456700};
  lease.lease.nonce = std::string(32, 'e');
  store.leases["lease_1"] = lease;
  SessionRec session{"s1",
                     "doc_1",
                     "lease_1",
                     "ai_process",
                     "open",
                     {{1, "chunk-1", {1772442920, 500000000}}},
                     {1772442904, 250000000},
                     std::nullopt};
  store.sessions["s1"] = session;
  session.status = "closed";
  session.checkpoints.clear();
  session.closed_at = UtcTime{1772443000, 0};
  store.sessions["s2"] = session;
  Receipt receipt{"rcpt_1",
                  "doc_1",
                  "d",
                  "s1",
                  "ai_process",
                  "c",
                  "m",
                  {3, 1},
                  "i",
                  "o",
                  "f",
                  {1772442904, 250000000},
                  {1772442970, 123456700},
                  "LOCKED"};
  store.receipts.push_back({receipt, "Ynl0ZXM=", "c2ln"});
  store.pending_destroys["doc_2"] = {"doc_2", "device_1", {"device_1"}, 2, {1772442904, 0}};
  return store;
}

TEST(StoreText, MatchesTheStoreWriterThroughChanges) {
  StoreTextCache cache;
  Store store;
  EXPECT_EQ(cache.build(store), store_to_pretty_json(store));

  store = sample_store();
  const std::vector<std::pair<std::string, std::function<void(Store&)>>> changes{
      {"first text", [](Store&) {}},
      {"unchanged", [](Store&) {}},
      {"one field of one record", [](Store& s) { s.documents["doc_1"].state = "LOCKED"; }},
      {"a nested list",
       [](Store& s) {
         s.sessions["s1"].checkpoints.push_back({2, "x", {}});
       }},
      {"a record added", [](Store& s) { s.leases["lease_0"] = s.leases["lease_1"]; }},
      {"a record removed", [](Store& s) { s.devices.erase("device_1"); }},
      {"a receipt appended", [](Store& s) { s.receipts.push_back(s.receipts.front()); }},
      {"a receipt changed", [](Store& s) { s.receipts.back().signature_b64 = "eA=="; }},
      {"a map emptied", [](Store& s) { s.pending_destroys.clear(); }},
      {"receipts emptied", [](Store& s) { s.receipts.clear(); }},
      {"filled again", [](Store& s) { s = sample_store(); }},
      {"everything emptied", [](Store& s) { s = Store{}; }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    change(store);
    EXPECT_EQ(cache.build(store), store_to_pretty_json(store));
  }
}

}  // namespace
}  // namespace vantrope::policy
