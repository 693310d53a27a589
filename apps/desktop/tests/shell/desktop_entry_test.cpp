// The desktop entry and the .vxseal type as scripts/install-desktop-entry installs them for a
// user: a double-clicked package, found by its type, starts the program with its path.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "vantrope/support/child_process.hpp"
#include "vantrope/testing/eventually.hpp"
#include "vantrope/testing/temp_dir.hpp"

namespace vantrope {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;

class DesktopEntry : public ::testing::Test {
 protected:
  TempDir home{"vx-desktop-entry"};

  // `bare`: nothing of this process's environment but PATH, so that no desktop environment is
  // named to the program.
  ChildExit run(const std::vector<std::string>& argv, bool bare = false) {
    ChildOptions options;
    options.timeout = std::chrono::seconds(60);
    options.env = {{"HOME", home.path().string()},
                   {"XDG_DATA_HOME", (home / "share").string()},
                   {"XDG_CONFIG_HOME", (home / "config").string()},
                   {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
    if (bare) {
      options.inherit_env = false;
      const char* path = std::getenv("PATH");
      options.env.emplace_back("PATH", path != nullptr ? path : "/usr/bin:/bin");
      // A session's own locale: mimetype reads a file's name in it.
      options.env.emplace_back("LANG", "C.UTF-8");
      // xdg-open looks for a default application only where there is a display to show it on;
      // none answers at this one, and the program here needs none.
      options.env.emplace_back("DISPLAY", ":65000");
    }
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

// A mail program opens an attachment with xdg-open. Without a desktop environment xdg-open
// asks mimetype for the file's type (from the shared-MIME database, where the type was
// installed) and starts the program of the type's entry with the file's path: here a program
// that writes its arguments down. The type is found from the content too, for a package saved
// without its extension.
TEST_F(DesktopEntry, XdgOpenWithoutADesktopEnvironmentStartsTheProgram) {
  ASSERT_TRUE(find_program("xdg-open") && find_program("mimetype"))
      << "scripts/setup installs xdg-utils and libfile-mimeinfo-perl";
  const fs::path program = home / "bin/vantrope";
  fs::create_directories(program.parent_path());
  testing::write_bytes(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$HOME/opened\"\n");
  fs::permissions(program, fs::perms::owner_all);
  ASSERT_EQ(install(program.string()).exit_code, 0);
  // The plain path is written bare: xdg-open would take quotes for part of it.
  EXPECT_NE(read_text(home / "share/applications/kr.mirabex.vantrope.desktop")
                .find("\nExec=" + program.string() + " %f\n"),
            std::string::npos);

  // A package as the seal writes it, by its name and, saved without its extension, by its
  // content; a ZIP whose first entry is another stays a ZIP.
  const fs::path package = home / "받은 문서.vxseal";
  const fs::path saved = home / "attachment";
  for (const fs::path& copy : {package, saved})
    fs::copy_file(
        fs::path(VX_SOURCE_DIR) / "libs/seal-core/fuzz/corpus/package/full_document.vxseal", copy);
  const fs::path archive = home / "archive";
  testing::write_bytes(archive, std::string("PK\x03\x04") + std::string(26, '\0') + "readme.txt");
  struct Case {
    fs::path file;
    std::string type;
  };
  for (const Case& c :
       {Case{package, "application/x-vantrope-package"},
        Case{saved, "application/x-vantrope-package"}, Case{archive, "application/zip"}}) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(run({"mimetype", "--brief", c.file.string()}, true).out, c.type + "\n");
    EXPECT_EQ(run({"xdg-mime", "query", "filetype", c.file.string()}, true).out, c.type + "\n");
    if (find_program("gio")) {
      EXPECT_NE(run({"gio", "info", "-a", "standard::content-type", c.file.string()}, true)
                    .out.find("standard::content-type: " + c.type + "\n"),
                std::string::npos);
    }
  }

  const ChildExit opened = run({"xdg-open", package.string()}, true);
  EXPECT_EQ(opened.exit_code, 0) << opened.err;
  EXPECT_TRUE(
      testing::eventually([&] { return fs::exists(home / "opened"); }, std::chrono::seconds(30)));
  EXPECT_EQ(read_text(home / "opened"), package.string() + "\n");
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
