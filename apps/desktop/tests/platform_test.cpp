#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A data folder copied in or left by an older version with folders 0755 and files 0644 becomes
// the user's alone, however deep; a link inside changes nothing outside, and the owner's own
// bits stay (a read-only copy stays read-only, a program stays runnable).
TEST(PrivateFolders, AWholeTreeIsClosedToOthersWithoutFollowingLinks) {
  TempDir dir("vx-close-tree");
  const fs::path base = dir / "Vantrope";
  const fs::path outside = dir / "outside";
  const auto mode = [](const fs::path& p) -> mode_t {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  struct Entry {
    const char* path;  // a folder when it ends in "/"
    mode_t before;
    mode_t after;
  };
  const std::vector<Entry> entries = {
      {"", 0755, 0700},
      {"packages/", 0755, 0700},
      {"packages/doc_0123456789abcdef/", 0755, 0700},
      {"packages/doc_0123456789abcdef/document.atoms", 0644, 0600},
      {"packages/doc_0123456789abcdef/document.sealed.pdf", 0666, 0600},
      {"keys/", 0750, 0700},
      {"keys/doc_0123456789abcdef.key", 0640, 0600},
      {"received/", 0775, 0700},
      {"received/doc_0123456789abcdef/", 0755, 0700},
      {"org_secret.bin", 0644, 0600},
      {"instance.lock", 0666, 0600},
      {"closed.json", 0600, 0600},
      {"view-sessions/", 0755, 0700},
      {"view-sessions/sess_1/", 0755, 0700},
      {"view-sessions/sess_1/copy.pdf", 0444, 0400},
      {"office/profile/user/", 0755, 0700},
      {"office/profile/user/run", 0755, 0700},
      {"shared/", 01777, 01700},
      {"a/b/c/d/e/f/", 0755, 0700},
      {"a/b/c/d/e/f/deep.txt", 0604, 0600},
  };
  for (const Entry& e : entries) {
    const fs::path path = base / e.path;
    if (std::string_view(e.path).ends_with('/') || *e.path == '\0')
      fs::create_directories(path);
    else
      write_bytes(path, "x");
  }
  // Parents first, each made before its own mode is set, so that a mode without write for the
  // owner does not stop the making of what it holds.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    ASSERT_EQ(::chmod((base / it->path).c_str(), it->before), 0) << it->path;
  fs::create_directories(outside / "folder");
  write_bytes(outside / "secret.txt", "not the program's");
  write_bytes(outside / "folder/inner.txt", "neither");
  for (const fs::path& p : {outside / "secret.txt", outside / "folder/inner.txt"})
    ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  ASSERT_EQ(::chmod((outside / "folder").c_str(), 0755), 0);
  fs::create_symlink(outside / "secret.txt", base / "packages/to-file");
  fs::create_directory_symlink(outside / "folder", base / "received/to-folder");
  fs::create_symlink("missing", base / "keys/dangling");
  const mode_t above = mode(dir.path());

  close_folder_tree(base);
  for (const Entry& e : entries) EXPECT_EQ(mode(base / e.path), e.after) << e.path;
  // The folders made on the way too.
  for (const auto& entry : fs::recursive_directory_iterator(base))
    if (!entry.is_symlink()) {
      EXPECT_EQ(mode(entry.path()) & 077, 0u) << entry.path();
    }
  EXPECT_EQ(mode(outside / "secret.txt"), 0644u);
  EXPECT_EQ(mode(outside / "folder"), 0755u);
  EXPECT_EQ(mode(outside / "folder/inner.txt"), 0644u);
  EXPECT_EQ(fs::read_symlink(base / "keys/dangling"), "missing");
  EXPECT_EQ(read_text(outside / "secret.txt"), "not the program's");
  EXPECT_EQ(mode(dir.path()), above);

  // A data folder that is a link the user made is followed; a missing one is nothing to do.
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  fs::create_directory_symlink(base, dir / "linked");
  close_folder_tree(dir / "linked");
  EXPECT_EQ(mode(base), 0700u);
  close_folder_tree(dir / "missing");
  EXPECT_FALSE(fs::exists(dir / "missing"));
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
