// The launcher that scripts/run ends in: a data folder of the earlier product name is moved into
// place before anything makes the new one, so the user's settings and documents come along.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "vantrope/support/child_process.hpp"
#include "vantrope/testing/eventually.hpp"
#include "vantrope/testing/temp_dir.hpp"

namespace vantrope {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;

class Launcher : public ::testing::Test {
 protected:
  TempDir home{"vx-launcher"};
  fs::path share = home / "share";

  // A build folder whose program writes down where it was started and what the data folder
  // held by then; the launcher itself is the real one.
  void SetUp() override {
    fs::create_directories(home / "build/bin");
    const fs::path program = home / "build/bin/vantrope";
    testing::write_bytes(program,
                         "#!/bin/sh\n"
                         "echo \"$@\" > \"$HOME/started\"\n"
                         "ls -A \"$XDG_DATA_HOME/Vantrope\" >> \"$HOME/started\"\n");
    fs::permissions(program, fs::perms::owner_all);
  }

  ChildExit launch(std::string cloud_url = "http://127.0.0.2:48780") {
    testing::write_bytes(home / "build/CMakeCache.txt",
                         "VANTROPE_CLOUD_URL:STRING=" + cloud_url + "\n");
    ChildOptions options;
    options.timeout = std::chrono::seconds(60);
    options.env = {{"HOME", home.path().string()},
                   {"XDG_DATA_HOME", share.string()},
                   {"XDG_CONFIG_HOME", (home / "config").string()},
                   {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
    auto exit = run_child(
        {std::string(VX_SOURCE_DIR) + "/scripts/launch", (home / "build").string(), "--a", "b c"},
        options);
    EXPECT_TRUE(exit.ok()) << exit.error();
    return exit.ok() ? std::move(exit).value() : ChildExit{};
  }
};

TEST_F(Launcher, MovesTheLegacyFolderBeforeTheProgramStarts) {
  // Embedded mode, read from the moved settings: no cloud server is started.
  fs::create_directories(share / "Pelvorant/packages");
  testing::write_bytes(share / "Pelvorant/config.json", R"({"server_mode": "embedded"})");
  testing::write_bytes(share / "Pelvorant/registry.json", "[]");
  const ChildExit exit = launch();
  ASSERT_EQ(exit.exit_code, 0) << exit.err;
  EXPECT_FALSE(fs::exists(share / "Pelvorant"));
  EXPECT_EQ(read_text(share / "Vantrope/config.json"), R"({"server_mode": "embedded"})");
  EXPECT_EQ(read_text(home / "started"), "--a b c\nconfig.json\npackages\nregistry.json\n");
  EXPECT_TRUE(fs::exists(share / "applications/kr.mirabex.vantrope.desktop"));
}

TEST_F(Launcher, LeavesTheLegacyFolderWhenTheDataFolderExists) {
  fs::create_directories(share / "Pelvorant");
  testing::write_bytes(share / "Pelvorant/registry.json", "[\"old\"]");
  fs::create_directories(share / "Vantrope");
  testing::write_bytes(share / "Vantrope/config.json", R"({"server_mode": "embedded"})");
  const ChildExit exit = launch();
  ASSERT_EQ(exit.exit_code, 0) << exit.err;
  EXPECT_EQ(read_text(share / "Pelvorant/registry.json"), "[\"old\"]");
  EXPECT_EQ(read_text(home / "started"), "--a b c\nconfig.json\n");
}

// A loopback port that was free a moment ago: nothing listens on it.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool bound = fd >= 0 &&
                     ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  if (fd >= 0) ::close(fd);
  return bound ? ntohs(address.sin_port) : 9;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// In remote mode with nothing answering at the cloud address, the launcher makes the data folder
// and starts the cloud server with its errors in cloud-server.log: both the user's alone, also
// where an earlier launcher left them open to others.
TEST_F(Launcher, TheDataFolderAndTheServersLogAreTheUsersAlone) {
  // A stand-in server that only says so; nothing listens at the address, so the launcher gives
  // up on it after its tries and starts the program all the same.
  fs::create_directories(home / "build/apps/cloud-server");
  const fs::path server = home / "build/apps/cloud-server/vantrope-cloud-server";
  testing::write_bytes(server, "#!/bin/sh\necho stand-in cloud server >&2\n");
  fs::permissions(server, fs::perms::owner_all);
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed_port());
  const fs::path data = share / "Vantrope";
  const fs::path log = data / "cloud-server.log";
  struct Case {
    const char* name;
    std::optional<mode_t> folder_before, log_before;
  };
  const Case cases[] = {
      {"made by the launcher", std::nullopt, std::nullopt},
      {"left open by an earlier one", 0755, 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data);
    const mode_t mask = ::umask(022);
    if (c.folder_before) {
      fs::create_directories(data);
      ::chmod(data.c_str(), *c.folder_before);
    }
    if (c.log_before) {
      testing::write_bytes(log, "");
      ::chmod(log.c_str(), *c.log_before);
    }
    ::umask(mask);
    const ChildExit exit = launch(nowhere);
    ASSERT_EQ(exit.exit_code, 0) << exit.err;
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(log), 0600u);
    EXPECT_TRUE(testing::eventually(
        [&] { return read_text(log).find("stand-in cloud server") != std::string::npos; },
        std::chrono::seconds(30)));
  }
}

}  // namespace
}  // namespace vantrope
