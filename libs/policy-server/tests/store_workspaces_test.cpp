// The workspace records in the store: written only when the store holds some, read back as
// written, the kept-text writer giving the same bytes, and a change to them durable at once
// although the journal's lines do not carry them.
#include <gtest/gtest.h>

#include "store_fixture.hpp"
#include "store_text.hpp"
#include "vantrope/policy-server/server.hpp"
#include "vantrope/testing/temp_dir.hpp"

namespace vantrope::policy {
namespace {

using testing::add_workspace_records;

TEST(StoreWorkspaces, WrittenOnlyWhenHeldAndReadBackAsWritten) {
  Store store;
  const std::string embedded = store_to_pretty_json(store);
  EXPECT_EQ(embedded.find("workspaces"), std::string::npos);

  add_workspace_records(store);
  const std::string text = store_to_pretty_json(store);
  auto read = read_store(text);
  ASSERT_TRUE(read.ok()) << read.error().describe();
  EXPECT_EQ(*read, store);
  // A store.json of the embedded server reads with none of them.
  auto plain = read_store(embedded);
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain->members.empty());
}

TEST(StoreWorkspaces, TheKeptTextWriterGivesTheSameBytesThroughChanges) {
  Store store;
  StoreTextCache cache;
  EXPECT_EQ(cache.build(store), store_to_pretty_json(store));
  add_workspace_records(store);
  EXPECT_EQ(cache.build(store), store_to_pretty_json(store));
  store.grants.at(grant_key("doc_1", "device_2")).views = 3;
  store.workspaces.erase("org_1");
  EXPECT_EQ(cache.build(store), store_to_pretty_json(store));
  store.members.clear();
  store.enrollments.clear();
  store.invitations.clear();
  store.grants.clear();
  store.document_workspaces.clear();
  EXPECT_EQ(cache.build(store), store_to_pretty_json(Store{}));
}

TEST(StoreWorkspaces, AChangeIsOnDiskOnceSaved) {
  vantrope::testing::TempDir temp("vx-policy");
  auto state = load_state(temp / "server");
  ASSERT_TRUE(state.ok()) << state.error();
  {
    StoreLock lock(**state);
    add_workspace_records(*lock);
    ASSERT_TRUE(lock.save());
  }
  {
    StoreLock lock(**state);
    lock->grants.at(grant_key("doc_1", "device_2")).views = 4;
    ASSERT_TRUE(lock.save());
  }
  auto saved = read_saved_store(temp / "server");
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved->grants.at(grant_key("doc_1", "device_2")).views, 4u);
  EXPECT_EQ(saved->document_workspaces.at("doc_1").organization_id, "org_1");
}

}  // namespace
}  // namespace vantrope::policy
