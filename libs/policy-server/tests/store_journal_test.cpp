// The journal beside store.json: its line format, changes of every kind replayed onto the
// store they follow, the secrets that force a whole write, and what a crash or damage leaves.
#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <type_traits>
#include <utility>

#include "store_fixture.hpp"
#include "vantrope/policy-server/store_journal.hpp"
#include "vantrope/seal-core/crypto.hpp"

namespace vantrope::policy {
namespace {

using testing::at;
using testing::full_store;

// The fixed name, role and time end up in the exact journal bytes that tests below compare, so a
// change here also changes their expected check digits.
DeviceRec device(std::string id, std::string secret = "ff") {
  return {id, "pc", std::move(secret), "admin", at("2026-03-02T09:00:00Z")};
}

using Edit = std::function<void(Store&)>;

// An edit runs more than once, each time on a fresh copy of the same store, so it must give the
// same result every time and keep no state of its own.
struct ChangeCase {
  const char* name;
  Edit edit;
};

// Two of the cases, the first and the record that is only read, leave the store equal to what it
// was. They must come out as empty changes, yet still make a line that replays.
const ChangeCase kChanges[] = {
    {"nothing", [](Store&) {}},
    {"new device", [](Store& s) { s.devices["device_c"] = device("device_c"); }},
    {"document state", [](Store& s) { s.documents["doc_1"].state = "REVOKED"; }},
    {"lease dropped", [](Store& s) { s.leases.clear(); }},
    {"lease used",
     [](Store& s) {
       s.leases["lease_1"].used_sessions = 1;
       s.sessions["sess_3"] = {
           "sess_3",    "doc_1", "lease_1", "human_view", "open", {}, at("2026-03-02T09:15:05Z"),
           std::nullopt};
     }},
    {"receipt appended", [](Store& s) { s.receipts.push_back(s.receipts.front()); }},
    {"every document through iteration",
     [](Store& s) {
       for (auto&& [id, doc] : s.documents) doc.state = "LOCKED";
     }},
    {"a record read without const, left as it was", [](Store& s) { (void)s.leases.at("lease_1"); }},
    {"pending destroy",
     [](Store& s) {
       // An erasure and an insertion in the same map, so one line has to carry both a drop and a
       // put for it.
       s.pending_destroys.erase("doc_1");
       s.pending_destroys["doc_2"] = {
           "doc_2", "device_a", {"device_a"}, 2, at("2026-03-02T09:20:00Z")};
     }},
    {"everything at once",
     [](Store& s) {
       // Mixes drops, puts, a field that becomes empty and an appended receipt in one line, in
       // case one kind disturbs another.
       s.devices.erase("device_a");
       s.devices["device_c"] = device("device_c");
       s.documents["doc_1"].k_policy_b64.reset();
       s.leases.clear();
       s.receipts.push_back(s.receipts.front());
     }},
};

// Each change, found by comparing records and by the maps' notes, makes one journal line that
// replays `before` into the changed store.
void expect_lines_replay(const Store& before, std::span<const ChangeCase> cases) {
  // The journal's header names this exact text by its hash, so the same string must serve for
  // making the header and for the replay.
  const std::string before_text = store_to_pretty_json(before);
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Store after = before;
    c.edit(after);
    // No value would mean that the change cannot be written as a line; every case passed here must
    // be one that can.
    const auto changes = store_changes(before, after);
    ASSERT_TRUE(changes.has_value());
    EXPECT_EQ(changes->empty(), after == before);

    // The maps' notes find the same changes as comparing every record.
    Store noted = before;
    // Takes away any notes the copy starts with, so that the next take reports the edit alone.
    ASSERT_TRUE(take_store_changes(before, noted).has_value());
    c.edit(noted);
    // This relies on notes and the earlier call on a full comparison; equal results show that no
    // way of changing a record goes unnoted.
    EXPECT_EQ(take_store_changes(before, noted), changes);
    Store unchanged = before;
    apply_changes(unchanged, *changes);
    // The saved side has now caught up with the edited store, so a second take has nothing left to
    // report.
    EXPECT_EQ(take_store_changes(unchanged, noted), StoreChanges{}) << "the notes were forgotten";

    Store applied = before;
    apply_changes(applied, *changes);
    EXPECT_EQ(applied, after);

    // Through the text of a journal: header, the line, and the free space after it.
    std::string journal = journal_header(before_text) + journal_line(*changes);
    // Zero bytes stand for room kept at the end of the file. The replay must take them as the end
    // of the lines and not as a damaged line.
    journal.append(64, '\0');
    // Starts from the parsed text instead of a copy of the store, as a restart would, so a value
    // lost in writing or reading shows up here too.
    Store replayed = read_store(before_text).value();
    const JournalReplay replay = replay_journal(replayed, before_text, journal);
    EXPECT_EQ(replay.outcome, JournalReplay::Outcome::Applied);
    // One line is counted even when its changes are empty.
    EXPECT_EQ(replay.lines, 1u);
    EXPECT_EQ(replayed, after);
  }
}

TEST(StoreJournal, EveryKindOfChangeReplaysOntoTheStoreItFollows) {
  expect_lines_replay(full_store(), kChanges);
}

// An active member of org_1; tests that claim an invitation pair it with a grant to the same
// device.
MemberRec recipient(std::string device_id) {
  return {"org_1", std::move(device_id), "recipient", at("2026-03-02T10:00:00Z"), std::nullopt};
}

// These edits need the records of add_workspace_records: they reach most of them with at(), which
// does not create a missing record as operator[] would.
const ChangeCase kWorkspaceChanges[] = {
    {"new workspace with its admin device",
     [](Store& s) {
       s.devices["device_c"] = device("device_c");
       s.workspaces["org_2"] = {"org_2", "pc의 워크스페이스", "device_c",
                                at("2026-03-02T10:00:00Z")};
       s.members[member_key("org_2", "device_c")] = {"org_2", "device_c", "admin",
                                                     at("2026-03-02T10:00:00Z"), std::nullopt};
     }},
    {"enrolment token used", [](Store& s) { s.enrollments.at(std::string(64, 'e')).uses = 2; }},
    {"invitation claimed",
     [](Store& s) {
       // The counted use, the grant and the member go into one line, so a cut leaves all three or
       // none.
       s.invitations.at(std::string(64, 'i')).uses = 2;
       s.grants[grant_key("doc_1", "device_3")] = {"doc_1",
                                                   "device_3",
                                                   std::string(64, 'i'),
                                                   at("2026-03-02T10:00:00Z"),
                                                   at("2026-03-03T10:00:00Z"),
                                                   5,
                                                   0};
       s.members[member_key("org_1", "device_3")] = recipient("device_3");
     }},
    {"grant view counted", [](Store& s) { s.grants.at(grant_key("doc_1", "device_2")).views = 3; }},
    {"member revoked",
     [](Store& s) {
       s.members.at(member_key("org_1", "device_1")).revoked_at = at("2026-03-02T10:00:00Z");
     }},
    {"enrolment and invitation revoked",
     [](Store& s) {
       s.enrollments.at(std::string(64, 'e')).revoked_at = at("2026-03-02T10:00:00Z");
       s.invitations.at(std::string(64, 'i')).revoked_at = at("2026-03-02T10:00:01Z");
     }},
    {"document placed in a workspace",
     [](Store& s) {
       // There is no document record for doc_2 in this store. The link is journaled by itself and
       // does not depend on one.
       s.document_workspaces["doc_2"] = {"doc_2", "org_1"};
     }},
    {"a closed session dropped, its id kept",
     [](Store& s) {
       // Both halves belong in one line: with the erasure alone, a crash could leave no trace that
       // the session had existed.
       s.sessions.erase("sess_2");
       s.dropped_sessions["sess_2"] = {"doc_1"};
     }},
    {"every member through iteration",
     [](Store& s) {
       for (auto&& [key, member] : s.members) member.role = "member";
     }},
    {"every workspace record dropped",
     [](Store& s) {
       // Empties all seven workspace maps, so the line consists of drops and the replayed store
       // must equal one whose maps are empty.
       s.workspaces.erase("org_1");
       s.members.clear();
       s.enrollments.erase(std::string(64, 'e'));
       s.invitations.clear();
       s.grants.clear();
       s.document_workspaces.erase("doc_1");
       s.dropped_sessions.erase("sess_0");
     }},
};

TEST(StoreJournal, EveryKindOfWorkspaceChangeReplaysOntoTheStoreItFollows) {
  Store before = full_store();
  testing::add_workspace_records(before);
  expect_lines_replay(before, kWorkspaceChanges);
}

// The server keeps the live store and the one on disk side by side: each record that did not
// change since the last write is held once, by both.
TEST(StoreJournal, AStoreAndItsCopyKeepEachUnchangedRecordOnce) {
  // The parameters are const references, so find() is the reading kind and the test does not
  // itself separate the records it looks at. The type is stripped of const and reference to reach
  // the map's static function.
  const auto shared = [](const auto& a, const auto& b, const std::string& key) {
    return std::remove_cvref_t<decltype(a)>::same_record(a.find(key), b.find(key));
  };
  // Reads go through const: an access that may change a record copies it.
  Store saved = full_store();
  // Copying a store makes the two share records; no record is duplicated until one side asks for
  // it in a way that may change it.
  Store live = saved;
  // The saved store is not const, so a plain at() would count as a possible change and split the
  // record before the test begins.
  const std::uint32_t used = std::as_const(saved).leases.at("lease_1").used_sessions;
  EXPECT_TRUE(shared(live.leases, saved.leases, "lease_1"));

  live.leases.at("lease_1").used_sessions = used + 5;
  (void)live.documents.at("doc_1");  // copied for a change that never came
  // Writes back the text each device already has. Every device record is split from the saved one,
  // but none of them differs.
  for (auto&& [id, device] : live.devices) device.device_name = std::string(device.device_name);
  EXPECT_EQ(std::as_const(saved).leases.at("lease_1").used_sessions, used)
      << "a change reached the copy";
  EXPECT_FALSE(shared(live.leases, saved.leases, "lease_1"));
  // Sessions were never touched, so splitting a lease must not have split the records of other
  // maps.
  EXPECT_TRUE(shared(live.sessions, saved.sessions, "sess_1"));

  // A write: the change goes to the saved store, which then holds the live store's record.
  const auto changes = take_store_changes(saved, live);
  ASSERT_TRUE(changes.has_value());
  // Three maps were reached for writing, but only the lease differs. Records that compare equal
  // stay out of the changes.
  EXPECT_EQ(changes->put.leases.size(), 1u);
  EXPECT_TRUE(changes->put.documents.empty());
  EXPECT_TRUE(changes->put.devices.empty());
  apply_changes(saved, *changes);
  EXPECT_EQ(saved, live);
  EXPECT_TRUE(shared(live.leases, saved.leases, "lease_1"));
  // This document was split without changing, so it is not in the changes, and applying them never
  // sees the live store. It is the take, which has both stores, that must join such records again.
  EXPECT_TRUE(shared(live.documents, saved.documents, "doc_1"));
  // Walks the live devices as const, because a walk that may write would split them just before
  // the check.
  for (const auto& [id, device] : std::as_const(live).devices)
    EXPECT_TRUE(shared(live.devices, saved.devices, id)) << id;

  // A record made from arguments that hold its own key is filed under that key.
  DeviceRec added = device("device_c");
  // The key argument refers into the record that the second argument moves from. If the record
  // were built first and the key read afterwards, the device could be filed under an empty id,
  // which the last check rules out.
  live.devices.emplace(added.device_id, std::move(added));
  // The value passed in is the very record being replaced, so it must not be destroyed before it
  // has been copied.
  live.leases.insert_or_assign(std::string("lease_1"), std::as_const(live).leases.at("lease_1"));
  EXPECT_TRUE(std::as_const(live).devices.contains("device_c"));
  EXPECT_FALSE(std::as_const(live).devices.contains(""));
}

TEST(StoreJournal, ReceiptsChangedOtherThanByAppendingCannotBeALine) {
  const Store before = full_store();
  Store after = before;
  // A line can only add receipts at the end. Neither an edited receipt nor a shorter list can be
  // expressed that way, so both give no value, which is the caller's sign that a line will not do.
  after.receipts.front().signature_b64 = "b3RoZXI=";
  EXPECT_FALSE(store_changes(before, after).has_value());
  after.receipts.clear();
  EXPECT_FALSE(store_changes(before, after).has_value());
}

TEST(StoreJournal, ChangesThatTakeASecretOutOfTheStoreAreNamed) {
  struct Case {
    const char* name;
    Edit edit;
    // Whether the edit makes a secret that the older store holds disappear from the newer one.
    bool removes;
  };
  // A replaced secret counts like a dropped one, since the old value is gone from the store in
  // both cases. A new device brings a secret in but takes none out, so it is false.
  const Case cases[] = {
      {"device dropped", [](Store& s) { s.devices.clear(); }, true},
      {"device secret changed", [](Store& s) { s.devices["device_a"].device_secret = "00"; }, true},
      {"document dropped", [](Store& s) { s.documents.clear(); }, true},
      {"key share destroyed", [](Store& s) { s.documents["doc_1"].k_policy_b64.reset(); }, true},
      {"key share replaced", [](Store& s) { s.documents["doc_1"].k_policy_b64 = "eA=="; }, true},
      {"document state", [](Store& s) { s.documents["doc_1"].state = "REVOKED"; }, false},
      {"new device", [](Store& s) { s.devices["device_c"] = device("device_c"); }, false},
      {"lease dropped", [](Store& s) { s.leases.clear(); }, false},
      // Tokens and codes are kept only as digests: no workspace record holds a secret.
      {"workspace records dropped",
       [](Store& s) {
         s.enrollments.clear();
         s.invitations.clear();
         s.members.clear();
       },
       false},
  };
  Store before = full_store();
  testing::add_workspace_records(before);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store after = before;
    c.edit(after);
    // The older store is passed along because a drop lists only keys; whether a secret went with
    // the record can be seen only in the older record.
    EXPECT_EQ(removes_secrets(before, store_changes(before, after).value()), c.removes);
  }
}

// The bytes of a header and a line, as a reader in another language would check them.
TEST(StoreJournal, LinesCarryTheirCheckAndCompactJson) {
  // A line is sixteen hex digits, a space, compact JSON and a newline. With no log size given, the
  // header leaves audit_size out altogether.
  EXPECT_EQ(
      journal_header(""),
      "0a7252740af532ed "
      R"({"journal":1,"store_sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"})"
      "\n");
  StoreChanges changes;
  // One put and one drop show how emptiness is written: the six basic collections appear in put
  // even when empty, while drop names only the maps that lose something.
  changes.put.devices["device_a"] = device("device_a");
  changes.dropped.leases = {"lease_1"};
  EXPECT_EQ(journal_line(changes),
            "72145ade342e7cf6 "
            R"({"put":{"devices":{"device_a":{"device_id":"device_a","device_name":"pc",)"
            R"("device_secret":"ff","role":"admin","registered_at":"2026-03-02T09:00:00Z"}},)"
            R"("documents":{},"leases":{},"sessions":{},"receipts":[],"pending_destroys":{}},)"
            R"("drop":{"leases":["lease_1"]}})"
            "\n");
}

TEST(StoreJournal, WorkspaceLinesCarryTheirCheckAndCompactJson) {
  StoreChanges changes;
  // Workspace maps are written only when they hold something, so members is missing from put here
  // although it appears under drop. Non-ASCII names stay as plain UTF-8.
  changes.put.workspaces["org_1"] = {"org_1", "팀", "device_a", at("2026-03-02T09:00:00Z")};
  changes.put.invitations["ab"] = {"ab",        "doc_1",
                                   "org_1",     2,
                                   1,           at("2026-03-03T09:00:00Z"),
                                   0,           5,
                                   "device_a",  at("2026-03-02T09:00:00Z"),
                                   std::nullopt};
  changes.dropped.members = {"org_1/device_b"};
  changes.dropped.document_workspaces = {"doc_2"};
  EXPECT_EQ(
      journal_line(changes),
      "6190aae1d3008224 "
      R"({"put":{"devices":{},"documents":{},"leases":{},"sessions":{},"receipts":[],)"
      R"("pending_destroys":{},"workspaces":{"org_1":{"organization_id":"org_1","name":"팀",)"
      R"("created_by":"device_a","created_at":"2026-03-02T09:00:00Z"}},)"
      R"("invitations":{"ab":{"code_sha256":"ab","document_id":"doc_1","organization_id":"org_1",)"
      R"("max_uses":2,"uses":1,"expires_at":"2026-03-03T09:00:00Z","access_duration_hours":0,)"
      R"("max_views":5,"created_by":"device_a","created_at":"2026-03-02T09:00:00Z",)"
      R"("revoked_at":null}}},"drop":{"members":["org_1/device_b"],"document_workspaces":["doc_2"]}})"
      "\n");
}

// A line's audit lines are one JSON text; the header names where in audit.jsonl they come.
TEST(StoreJournal, LinesCarryTheirAuditLinesAndTheHeaderTheLogSize) {
  const std::string header = journal_header("", 1234);
  EXPECT_EQ(
      header,
      "1a5c9b120feb523c "
      R"({"journal":1,"store_sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
      R"("audit_size":1234})"
      "\n");
  StoreChanges changes;
  changes.dropped.leases = {"lease_1"};
  // The two audit lines keep their newlines, which JSON turns into escapes, so the journal line
  // itself still ends at its only real newline.
  const std::string audit = "{\"event\":\"a\"}\n{\"event\":\"b\"}\n";
  const std::string line = journal_line(changes, audit);
  EXPECT_EQ(line,
            "b5e3005064dc733c "
            R"({"put":{"devices":{},"documents":{},"leases":{},"sessions":{},"receipts":[],)"
            R"("pending_destroys":{}},"drop":{"leases":["lease_1"]},)"
            R"("audit":"{\"event\":\"a\"}\n{\"event\":\"b\"}\n"})"
            "\n");

  struct Case {
    const char* name;
    std::string journal;
    std::string audit;
    std::uint64_t audit_size;
  };
  const std::string bare = journal_line(changes);
  // The audit member is a number where a text is expected. As the last line it is dropped like one
  // cut short.
  const std::string not_text =
      "96555d037a2ea487 "
      R"({"put":{"devices":{},"documents":{},"leases":{},"sessions":{},"receipts":[],)"
      R"("pending_destroys":{}},"audit":7})"
      "\n";
  // Audit text is gathered only from lines that are kept. The cut keeps 40 bytes of the second
  // line, so its audit lines are lost together with its changes, and log and store stay in step.
  const Case cases[] = {
      {"two lines", header + line + line, audit + audit, 1234},
      {"a line without audit lines", header + bare + line, audit, 1234},
      {"an older header, without the size", journal_header("") + line, audit, 0},
      {"the last line cut short", header + line + line.substr(0, 40), audit, 1234},
      {"audit lines that are not text, last", header + line + not_text, audit, 1234},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty store and an empty text are enough, since the replay needs the text only to match
    // the header and applies the lines to whatever store it is given.
    Store store;
    const JournalReplay replay = replay_journal(store, "", c.journal);
    EXPECT_EQ(replay.outcome, JournalReplay::Outcome::Applied);
    EXPECT_EQ(replay.audit, c.audit);
    EXPECT_EQ(replay.audit_size, c.audit_size);
  }
}

TEST(StoreJournal, CrashesAndDamageTable) {
  const Store before = full_store();
  const std::string before_text = store_to_pretty_json(before);
  std::vector<std::string> lines;
  // Each line adds one device with a new id, so the growth in devices tells how many lines were
  // applied.
  for (const char* id : {"device_x", "device_y", "device_z"}) {
    StoreChanges c;
    c.put.devices[id] = device(id);
    lines.push_back(journal_line(c));
  }
  const std::string header = journal_header(before_text);
  const std::string whole = header + lines[0] + lines[1] + lines[2];
  // Flips the lowest bit of one byte, counted back from the end of the chosen line, where 1 is its
  // newline. For flipped(1, 5) the end is the header plus the first two lines, and the byte five
  // before it changes. The count must be at least 1 and no more than the line's length.
  auto flipped = [&](std::size_t line, std::size_t from_end) {
    std::string text = whole;
    std::size_t end = header.size();
    for (std::size_t i = 0; i <= line; ++i) end += lines[i].size();
    text[end - from_end] ^= 0x01;
    return text;
  };

  using Outcome = JournalReplay::Outcome;
  struct Case {
    const char* name;
    std::string journal;
    Outcome outcome;
    std::size_t lines;
  };
  // What follows a bad line decides the outcome. With nothing but free space after it, it is an
  // unfinished write and the lines before it stand. With more lines after it, the journal is
  // damaged. The header follows a similar rule: one cut short with nothing behind it is stale,
  // while a broken one with lines behind it is damage.
  const Case cases[] = {
      {"whole", whole, Outcome::Applied, 3},
      {"free space after the lines", whole + std::string(100, '\0'), Outcome::Applied, 3},
      {"last line cut short", whole.substr(0, whole.size() - 9), Outcome::Applied, 2},
      {"last line cut short, free space after it",
       whole.substr(0, whole.size() - 9) + std::string(9, '\0'), Outcome::Applied, 2},
      {"last line half written", flipped(2, 5), Outcome::Applied, 2},
      {"a line before the last damaged", flipped(1, 5), Outcome::Damaged, 1},
      {"first line damaged", flipped(0, 30), Outcome::Damaged, 0},
      {"header only", header, Outcome::Applied, 0},
      {"empty", "", Outcome::Applied, 0},
      {"free space only", std::string(64, '\0'), Outcome::Applied, 0},
      {"header cut short", header.substr(0, 20), Outcome::Stale, 0},
      {"header of another store.json", journal_header("{}") + lines[0], Outcome::Stale, 0},
      {"header damaged before lines", "x" + whole, Outcome::Damaged, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store store = before;
    const JournalReplay replay = replay_journal(store, before_text, c.journal);
    EXPECT_EQ(replay.outcome, c.outcome);
    EXPECT_EQ(replay.lines, c.lines);
    // Holds for every outcome. In the case with the middle line damaged, the two devices of the
    // fixture become three: the first line stays applied and the sound third line is not.
    EXPECT_EQ(store.devices.size(), before.devices.size() + c.lines)
        << "exactly the sound lines before any damage";
  }
}

// Claims as the cloud server journals them: a use counted, a grant and a member each. A crash
// can cut only the last of them short; that one was never answered.
TEST(StoreJournal, AClaimLineCutShortIsDroppedAndDamageBeforeTheLastIsNamed) {
  Store before = full_store();
  testing::add_workspace_records(before);
  const std::string before_text = store_to_pretty_json(before);
  std::string whole = journal_header(before_text);
  // Moves forward with each claim, so a line holds only what its own claim changed. Comparing with
  // the first store each time would repeat the earlier grants in later lines and hide the loss of
  // one.
  Store claimed = before;
  std::vector<std::size_t> line_ends;
  for (const char* id : {"device_x", "device_y", "device_z"}) {
    Store next = claimed;
    // The line carries the whole invitation record, not an increment, so the three lines hold 2, 3
    // and 4 uses. Losing the last leaves 3.
    next.invitations.at(std::string(64, 'i')).uses += 1;
    next.grants[grant_key("doc_1", id)] = {
        "doc_1", id, std::string(64, 'i'), at("2026-03-02T10:00:00Z"), std::nullopt, 5, 0};
    next.members[member_key("org_1", id)] = recipient(id);
    whole += journal_line(store_changes(claimed, next).value());
    // Offsets just past each newline; the second one is where the cut and damage cases take their
    // measure.
    line_ends.push_back(whole.size());
    claimed = std::move(next);
  }
  std::string damaged = whole;
  // Falls inside the second line, with a whole third line after it, so it cannot pass for an
  // unfinished write.
  damaged[line_ends[1] - 20] ^= 0x01;

  using Outcome = JournalReplay::Outcome;
  struct Case {
    const char* name;
    std::string journal;
    Outcome outcome;
    std::size_t lines;
  };
  // The third case keeps 40 bytes of the last line and follows them with zeros, as when the room
  // was reserved but the write did not finish.
  const Case cases[] = {
      {"whole", whole, Outcome::Applied, 3},
      {"last line cut short", whole.substr(0, whole.size() - 30), Outcome::Applied, 2},
      {"last line cut short, free space after it",
       whole.substr(0, line_ends[1] + 40) + std::string(200, '\0'), Outcome::Applied, 2},
      {"a line before the last damaged", damaged, Outcome::Damaged, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store store = read_store(before_text).value();
    const JournalReplay replay = replay_journal(store, before_text, c.journal);
    EXPECT_EQ(replay.outcome, c.outcome);
    EXPECT_EQ(replay.lines, c.lines);
    EXPECT_EQ(store.grants.size(), before.grants.size() + c.lines);
    EXPECT_EQ(store.members.size(), before.members.size() + c.lines);
    // Grants, members and uses must grow by the same number. The fixture starts with one use, so
    // two kept lines give 3.
    EXPECT_EQ(store.invitations.at(std::string(64, 'i')).uses, 1u + c.lines)
        << "one use for every grant that was kept";
  }
}

// A journal that went on while a new store.json was written follows the older text by its
// header and the newer one by its snapshot line, which names the change lines the newer text
// holds: only the lines after them are applied onto it. The audit lines of every line count.
TEST(StoreJournal, ASnapshotLineLetsTheJournalFollowTheNewerText) {
  const std::string older = store_to_pretty_json(Store{});
  Store with_a;
  with_a.devices["device_a"] = device("device_a");
  // This is the text a write would give after the first change line, so it already holds device_a.
  const std::string newer = store_to_pretty_json(with_a);
  StoreChanges a, b;
  a.put.devices["device_a"] = device("device_a");
  b.put.devices["device_b"] = device("device_b");
  const std::string audit_a = "{\"line\":\"a\"}\n", audit_b = "{\"line\":\"b\"}\n";
  // The snapshot line stands between the two changes and says that the newer text holds one change
  // line. Its place and its number both matter to where a replay onto that text begins.
  const std::string journal = journal_header(older, 7) + journal_line(a, audit_a) +
                              journal_snapshot_line(core::sha256_hex(newer), 1) +
                              journal_line(b, audit_b);
  struct Case {
    const char* name;
    std::string store_text;
    std::string journal;
    JournalReplay::Outcome outcome;
    std::vector<std::string> devices;
  };
  // The first two cases end with the same devices by different ways: the older text gets both
  // changes, while the newer has device_a already and gets only device_b. In the last, the
  // snapshot line matches the newer text, but the bad line ahead of it still makes the journal
  // damaged.
  const Case cases[] = {
      {"the older text: every change line",
       older,
       journal,
       JournalReplay::Outcome::Applied,
       {"device_a", "device_b"}},
      {"the newer text: the lines after those it holds",
       newer,
       journal,
       JournalReplay::Outcome::Applied,
       {"device_a", "device_b"}},
      {"a text neither names",
       store_to_pretty_json(full_store()),
       journal,
       JournalReplay::Outcome::Stale,
       {}},
      {"damage before the snapshot line",
       newer,
       journal_header(older) + "0000000000000000 {}\n" +
           journal_snapshot_line(core::sha256_hex(newer), 0),
       JournalReplay::Outcome::Damaged,
       {"device_a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = read_store(c.store_text);
    ASSERT_TRUE(store.ok());
    // Taken before the replay, since a stale journal must leave the store as it was read; the
    // empty device list in that case is not compared.
    const std::size_t before = store->devices.size();
    const JournalReplay replay = replay_journal(*store, c.store_text, c.journal);
    EXPECT_EQ(replay.outcome, c.outcome);
    std::vector<std::string> devices;
    for (const auto& [id, rec] : store->devices) devices.push_back(id);
    if (c.outcome != JournalReplay::Outcome::Stale) {
      EXPECT_EQ(devices, c.devices);
    } else {
      EXPECT_EQ(store->devices.size(), before);
    }
    if (c.outcome == JournalReplay::Outcome::Applied) {
      // The audit text is the same for both store texts. A change that the newer text already
      // holds is not applied again, but its audit lines still have to be handed back.
      EXPECT_EQ(replay.audit, audit_a + audit_b);
      EXPECT_EQ(replay.audit_size, 7u);
      // Counts the change lines applied and not the snapshot line: two onto the older text, one
      // onto the newer.
      EXPECT_EQ(replay.lines, c.store_text == older ? 2u : 1u);
    }
  }
}

}  // namespace
}  // namespace vantrope::policy
