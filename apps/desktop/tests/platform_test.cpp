#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/data_folder.hpp"
#include "platform/identity.hpp"
#include "vantrope/testing/temp_dir.hpp"

namespace vantrope::desktop {
namespace {

namespace fs = std::filesystem;
using vantrope::testing::read_text;
using vantrope::testing::TempDir;
using vantrope::testing::write_bytes;

// Sets (or, with nullopt, unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DataFolder, BaseFollowsTheDataHomeThenHomeThenTheCurrentFolder) {
  struct Case {
    std::optional<std::string> data_home;
    std::optional<std::string> home;
    fs::path expected;
  };
  const Case cases[] = {
      {"/srv/data", "/home/kim", "/srv/data/Vantrope"},
      {std::nullopt, "/home/kim", "/home/kim/.local/share/Vantrope"},
      {"", "/home/kim", "/home/kim/.local/share/Vantrope"},
      // A relative data home is ignored, as the base-directory convention says.
      {"relative/data", "/home/kim", "/home/kim/.local/share/Vantrope"},
      {std::nullopt, std::nullopt, "./Vantrope"},
      {std::nullopt, "", "./Vantrope"},
  };
  for (const Case& c : cases) {
    ScopedEnv data_home("XDG_DATA_HOME", c.data_home);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(local_app_folder(), c.expected) << c.data_home.value_or("(unset)");
    EXPECT_EQ(data_dir(), c.expected);
  }
}

class LegacyFolder : public ::testing::Test {
 protected:
  fs::path base() const { return dir_.path(); }
  fs::path current() const { return dir_ / "Vantrope"; }
  fs::path legacy() const { return dir_ / "Pelvorant"; }

  TempDir dir_{"vx-datadir"};
  ScopedEnv data_home_{"XDG_DATA_HOME", dir_.path().string()};
};

TEST_F(LegacyFolder, IsMovedIntoPlaceWhenTheDataFolderIsMissing) {
  fs::create_directory(legacy());
  write_bytes(legacy() / "device.json", "{}");
  EXPECT_EQ(local_app_folder(), current());
  EXPECT_FALSE(fs::exists(current())) << "local_app_folder never moves";
  EXPECT_EQ(data_dir(), current());
  EXPECT_FALSE(fs::exists(legacy()));
  EXPECT_EQ(read_text(current() / "device.json"), "{}");
}

TEST_F(LegacyFolder, BothFoldersStayWhenTheDataFolderExists) {
  fs::create_directory(legacy());
  write_bytes(legacy() / "old.json", "old");
  fs::create_directory(current());
  write_bytes(current() / "new.json", "new");
  EXPECT_EQ(data_dir(), current());
  EXPECT_EQ(read_text(legacy() / "old.json"), "old");
  EXPECT_EQ(read_text(current() / "new.json"), "new");
  EXPECT_FALSE(fs::exists(current() / "old.json"));
}

TEST_F(LegacyFolder, NothingIsCreatedAndAFileOfTheLegacyNameIsNoFolder) {
  EXPECT_EQ(data_dir(), current());
  EXPECT_FALSE(fs::exists(current())) << "the data folder is made by its callers";
  write_bytes(legacy(), "a file");
  EXPECT_EQ(data_dir(), current());
  EXPECT_FALSE(fs::exists(current()));
  EXPECT_EQ(read_text(legacy()), "a file");
}

TEST(Identity, TheVariableWhenSetElseTheSystemsOwnName) {
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const struct {
    std::optional<std::string> value;
    std::optional<std::string> expected;
  } cases[] = {
      {"PC-김", "PC-김"},
      {"", ""},                           // an empty value is a name
      {"\xff\xfe", std::nullopt},         // set but not text: no name, not the host's
      {std::nullopt, std::string(host)},  // not set: the host name
  };
  for (const auto& c : cases) {
    ScopedEnv computer("COMPUTERNAME", c.value);
    EXPECT_EQ(computer_name(), c.expected) << c.value.value_or("(unset)");
  }
  {
    ScopedEnv user("USERNAME", "kim");
    EXPECT_EQ(user_name(), "kim");
  }
  ScopedEnv user("USERNAME", std::nullopt);
  const auto login = user_name();
  ASSERT_TRUE(login.has_value());
  EXPECT_FALSE(login->empty()) << "the login name from the password database";
}

}  // namespace
}  // namespace vantrope::desktop
