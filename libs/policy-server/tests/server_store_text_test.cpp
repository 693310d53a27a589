// The piece-by-piece writer of store.json gives the bytes of the store writer, through
// changes; changes made between its pieces are set right by the journal lines that made them.
#include <functional>

#include <gtest/gtest.h>

#include "store_text.hpp"
#include "vantrope/policy-server/store_journal.hpp"

namespace vantrope::policy {
namespace {

// The records are chosen for what is hard to write: quotes and a newline in a name, a key beyond
// ASCII, zero times, empty lists, and an optional time both present and absent.
Store sample_store() {
  Store store;
  store.devices["device_1"] = {
      "device_1", "lab \"PC\"\n", std::string(64, 'a'), "admin", {1772442904, 123456700}};
  // The map key differs from the device_id inside the record, so a writer that took one for the
  // other would give different text.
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
  // The same DocRec is reused, so doc_2 repeats doc_1 except for its id, its key share and its
  // empty group list.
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
  // The copy under s2 covers the closed form, with a closing time and no checkpoints. Its
  // session_id remains s1, since the key alone tells the two records apart.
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

// The whole text, written one record at a time.
std::string text_by_single_records(const Store& store) {
  // The writer is told the number of receipts at the start and takes the store itself anew with
  // each call.
  StoreTextWriter writer(store.receipts.size());
  std::string out;
  // write_some appends to out and returns true once the text is complete, so the loop needs no
  // body.
  while (!writer.write_some(store, 1, out)) {
  }
  return out;
}

TEST(StoreText, MatchesTheStoreWriterThroughChanges) {
  Store store;
  // An empty store is compared first, as its empty maps and list have a form of their own.
  EXPECT_EQ(store_text(store), store_to_pretty_json(store));

  store = sample_store();
  // The changes pile up on one store, so their order counts. The changed receipt is the copy
  // appended just before it, and the store is filled again after the emptying steps so that the
  // last step has something to clear.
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
    EXPECT_EQ(store_text(store), store_to_pretty_json(store));
    // Pieces of one record put a break at as many places as possible, so a comma or bracket lost
    // between two calls would show here.
    EXPECT_EQ(text_by_single_records(store), store_to_pretty_json(store));
  }
}

// A snapshot written while changes go on: each change lands between two pieces, and the text
// read back with every journal line made since the writer began gives the final store.
TEST(StoreText, ChangesBetweenPiecesAreSetRightByTheirJournalLines) {
  // These also run in order on one store. The rename of device_1 must come before its removal,
  // because at() throws for a missing key. The last change adds and drops doc_3 at once, so the
  // store ends as it began, and a journal line is still expected for it.
  const std::vector<std::pair<std::string, std::function<void(Store&)>>> changes{
      {"a record written already changes",
       [](Store& s) { s.devices.at("device_1").device_name = "x"; }},
      {"a record not reached yet changes", [](Store& s) { s.sessions.at("s2").status = "open"; }},
      {"a record written already goes", [](Store& s) { s.devices.erase("device_1"); }},
      {"a record not reached yet goes", [](Store& s) { s.pending_destroys.erase("doc_2"); }},
      {"a record added before the walk",
       [](Store& s) { s.devices["a_first"] = s.devices.at("키 \"2\""); }},
      {"a record added after the walk",
       [](Store& s) { s.leases["zz_last"] = s.leases.at("lease_1"); }},
      {"a receipt appended", [](Store& s) { s.receipts.push_back(s.receipts.front()); }},
      {"a record added and dropped again",
       [](Store& s) {
         s.documents["doc_3"] = s.documents.at("doc_1");
         s.documents.erase("doc_3");
       }},
  };
  // The starting piece moves along the walk, so the same change meets records already written in
  // one round and records still to come in another.
  for (std::size_t at = 0; at < 14; ++at) {
    SCOPED_TRACE("changes from piece " + std::to_string(at));
    Store store = sample_store();
    StoreTextWriter writer(store.receipts.size());
    std::string text;
    std::vector<StoreChanges> lines;
    std::size_t next = 0;
    for (std::size_t piece = 0; !writer.write_some(store, 1, text); ++piece) {
      // From piece number at onward, one change follows each piece. With at = 3, the pieces 0, 1
      // and 2 pass without a change and the first change comes after piece 3.
      if (piece < at || next == changes.size()) continue;
      // store_changes compares two whole stores, so a full copy has to be taken before the change.
      const Store before = store;
      changes[next++].second(store);
      auto line = store_changes(before, store);
      ASSERT_TRUE(line.has_value());
      lines.push_back(*line);
    }
    // The walk may end before the changes run out. The rest are made after the text is complete
    // and reach the final store through their lines alone.
    for (; next < changes.size(); ++next) {
      const Store before = store;
      changes[next].second(store);
      lines.push_back(*store_changes(before, store));
    }
    auto read = read_store(text);
    // The text may mix older and newer records, yet it must still be a store that can be read.
    ASSERT_TRUE(read.ok()) << text;
    // The writer was given a count of 1. If the receipt appended during the walk were in the text
    // as well, its journal line would add it a second time.
    EXPECT_EQ(read->receipts.size(), 1u) << "only the receipts made before the walk began";
    // The lines are applied in the order they were made, onto a text that may already hold some of
    // their changes. Applying such a line again must therefore do no harm.
    for (const StoreChanges& line : lines) apply_changes(*read, line);
    EXPECT_EQ(*read, store);
  }
}

}  // namespace
}  // namespace vantrope::policy
