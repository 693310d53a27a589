/*
 * Tests how the desktop settings are read, checked and written, using real files in temporary
 * folders. Loading is given raw config.json text and must return either the parsed record or the
 * complete defaults. Normalising takes the wanted record, the stored one and the cloud URL, and
 * yields a record ready for saving or an error. Saving is compared byte for byte, then by
 * permissions, and finally with a forced failure, with loading used to confirm what reached the
 * disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "policy_client/request_signing.hpp"
#include "settings/app_settings.hpp"
#include "settings/cloud_url.hpp"
#include "vantrope/support/files.hpp"
#include "vantrope/testing/temp_dir.hpp"

namespace vantrope::desktop {
namespace {

namespace fs = std::filesystem;
using vantrope::testing::read_text;
using vantrope::testing::TempDir;
using vantrope::testing::write_bytes;

// Keeps only the nine permission bits, dropping the file type. A failed stat gives 0, which
// matches neither 0700 nor 0600, so a missing path fails the comparison.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(CloudUrl, IsBuiltInWithoutATrailingSlashAndIsNotTheEmbeddedServer) {
  const std::string_view url = cloud_base_url();
  // Stops the test here because back() on an empty view is undefined.
  ASSERT_FALSE(url.empty());
  EXPECT_NE(url.back(), '/');
  EXPECT_FALSE(is_local_base_url(url));
  EXPECT_EQ(default_settings().remote_base_url, url);
}

AppSettings settings(std::string mode, std::string url, std::string token,
                     RemoteAiSettings ai = {}) {
  return AppSettings{std::move(mode), std::move(url), std::move(token), std::move(ai)};
}

TEST(LoadSettings, ReadsEveryFormAndGivesTheDefaultsForAnythingUnparsable) {
  const AppSettings defaults = default_settings();
  // Differs from the defaults in its URL: empty here, the built-in cloud URL there. That
  // difference shows whether a text was accepted with fields missing or rejected as a whole.
  const AppSettings empty_record = settings("remote", "", "");
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no config.json
    AppSettings expected;
  };
  // One bad known field discards the whole record: a numeric server_mode gives the defaults, not a
  // record with the other fields kept. Unknown keys are skipped, even repeated, while a repeated
  // known key is rejected. Arrays fill the fields by position, so ["local"] sets the mode and
  // leaves the rest as in the empty record, but a fifth value, or a fourth in the nested array,
  // rejects everything.
  const Case cases[] = {
      {"no file", std::nullopt, defaults},
      {"empty file", "", defaults},
      {"only white space", " \t\r\n", defaults},
      {"not JSON", "server_mode=local", defaults},
      {"a byte-order mark", "\xEF\xBB\xBF{}", defaults},
      {"invalid UTF-8", "{\"server_mode\": \"\xC3\"}", defaults},
      {"empty object", "{}", empty_record},
      {"white space around", "\n\t {} \r\n", empty_record},
      {"every field",
       R"({"server_mode":"local","remote_base_url":"http://h/","remote_enrollment_token":"tok",)"
       R"("remote_ai":{"enabled":true,"endpoint":"e","api_key":"k"}})",
       settings("local", "http://h/", "tok", {true, "e", "k"})},
      {"mode compared exactly", R"({"server_mode":"Remote"})", settings("Remote", "", "")},
      {"nothing trimmed", R"({"remote_base_url":" http://x/ "})",
       settings("remote", " http://x/ ", "")},
      {"Korean text kept", R"({"remote_enrollment_token":"초대 코드"})",
       settings("remote", "", "초대 코드")},
      {"unknown keys skipped at both levels",
       R"({"x":[1,{"y":null}],"remote_ai":{"z":null,"enabled":true},"w":null})",
       settings("remote", "", "", {true, "", ""})},
      {"null URL", R"({"remote_base_url":null})", defaults},
      {"number as mode", R"({"server_mode":1})", defaults},
      {"null remote_ai", R"({"remote_ai":null})", defaults},
      {"text as enabled", R"({"remote_ai":{"enabled":"yes"}})", defaults},
      {"repeated key", R"({"server_mode":"local","server_mode":"remote"})", defaults},
      {"repeated nested key", R"({"remote_ai":{"endpoint":"a","endpoint":"b"}})", defaults},
      {"repeated unknown key is skipped", R"({"x":1,"x":2})", empty_record},
      {"something after the object", "{} {}", defaults},
      {"text after the object", "{}x", defaults},
      {"a number at the top", "5", defaults},
      {"a text at the top", "\"remote\"", defaults},
      {"null at the top", "null", defaults},
      {"array with one value", R"(["local"])", settings("local", "", "")},
      {"empty array", "[]", empty_record},
      {"array with every value", R"(["local","u","t",[true,"e"]])",
       settings("local", "u", "t", {true, "e", ""})},
      {"array with five values", R"(["local","u","t",[],5])", defaults},
      {"nested array with four values", R"(["local","u","t",[true,"e","k",1]])", defaults},
      {"null inside the array", R"(["local",null])", defaults},
  };
  for (const Case& c : cases) {
    // A fresh folder for each case keeps one case's config.json from being read by the next.
    TempDir dir("vx-settings");
    if (c.file) write_bytes(dir / "config.json", *c.file);
    EXPECT_EQ(load_settings(dir.path()), c.expected) << c.name;
    // Text that falls back to the defaults must also stay on disk as it was, so loading never
    // replaces a damaged file.
    if (c.file) {
      EXPECT_EQ(read_text(dir / "config.json"), *c.file) << c.name << ": reading rewrote it";
    }
  }
}

TEST(NormalizeSettings, PreparesTheRecordForSavingOrRefusesAnotherRemoteUrl) {
  const std::string cloud(cloud_base_url());
  // The stored record has its own token and remote AI switched on, so a result shows which of its
  // values were carried over: the token may be, the AI settings must not.
  const AppSettings stored = settings("remote", cloud, "stored-token", {true, "x", "y"});
  std::string upper_cloud = cloud;
  // toupper is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  for (char& c : upper_cloud) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    AppSettings wanted;
    std::optional<AppSettings> expected;  // nullopt: refused
  };
  // Exactly eight bullets stand for the unchanged token; nine are taken literally. In remote mode
  // the URL may differ from the cloud URL only by trailing slashes, which stay in the result, and
  // letter case counts. Any mode other than the exact text "remote" lets "junk" through as the
  // URL.
  const Case cases[] = {
      {"remote_ai always off and empty",
       settings("remote", cloud, "t", {true, "https://ai", "key"}), settings("remote", cloud, "t")},
      {"masked token keeps the stored one", settings("remote", cloud, "••••••••"),
       settings("remote", cloud, "stored-token")},
      {"empty token clears it", settings("remote", cloud, ""), settings("remote", cloud, "")},
      {"nine bullets are a token", settings("remote", cloud, "•••••••••"),
       settings("remote", cloud, "•••••••••")},
      {"trailing slashes accepted and kept", settings("remote", cloud + "///", ""),
       settings("remote", cloud + "///", "")},
      {"another URL", settings("remote", "https://other.example", ""), std::nullopt},
      {"the URL in capitals", settings("remote", upper_cloud, ""), std::nullopt},
      {"an empty URL", settings("remote", "", ""), std::nullopt},
      {"a slash only", settings("remote", "/", ""), std::nullopt},
      {"a prefix of the URL", settings("remote", cloud.substr(0, cloud.size() - 1), ""),
       std::nullopt},
      {"embedded mode does not look at the URL", settings("local", "junk", ""),
       settings("local", "junk", "")},
      {"\"Remote\" is not remote mode", settings("Remote", "junk", ""),
       settings("Remote", "junk", "")},
  };
  for (const Case& c : cases) {
    const auto result = normalize_settings(c.wanted, stored, cloud);
    if (c.expected) {
      // Must be fatal, since the next line dereferences the result.
      ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
      EXPECT_EQ(*result, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error(), "원격 모드에는 유효한 서버 주소(https://…)가 필요합니다") << c.name;
    }
  }
}

TEST(SaveSettings, WritesThePrettyFormByteForByte) {
  TempDir dir("vx-settings");
  const fs::path folder = dir / "Vantrope";
  // The token mixes characters that need escaping with ones that don't: the quote, backslash,
  // newline, tab and byte 0x01 are escaped, while the slash and the Korean text are written as
  // they are.
  const AppSettings record =
      settings("remote", "http://127.0.0.2:48780/", "토큰 \"q\"\\/\n\t\x01", {false, "é", ""});
  ASSERT_TRUE(save_settings(folder, record).ok());
  // The text ends at the closing brace, with no final newline.
  const std::string expected =
      "{\n"
      "  \"server_mode\": \"remote\",\n"
      "  \"remote_base_url\": \"http://127.0.0.2:48780/\",\n"
      "  \"remote_enrollment_token\": \"토큰 \\\"q\\\"\\\\/\\n\\t\\u0001\",\n"
      "  \"remote_ai\": {\n"
      "    \"enabled\": false,\n"
      "    \"endpoint\": \"é\",\n"
      "    \"api_key\": \"\"\n"
      "  }\n"
      "}";
  EXPECT_EQ(read_text(folder / "config.json"), expected);
  EXPECT_EQ(settings_to_pretty_json(record), expected);
  // Reading the file back proves that the escapes decode to the original characters.
  EXPECT_EQ(load_settings(folder), record);
}

TEST(SaveSettings, ReplacesTheFilePrivatelyAndKeepsTheOldOneWhenTheWriteFails) {
  TempDir dir("vx-settings");
  // Neither "a" nor "Vantrope" exists yet, so the first save has to create both levels.
  const fs::path folder = dir / "a" / "Vantrope";
  ASSERT_TRUE(save_settings(folder, settings("local", "", "first")).ok());
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "config.json"), 0600u);

  ASSERT_TRUE(save_settings(folder, settings("local", "", "second")).ok());
  EXPECT_EQ(load_settings(folder).remote_enrollment_token, "second");

  // Makes the save fail at its rename step, when the new content has not yet taken the place of
  // config.json.
  vantrope::testing::set_write_fault([](vantrope::testing::WriteStep step, const fs::path&) {
    return step == vantrope::testing::WriteStep::Rename;
  });
  const auto failed = save_settings(folder, settings("local", "", "third"));
  // Cleared before the checks so that the fault can't reach later writes.
  vantrope::testing::set_write_fault(nullptr);
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(load_settings(folder).remote_enrollment_token, "second");
  // The name check catches a leftover temporary file; the count also catches an empty folder,
  // where the loop body would never run.
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    EXPECT_EQ(entry.path().filename(), "config.json");
    ++entries;
  }
  EXPECT_EQ(entries, 1u) << "no temporary file left beside it";
}

}  // namespace
}  // namespace vantrope::desktop
