// The launcher that scripts/run ends in: a data folder of the earlier product name is moved into
// place before anything makes the new one, so the user's settings and documents come along.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "vantrope/support/child_process.hpp"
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
    testing::write_bytes(home / "build/CMakeCache.txt",
                         "VANTROPE_CLOUD_URL:STRING=http://127.0.0.2:48780\n");
    const fs::path program = home / "build/bin/vantrope";
    testing::write_bytes(program,
                         "#!/bin/sh\n"
                         "echo \"$@\" > \"$HOME/started\"\n"
                         "ls -A \"$XDG_DATA_HOME/Vantrope\" >> \"$HOME/started\"\n");
    fs::permissions(program, fs::perms::owner_all);
  }

  ChildExit launch() {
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

}  // namespace
}  // namespace vantrope
