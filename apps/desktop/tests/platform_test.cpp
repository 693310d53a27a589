#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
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

// The data folder's folders are closed to others whether they are made now or were left open
// by an earlier run; the folder holding the data folder, and a file's own mode, stay as they are.
TEST(PrivateFolders, WhatExistsIsClosedToOthersAsWhatIsMade) {
  TempDir dir("vx-private-folders");
  const fs::path base = dir / "Vantrope";
  const auto mode = [](const fs::path& p) -> mode_t {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  struct Case {
    const char* name;
    mode_t before;  // 0: missing
  };
  for (const Case& c : {Case{"missing", 0}, Case{"open to all", 0755}, Case{"group only", 0750},
                        Case{"sticky and open", 01777}, Case{"closed", 0700}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base);
    if (c.before != 0) {
      fs::create_directories(base / "packages/doc_1");
      for (const fs::path& f : {base, base / "packages", base / "packages/doc_1"})
        ASSERT_EQ(::chmod(f.c_str(), c.before), 0);
      write_bytes(base / "note", "x");
      ASSERT_EQ(::chmod((base / "note").c_str(), 0644), 0);
    }
    const mode_t above = mode(dir.path());
    ASSERT_TRUE(make_private_dirs(base, "packages/doc_1").ok());
    const mode_t expected = c.before == 0 ? 0700 : (c.before & 07700);
    for (const fs::path& f : {base, base / "packages", base / "packages/doc_1"})
      EXPECT_EQ(mode(f), expected) << f;
    EXPECT_EQ(mode(dir.path()), above);
    if (c.before != 0) {
      EXPECT_EQ(mode(base / "note"), 0644u);
    }
  }
  ASSERT_TRUE(make_private_dirs(dir / "alone").ok());
  EXPECT_EQ(mode(dir / "alone"), 0700u);
  EXPECT_FALSE(make_private_dirs(base, "note").ok());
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
