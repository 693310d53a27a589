// A store with a record of every kind, for the tests of store.json and of its journal.
#pragma once

#include <string_view>

#include "vantrope/policy-server/store.hpp"

namespace vantrope::policy::testing {

// Takes the value without testing for a failed parse, so it is meant for literal times known to
// parse.
inline UtcTime at(std::string_view text) { return parse_rfc3339(text).value(); }

// The records point at one another by id (doc_1, device_a, lease_1), and tests look them up by
// those ids. Not every reference resolves: sess_2 names lease_2, which has no record here.
inline Store full_store() {
  Store s;
  s.devices["device_a"] = {"device_a", "lab PC", std::string(64, 'e'), "admin",
                           at("2026-03-02T09:00:00.1234567Z")};
  // A multi-byte UTF-8 character and quotation marks, so that writing the name as JSON needs both
  // kept whole.
  s.devices["device_b"] = {"device_b", "\xED\x95\x9C \"x\"", "ff", "member",
                           at("2026-03-02T09:00:01Z")};
  DocRec d;
  d.document_id = "doc_1";
  d.label = "Quarterly report";
  d.sealed_document_digest = "00ff";
  d.state = "OPEN_HUMAN";
  d.policy = {true, false, "LOCKED", 300, false, true, false};
  d.policy_version = 3;
  d.k_policy_b64 = "c2hhcmU=";
  d.groups = {2, 1, 2};
  d.owner_device = "device_a";
  d.registered_at = at("2026-03-02T09:10:00.5Z");
  s.documents[d.document_id] = d;
  // Extreme values on purpose: an end time whose year has five digits and a sign, and
  // 18446744073709551615, the largest 64-bit unsigned number, which a reader going through a
  // double would round.
  Lease l{"lease_1",
          "doc_1",
          "device_a",
          "human_view",
          "conn",
          {2, 1, 2},
          at("2026-03-02T09:15:04.123456Z"),
          at("+12026-03-02T09:15:04.123456Z"),
          1,
          18446744073709551615u,
          "00112233445566778899aabbccddeeff"};
  s.leases[l.lease_id] = {l, 1, l.not_before};
  SessionRec open{
      "sess_1",    "doc_1", "lease_1", "human_view", "open", {}, at("2026-03-02T09:15:05Z"),
      std::nullopt};
  // The second event carries 4294967295, the largest 32-bit unsigned number, and an empty text.
  SessionRec done{
      "sess_2",
      "doc_1",
      "lease_2",
      "ai_process",
      "completed",
      {{1, "chunk", at("2026-03-02T09:15:06Z")}, {4294967295u, "", at("2026-03-02T09:15:07Z")}},
      at("2026-03-02T09:15:05Z"),
      at("2026-03-02T09:16:00Z")};
  s.sessions[open.session_id] = open;
  s.sessions[done.session_id] = done;
  Receipt r{"rcpt_1",
            "doc_1",
            "00ff",
            "sess_2",
            "ai_process",
            "conn",
            "model/1",
            {1, 3},
            "in",
            "out",
            "fp",
            at("2026-03-02T09:15:05Z"),
            at("2026-03-02T09:16:00Z"),
            "LOCKED"};
  // Both entries hold the same receipt and signature and differ only in the middle field, so
  // receipts cannot be told apart by receipt id.
  s.receipts = {{r, "Ynl0ZXM=", "c2ln"}, {r, "b3RoZXI=", "c2ln"}};
  s.pending_destroys["doc_1"] = {"doc_1", "device_a", {"device_a"}, 2, at("2026-03-02T09:20:00Z")};
  return s;
}

// A record of every workspace kind, as the cloud server keeps them: one workspace with an
// admin and a revoked recipient, an enrolment token, an invitation and what it gave; and the
// id of a session record dropped past its retention.
inline void add_workspace_records(Store& store) {
  // Seconds and nanoseconds: the same second as the lease's start, 09:15:04, with a fraction of
  // .1234567.
  constexpr UtcTime kAt{1772442904, 123456700};
  store.workspaces["org_1"] = {"org_1", "팀 \"A\"", "device_1", kAt};
  store.members[member_key("org_1", "device_1")] = {"org_1", "device_1", "admin", kAt,
                                                    std::nullopt};
  store.members[member_key("org_1", "device_2")] = {"org_1", "device_2", "recipient", kAt, kAt};
  // The 64-character string is both the map key and the record's first field; the two must stay
  // equal.
  store.enrollments[std::string(64, 'e')] = {std::string(64, 'e'), "org_1", "member",    3, 1, kAt,
                                             "device_1",           kAt,     std::nullopt};
  // One use of two is counted, which matches the single grant below. Tests that add claims count
  // on from this 1.
  store.invitations[std::string(64, 'i')] = {
      std::string(64, 'i'), "doc_1", "org_1", 2, 1, kAt, 0, 5, "device_1", kAt, kAt};
  store.grants[grant_key("doc_1", "device_2")] = {
      "doc_1", "device_2", std::string(64, 'i'), kAt, std::nullopt, 5, 2};
  store.document_workspaces["doc_1"] = {"doc_1", "org_1"};
  store.dropped_sessions["sess_0"] = {"doc_1"};
}

}  // namespace vantrope::policy::testing
