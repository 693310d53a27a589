// What the desktop benchmarks share: best-of timing, and one sender's desk: the embedded policy
// server in this process, a device registered with it, a broker state on a data folder of its
// own and the process's credential store.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "broker/broker_state.hpp"
#include "conversion/conversion.hpp"
#include "platform/credential_store.hpp"
#include "policy_client/http_client.hpp"
#include "policy_fixture.hpp"
#include "vantrope/testing/temp_dir.hpp"

namespace vantrope::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The best of `runs` timings of `step`, or nothing when a run fails.
inline std::optional<double> best_of(int runs, const std::function<bool()>& step) {
  std::optional<double> best;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    if (!step()) return std::nullopt;
    const double s = seconds_since(start);
    best = best ? std::min(*best, s) : s;
  }
  return best;
}

// Sources go into dir/"docs"; conversions work in dir/"tmp".
struct BenchDesk {
  explicit BenchDesk(const std::string& name) : dir(name) {
    std::filesystem::create_directories(dir / "docs");
    std::filesystem::create_directories(dir / "tmp");
    device = desktop::testing::register_device(*client, server.base_url(), "bench device");
    auto state = desktop::testing::state_for(server.base_url(), device, client);
    state->data_dir = dir / "data";
    slot.install(std::move(state));
    conversion.temp_dir = dir / "tmp";
  }

  vantrope::testing::TempDir dir;
  desktop::testing::EmbeddedServer server;
  std::shared_ptr<desktop::HttpClient> client = std::make_shared<desktop::HttpClient>();
  desktop::testing::RegisteredDevice device;
  desktop::BrokerSlot slot;
  desktop::ConversionOptions conversion;
  const desktop::CredentialAccess access = desktop::credential_access();
};

}  // namespace vantrope::bench
