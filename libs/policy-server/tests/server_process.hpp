// The server executable run as a child process of the test, on a folder and a port.
#pragma once

#include <string>

#include "test_client.hpp"
#include "vantrope/testing/server_process.hpp"

namespace vantrope::policy::testing {

inline const std::string kExecutable =
    std::string(VX_BINARY_DIR) + "/libs/policy-server/vantrope-policy-server";

class ServerProcess : public vantrope::testing::ServerProcess {
 public:
  ServerProcess(const fs::path& folder, std::uint16_t port)
      : vantrope::testing::ServerProcess(
            kExecutable, {"--folder", folder.string(), "--port", std::to_string(port)}) {}
};

}  // namespace vantrope::policy::testing
