// The cloud server's connections: at the cap held by busy requests, fresh connections evict
// each other while the busy ones are served on.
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

}  // namespace
}  // namespace vantrope::cloud::testing
