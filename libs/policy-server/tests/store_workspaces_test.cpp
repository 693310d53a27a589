// The workspace records in the store: written only when the store holds some, read back as
// written, the kept-text writer giving the same bytes, a change to them durable at once, and a
// store.json from before the journal carried them still read.
#include <gtest/gtest.h>

#include "store_fixture.hpp"
#include "store_text.hpp"
#include "vantrope/policy-server/server.hpp"
#include "vantrope/policy-server/store_journal.hpp"
#include "vantrope/testing/temp_dir.hpp"

namespace vantrope::policy {
namespace {

using testing::add_workspace_records;

// Takes the workspace maps along both ways out of memory. As text, store_to_pretty_json,
// read_store and store_text have to agree; on disk, load_state opens a folder, StoreLock changes
// and saves the store, and read_saved_store then reads the folder afresh, so a record that is
// merely held in memory cannot pass for a saved one. The last test begins with a store.json and a
// journal written by hand, the journal's header being made from that same store text.
TEST(StoreWorkspaces, WrittenOnlyWhenHeldAndReadBackAsWritten) {
  Store store;
  const std::string embedded = store_to_pretty_json(store);
  // Searched without quotes, so the word also rules out document_workspaces.
  EXPECT_EQ(embedded.find("workspaces"), std::string::npos);

  add_workspace_records(store);
  const std::string text = store_to_pretty_json(store);
  auto read = read_store(text);
  ASSERT_TRUE(read.ok()) << read.error().describe();
  EXPECT_EQ(*read, store);
  // A store.json of the embedded server reads with none of them.
  auto plain = read_store(embedded);
  ASSERT_TRUE(plain.ok());
  // A map that the text does not mention reads as empty, not as an error.
  EXPECT_TRUE(plain->members.empty());
}

TEST(StoreWorkspaces, ThePieceByPieceTextWriterGivesTheSameBytesThroughChanges) {
  Store store;
  EXPECT_EQ(store_text(store), store_to_pretty_json(store));
  add_workspace_records(store);
  // store_text runs on the same store before and after each change, so a piece of text kept from
  // an earlier call and not renewed would show as a difference here.
  EXPECT_EQ(store_text(store), store_to_pretty_json(store));
  // One field changed in place and, on the next line, one record removed: the writer has to notice
  // both.
  store.grants.at(grant_key("doc_1", "device_2")).views = 3;
  store.workspaces.erase("org_1");
  EXPECT_EQ(store_text(store), store_to_pretty_json(store));
  // workspaces is not in this list because erasing org_1 has already emptied it. The text equals
  // that of Store{} only when every map is empty, so a further kind of record added by the fixture
  // has to be cleared here too.
  store.members.clear();
  store.enrollments.clear();
  store.invitations.clear();
  store.grants.clear();
  store.document_workspaces.clear();
  store.dropped_sessions.clear();
  EXPECT_EQ(store_text(store), store_to_pretty_json(Store{}));
}

TEST(StoreWorkspaces, AChangeIsOnDiskOnceSaved) {
  vantrope::testing::TempDir temp("vx-policy");
  // The test does not create this folder first; load_state has to succeed without it.
  auto state = load_state(temp / "server");
  ASSERT_TRUE(state.ok()) << state.error();
  {
    StoreLock lock(**state);
    add_workspace_records(*lock);
    ASSERT_TRUE(lock.save());
  }
  {
    StoreLock lock(**state);
    // Changes a record that the first block has already saved, so this save has to carry an update
    // and not a new entry.
    lock->grants.at(grant_key("doc_1", "device_2")).views = 4;
    ASSERT_TRUE(lock.save());
  }
  // The state is still open here, so the records must be on disk when save() returns and not only
  // once the state is destroyed.
  auto saved = read_saved_store(temp / "server");
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved->grants.at(grant_key("doc_1", "device_2")).views, 4u);
  // Written by the first save alone; finding it shows that the second one did not drop it.
  EXPECT_EQ(saved->document_workspaces.at("doc_1").organization_id, "org_1");
}

// A store.json as the cloud server wrote it when every change to these records rewrote it
// whole, and beside it a journal of that time, whose lines held only the other records.
constexpr std::string_view kEarlierStore = R"({
  "devices": {
    "device_1": {
      "device_id": "device_1",
      "device_name": "admin-pc",
      "device_secret": "dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd",
      "role": "admin",
      "registered_at": "2026-03-02T09:00:00Z"
    }
  },
  "documents": {},
  "leases": {},
  "sessions": {},
  "receipts": [],
  "pending_destroys": {},
  "workspaces": {
    "org_1": {
      "organization_id": "org_1",
      "name": "admin-pc의 워크스페이스",
      "created_by": "device_1",
      "created_at": "2026-03-02T09:00:00Z"
    }
  },
  "members": {
    "org_1/device_1": {
      "organization_id": "org_1",
      "device_id": "device_1",
      "role": "admin",
      "joined_at": "2026-03-02T09:00:00Z",
      "revoked_at": null
    }
  },
  "enrollments": {
    "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee": {
      "token_sha256": "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",
      "organization_id": "org_1",
      "role": "member",
      "max_uses": 3,
      "uses": 1,
      "expires_at": "2026-03-03T09:00:00Z",
      "created_by": "device_1",
      "created_at": "2026-03-02T09:00:00Z",
      "revoked_at": null
    }
  },
  "invitations": {
    "iiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiii": {
      "code_sha256": "iiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiii",
      "document_id": "doc_1",
      "organization_id": "org_1",
      "max_uses": 2,
      "uses": 1,
      "expires_at": "2026-03-03T09:00:00Z",
      "access_duration_hours": 0,
      "max_views": 5,
      "created_by": "device_1",
      "created_at": "2026-03-02T09:00:00Z",
      "revoked_at": null
    }
  },
  "grants": {
    "doc_1/device_2": {
      "document_id": "doc_1",
      "device_id": "device_2",
      "invitation_sha256": "iiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiii",
      "granted_at": "2026-03-02T09:00:00Z",
      "access_until": null,
      "max_views": 5,
      "views": 2
    }
  },
  "document_workspaces": {
    "doc_1": {
      "document_id": "doc_1",
      "organization_id": "org_1"
    }
  }
})";

TEST(StoreWorkspaces, AStoreJsonFromBeforeTheJournalCarriedThemLoadsAndGrowsByTheJournal) {
  vantrope::testing::TempDir temp("vx-policy");
  const auto folder = temp / "server";
  // The two files are placed before load_state runs, so the folder has to be made here.
  ASSERT_TRUE(create_private_dirs(folder).ok());
  vantrope::testing::write_bytes(folder / kStoreFile, kEarlierStore);
  StoreChanges device_line;
  // Filled by position: id, name, secret, role, time of registration. The earlier grant
  // doc_1/device_2 already names this device, but only the journal line brings its record.
  device_line.put.devices["device_2"] = {"device_2", "recipient-pc", std::string(64, 'f'),
                                         "recipient",
                                         parse_rfc3339("2026-03-02T10:00:00Z").value()};
  vantrope::testing::write_bytes(folder / kJournalFile,
                                 journal_header(kEarlierStore) + journal_line(device_line));

  auto state = load_state(folder);
  ASSERT_TRUE(state.ok()) << state.error();
  {
    const SavedStore store(**state);
    // One device comes from store.json and one from the journal line; a count of 1 would mean that
    // the journal was passed over.
    EXPECT_EQ(store->devices.size(), 2u);
    EXPECT_EQ(store->workspaces.at("org_1").name, "admin-pc의 워크스페이스");
    // member_key gives org_1/device_1 and grant_key doc_1/device_2, the very keys written in the
    // text above; at() would throw on any other form.
    EXPECT_EQ(store->members.at(member_key("org_1", "device_1")).role, "admin");
    EXPECT_EQ(store->enrollments.at(std::string(64, 'e')).uses, 1u);
    // The key is 64 times the letter i, which is no hex digit, so the reader takes such a key as
    // plain text.
    EXPECT_EQ(store->invitations.at(std::string(64, 'i')).uses, 1u);
    EXPECT_EQ(store->grants.at(grant_key("doc_1", "device_2")).views, 2u);
    EXPECT_EQ(store->document_workspaces.at("doc_1").organization_id, "org_1");
  }
  // Taken after loading and not compared with kEarlierStore, so a rewrite during load_state does
  // not count; only the save below must leave the file alone.
  const std::string rewritten = vantrope::testing::read_text(folder / kStoreFile);
  {
    StoreLock lock(**state);
    lock->invitations.at(std::string(64, 'i')).uses = 2;
    lock->grants.at(grant_key("doc_1", "device_2")).views = 3;
    ASSERT_TRUE(lock.save());
  }
  EXPECT_EQ(vantrope::testing::read_text(folder / kStoreFile), rewritten)
      << "the change went to store.json instead of the journal";
  auto saved = read_saved_store(folder);
  ASSERT_TRUE(saved.ok()) << saved.error();
  // store.json is unchanged since loading, when these values were 1 and 2, so the 2 and 3 read now
  // can only have come from the journal.
  EXPECT_EQ(saved->invitations.at(std::string(64, 'i')).uses, 2u);
  EXPECT_EQ(saved->grants.at(grant_key("doc_1", "device_2")).views, 3u);
  // device_2 must still be there, whether loading moved it into store.json or left it in the
  // journal.
  EXPECT_EQ(saved->devices.size(), 2u);
}

}  // namespace
}  // namespace vantrope::policy
