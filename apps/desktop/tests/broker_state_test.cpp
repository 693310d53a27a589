/*
 * Checks the broker state and the slot that publishes it: installation happens once, even among
 * racing threads, and readers get an error text until then. The workspace id inside an installed
 * state can still be replaced, until an exception during an update breaks its lock for good. The
 * map of native views and the rule for when saved settings need a restart are checked on their
 * own, without a slot.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "broker/broker_state.hpp"

namespace vantrope::desktop {
namespace {

std::unique_ptr<BrokerState> state_named(std::string device_id, std::string workspace) {
  auto state = std::make_unique<BrokerState>();
  state->device_id = std::move(device_id);
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
  EXPECT_TRUE(state->workspace_id.replace(std::move(workspace)).ok());
  return state;
}

TEST(BrokerState, UntilInstalledEveryReaderGetsTheNotReadyText) {
  const std::string not_ready = "브로커가 아직 초기화되지 않았습니다. 잠시 후 다시 시도하세요.";
  // The size counts bytes: 26 Hangul syllables of 3 bytes in UTF-8 make 78, and 7 spaces and 2
  // full stops bring it to 87.
  EXPECT_EQ(not_ready.size(), 87u);
  EXPECT_EQ(kNotReady, not_ready);
  BrokerSlot slot;
  EXPECT_EQ(slot.get().error(), not_ready);
  // A null state must not count as an installation, or readers would be handed a null pointer.
  EXPECT_FALSE(slot.install(nullptr));
  EXPECT_EQ(slot.get().error(), not_ready);
}

TEST(BrokerState, TheFirstInstallationStaysAndLaterOnesAreDiscarded) {
  BrokerSlot slot;
  ASSERT_TRUE(slot.install(state_named("first", "org_first")));
  const auto installed = *slot.get();
  // Changed before the second installation, so that "org_switched" at the end shows the first
  // state kept along with its later changes.
  ASSERT_TRUE(installed->workspace_id.replace("org_switched").ok());

  EXPECT_FALSE(slot.install(state_named("second", "org_second")));
  const auto after = *slot.get();
  EXPECT_EQ(after.get(), installed.get());
  EXPECT_EQ(after->device_id, "first");
  EXPECT_EQ(*current_workspace_id(*after), "org_switched");
}

TEST(BrokerState, OfManyConcurrentInstallersExactlyOneWins) {
  BrokerSlot slot;
  std::atomic<int> wins = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&slot, &wins, i] {
      // Each thread offers another device id but the same workspace, so "w" is the right answer
      // whichever state won.
      if (slot.install(state_named("d" + std::to_string(i), "w"))) ++wins;
      const auto seen = slot.get();
      if (seen.ok()) {
        EXPECT_EQ((*seen)->workspace_id.current().value_or(""), "w");
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_TRUE(slot.get().ok());
}

TEST(BrokerState, ABrokenWorkspaceLockRefusesEveryLaterReadAndChange) {
  auto state = state_named("d", "org_1");
  // The exception does not leave update; it comes back as an error. The callback may have changed
  // the id halfway, so even reads are refused from then on.
  EXPECT_FALSE(state->workspace_id.update([](std::string&) { throw 1; }).ok());
  EXPECT_EQ(current_workspace_id(*state).error(), "워크스페이스 상태 잠금이 손상되었습니다");
  EXPECT_EQ(state->workspace_id.replace("org_2").error(),
            "워크스페이스 상태 잠금이 손상되었습니다");
}

TEST(BrokerState, NativeViewsMapSessionsToTheirCopies) {
  BrokerState state;
  state.native_views.insert("sess_1", "/tmp/a/VIEW_ONLY__x.docx");
  EXPECT_EQ(state.native_views.find("sess_1"), std::filesystem::path("/tmp/a/VIEW_ONLY__x.docx"));
  // find leaves the entry in place, while take removes it, so the second take finds nothing.
  EXPECT_EQ(state.native_views.take("sess_1"), std::filesystem::path("/tmp/a/VIEW_ONLY__x.docx"));
  EXPECT_EQ(state.native_views.take("sess_1"), std::nullopt);
  EXPECT_EQ(state.native_views.find("sess_2"), std::nullopt);
}

TEST(RestartNeeded, OnlyTheModeOrTheUrlChangedByteForByte) {
  // The fields are mode, address, token and AI settings, in that order. Nothing is normalised
  // before the comparison, so one more slash counts as another address.
  const AppSettings installed{"remote", "http://127.0.0.2:48780", "token", {}};
  const struct {
    const char* name;
    AppSettings saved;
    bool restart;
  } cases[] = {
      {"same", installed, false},
      {"another token", {"remote", "http://127.0.0.2:48780", "other", {}}, false},
      {"remote_ai", {"remote", "http://127.0.0.2:48780", "token", {true, "e", "k"}}, false},
      {"a trailing slash", {"remote", "http://127.0.0.2:48780/", "token", {}}, true},
      {"embedded mode", {"local", "http://127.0.0.2:48780", "token", {}}, true},
      {"mode in capitals", {"Remote", "http://127.0.0.2:48780", "token", {}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(restart_needed(installed, c.saved), c.restart) << c.name;
}

}  // namespace
}  // namespace vantrope::desktop
