// The desktop entry and the .vxseal type as scripts/install-desktop-entry installs them for a
// user: a double-clicked package, found by its type, starts the program with its path.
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

class DesktopEntry : public ::testing::Test {
 protected:
  TempDir home{"vx-desktop-entry"};

  ChildExit run(const std::vector<std::string>& argv) {
    ChildOptions options;
    options.timeout = std::chrono::seconds(60);
    options.env = {{"HOME", home.path().string()},
                   {"XDG_DATA_HOME", (home / "share").string()},
                   {"XDG_CONFIG_HOME", (home / "config").string()},
                   {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
    auto exit = run_child(argv, options);
    EXPECT_TRUE(exit.ok()) << exit.error();
    return exit.ok() ? std::move(exit).value() : ChildExit{};
  }
  ChildExit install(const std::string& program) {
    return run({std::string(VX_SOURCE_DIR) + "/scripts/install-desktop-entry", program});
  }
};

TEST_F(DesktopEntry, OpensPackagesWithTheProgram) {
  // A program that exists: desktops ignore an entry whose program is missing.
  const std::string program = (home / "build dir/bin/vantrope").string();
  fs::create_directories(home / "build dir/bin");
  testing::write_bytes(program, "#!/bin/sh\n");
  fs::permissions(program, fs::perms::owner_all);
  const ChildExit exit = install(program);
  ASSERT_EQ(exit.exit_code, 0) << exit.err;
  const std::string entry = read_text(home / "share/applications/kr.mirabex.vantrope.desktop");
  EXPECT_NE(entry.find("\nExec=\"" + program + "\" %f\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nMimeType=application/x-vantrope-package;\n"), std::string::npos);
  EXPECT_NE(entry.find("\nName=Vantrope\n"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(home / "share/mime/packages/kr.mirabex.vantrope-package.xml"));

  if (find_program("update-mime-database")) {
    EXPECT_NE(read_text(home / "share/mime/globs2").find("application/x-vantrope-package:*.vxseal"),
              std::string::npos);
  }
  if (find_program("gio")) {
    testing::write_bytes(home / "받은 문서.VXSEAL", "PK\x03\x04");
    const ChildExit type =
        run({"gio", "info", "-a", "standard::content-type", (home / "받은 문서.VXSEAL").string()});
    EXPECT_NE(type.out.find("application/x-vantrope-package"), std::string::npos) << type.out;
    const ChildExit app = run({"gio", "mime", "application/x-vantrope-package"});
    EXPECT_NE(app.out.find("kr.mirabex.vantrope.desktop"), std::string::npos) << app.out;
    // Registered, not only named the default: the desktop database (update-desktop-database,
    // which scripts/setup installs) lists the entry for the type, as file managers read it.
    EXPECT_NE(app.out.find("Registered applications:\n\tkr.mirabex.vantrope.desktop\n"),
              std::string::npos)
        << app.out;
  }
}

TEST_F(DesktopEntry, PathThatCannotBeQuotedIsNotWritten) {
  for (const char* bad : {"/opt/a\"b/vantrope", "/opt/$HOME/vantrope", "/opt/100%/vantrope"}) {
    SCOPED_TRACE(bad);
    const ChildExit exit = install(bad);
    EXPECT_EQ(exit.exit_code, 0);
    EXPECT_NE(exit.err.find("skipped"), std::string::npos) << exit.err;
    EXPECT_FALSE(fs::exists(home / "share/applications/kr.mirabex.vantrope.desktop"));
  }
}

}  // namespace
}  // namespace vantrope
