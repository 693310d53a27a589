// The cloud server's connections: at the cap held by busy requests, fresh connections evict
// each other while the busy ones are served on; and its executable, stopped by SIGTERM while
// registrations are in flight, answers every one it keeps.
#include <set>

#include "cloud_fixture.hpp"
#include "vantrope/policy-server/server.hpp"
#include "vantrope/testing/connection_probes.hpp"

namespace vantrope::cloud::testing {
namespace {

std::string registration(const std::string& name) {
  return json{{"device_name", name}, {"enrollment_token", ""}}.dump();
}

TEST(CloudConnections, FreshConnectionsEvictEachOtherWhileBusyOnesHoldTheCap) {
  vantrope::testing::TempDir temp("vx-cloud");
  auto state = load_cloud_state(temp / "cloud-server");
  ASSERT_TRUE(state.ok()) << state.error();
  policy::ServeOptions options;
  options.port = 0;
  options.max_connections = 8;
  auto server = policy::PolicyServer::start(build_cloud_router(std::move(state).value()), options);
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(vantrope::testing::hold_the_cap_while_fresh_connections_evict(
                (*server)->port(), 8, "/v1/devices/register", registration("busy"), 20),
            "");
}

TEST(CloudConnections, ASigtermAnswersEveryChangeItKeeps) {
  vantrope::testing::TempDir temp("vx-cloud");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path folder = temp / ("cloud-server-" + std::to_string(round));
    ServerProcess process(folder);
    const auto port = process.port();
    ASSERT_TRUE(port.has_value()) << process.error_output();
    const auto outcome = vantrope::testing::send_through_a_stop(
        *port, "/v1/devices/register", registration, 32, 50, [&] { process.terminate(); });
    ASSERT_EQ(process.wait_for(std::chrono::seconds(30)), 0) << "the stop did not end";

    auto store = policy::read_saved_store(folder);
    ASSERT_TRUE(store.ok()) << "the store does not read after the stop";
    std::set<std::string> kept;
    for (const auto& [id, device] : store->devices) kept.insert(device.device_name);
    EXPECT_GE(outcome.answered_2xx(), 50u);
    EXPECT_EQ(outcome.faults(kept), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace vantrope::cloud::testing
