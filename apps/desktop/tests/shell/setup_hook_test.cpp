// The start-up package as the setup hook finds it among the command-line arguments, the page
// files' lookup and the dialogs' filters.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "shell/file_dialogs_gtk.hpp"
#include "shell/page_files.hpp"
#include "shell/setup_hook.hpp"
#include "shell/shell_config.hpp"
#include "vantrope/testing/temp_dir.hpp"

namespace vantrope::desktop {
// Calls the shell's path, page and pattern helpers directly, with no window and no child process.
// The package tests put small files into a temporary folder held by their fixture and pass lists
// of paths to find_startup_package, which has to settle on one path or none. The page test takes
// one entry from the table through lookup and unpacking and compares it with its source file on
// disk.
PageFileTable test_page_files();
}

namespace vantrope::desktop {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_bytes;

// An empty extension and no extension are different answers: "a." gives "", while "a" gives
// nullopt. A dot that opens the name starts no extension, so ".vxseal" has none, but in "..vxseal"
// the last dot is the second character and "vxseal" follows it. A trailing slash leaves an empty
// last component.
TEST(PathExtension, TextAfterTheLastDotOfTheLastComponent) {
  struct Case {
    std::string path;
    std::optional<std::string> extension;
  };
  const std::vector<Case> cases = {
      {"a.vxseal", "vxseal"},       {"/x/y/a.b.VXSEAL", "VXSEAL"},  {".vxseal", std::nullopt},
      {"/x/.vxseal", std::nullopt}, {"..", std::nullopt},           {"/x/..", std::nullopt},
      {"a", std::nullopt},          {"dir.vxseal/a", std::nullopt}, {"a.", ""},
      {"a.vxseal/", std::nullopt},  {"..vxseal", "vxseal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto got = path_extension(c.path);
    // Checked with ASSERT so that *c.extension below is not read when only one side has a value.
    ASSERT_EQ(got.has_value(), c.extension.has_value());
    if (got) {
      EXPECT_EQ(std::string(*got), *c.extension);
    }
  }
}

class StartupPackage : public ::testing::Test {
 protected:
  TempDir dir{"vx-startup-package"};
  std::string file(const std::string& name) {
    // Two bytes are no complete package, so a match shows that the search goes by name and file
    // type, not by content.
    write_bytes(dir / name, "PK");
    return (dir / name).string();
  }
};

TEST_F(StartupPackage, FirstExistingRegularFileWithTheExtensionInAnyAsciiCase) {
  const std::string upper = file("A.VXSEAL");
  const std::string mixed = file("b.VxSeaL");
  const std::string other = file("c.vxseal.txt");
  fs::create_directory(dir / "folder.vxseal");
  fs::create_symlink(dir / "b.VxSeaL", dir / "link.vxseal");
  fs::create_symlink(dir / "missing.vxseal", dir / "dangling.vxseal");
  const std::string dotted = file(".vxseal");

  EXPECT_EQ(find_startup_package({upper}), fs::path(upper));
  // A missing file is passed over without ending the search, and the order of the arguments
  // decides: mixed wins although upper also qualifies.
  EXPECT_EQ(find_startup_package({(dir / "gone.vxseal").string(), mixed, upper}), fs::path(mixed));
  EXPECT_EQ(find_startup_package({(dir / "folder.vxseal").string()}), std::nullopt);
  EXPECT_EQ(find_startup_package({(dir / "folder.vxseal/").string()}), std::nullopt);
  EXPECT_EQ(find_startup_package({dotted, other}), std::nullopt);
  EXPECT_EQ(find_startup_package({(dir / "dangling.vxseal").string(), upper}), fs::path(upper));
  // A link counts as what it points to.
  EXPECT_EQ(find_startup_package({(dir / "link.vxseal").string()}), dir / "link.vxseal");
  EXPECT_EQ(find_startup_package({}), std::nullopt);
}

TEST_F(StartupPackage, RelativePathStaysRelative) {
  file("rel.vxseal");
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process, so the old one is put back right after the
  // call, before the result is compared.
  fs::current_path(dir.path());
  const auto found = find_startup_package({"--flag", "rel.vxseal"});
  fs::current_path(before);
  EXPECT_EQ(found, fs::path("rel.vxseal"));
}

// The name is split into two literals because a hex escape takes in every hex digit after it:
// "\xBFea" would be read as one oversized escape.
TEST_F(StartupPackage, NonAsciiExtensionNeverMatches) {
  // "vxſeal" with a long s would fold to "vxseal" under a Unicode case rule; here it must not.
  const std::string name = file(
      "a.vx\xC5\xBF"
      "eal");
  const std::string bad = file("b.vxseal\xFF");
  EXPECT_EQ(find_startup_package({name, bad}), std::nullopt);
}

TEST(PageFiles, LookupUnpacksAndTypes) {
  const PageFileTable table = test_page_files();
  const auto index = find_page_file(table, "/");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->path, "/index.html");
  auto bytes = unpack_page_file(*index);
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  const std::string text(bytes->begin(), bytes->end());
  EXPECT_EQ(text, testing::read_text(fs::path(VX_SOURCE_DIR) /
                                     "apps/desktop/tests/shell/page/index.html"));
  // Lookup is exact apart from "/": case counts, the leading slash is required and ".." is not
  // resolved.
  EXPECT_FALSE(find_page_file(table, "/INDEX.HTML").has_value());
  EXPECT_FALSE(find_page_file(table, "index.html").has_value());
  EXPECT_FALSE(find_page_file(table, "/../index.html").has_value());

  // Bytes that do not unpack have to give an error result, not an empty or partial file.
  const unsigned char damaged[] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3, 1, 2, 3};
  const EmbeddedPageFile broken{"/x.js", damaged, sizeof damaged};
  EXPECT_FALSE(unpack_page_file(broken).ok());

  EXPECT_EQ(page_content_type("/app.js"), "text/javascript");
  EXPECT_EQ(page_content_type("/assets/logo.svg"), "image/svg+xml");
  EXPECT_EQ(page_content_type("/style.css"), "text/css");
  EXPECT_EQ(page_content_type("/index.html"), "text/html");
}

TEST(PageOrigin, OnlyTheShellsOwnSchemeAndHost) {
  EXPECT_TRUE(is_page_origin("vantrope://app/index.html"));
  EXPECT_TRUE(is_page_origin("vantrope://app"));
  for (const char* uri : {"vantrope://app.other/index.html", "vantrope://app@evil/",
                          "vantrope://apps/", "vantrope://app:80/", "http://app/",
                          "sealview://localhost/x/0", "about:blank", "file:///index.html"}) {
    EXPECT_FALSE(is_page_origin(uri)) << uri;
  }
}

TEST(FileDialogFilters, BothAsciiCasesAndTheDefaultExtension) {
  EXPECT_EQ(extension_pattern("docx"), "*.[dD][oO][cC][xX]");
  EXPECT_EQ(extension_pattern("vxseal"), "*.[vV][xX][sS][eE][aA][lL]");
  // The default is added only where the name has no extension; "keys.bak" keeps its own.
  EXPECT_EQ(with_default_extension("/h/keys", "vxbackup"), fs::path("/h/keys.vxbackup"));
  EXPECT_EQ(with_default_extension("/h/keys.bak", "vxbackup"), fs::path("/h/keys.bak"));
  EXPECT_EQ(with_default_extension("/h/k.vxbackup", "vxbackup"), fs::path("/h/k.vxbackup"));
}

}  // namespace
}  // namespace vantrope::desktop
