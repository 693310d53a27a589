/*
 * Pins the JSON of the package manifest, the backup bundle and the backup's entry list, both as
 * written and as read. Expected texts are spelled out, so a changed key order, indent or escape
 * fails. The reading tests hold the three readers to one set of rules through tables: small
 * lambdas give the readers a common signature, so that one loop can run them and look for a
 * fragment in the error text. One table asks which texts are read or refused, the other which
 * fault is named when a text has several.
 */
#include "vantrope/seal-core/manifest_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantrope/seal-core/backup_json.hpp"

namespace vantrope::core {
namespace {

// schema and vault_entry are left at their defaults, which the golden text then pins as 1 and
// document.atoms. The label holds a quote, a tab and a backslash to exercise escaping, and the
// short digest shows that reading does not judge its length.
PackageManifest sample() {
  PackageManifest m;
  m.document_id = "doc_a1b2c3d4e5f6a7b8";
  m.label = "보고서 \"최종\"\t\\ v2";
  m.original_file_name = "보고서.pdf";
  m.original_extension = "pdf";
  m.sealed_entry = "document.sealed.pdf";
  m.policy_server_url = "http://127.0.0.2:48780";
  m.created_at = "2024-05-01T09:30:00+00:00";
  m.seal_mode = "full-document";
  m.sealed_document_digest = "0123";
  return m;
}

// In this raw string \" and \t are two characters each, as they stand in the JSON. The key order,
// the two-space indent, the unescaped Korean text and the lack of a final newline all count.
constexpr std::string_view kGolden = R"({
  "schema": 1,
  "document_id": "doc_a1b2c3d4e5f6a7b8",
  "label": "보고서 \"최종\"\t\\ v2",
  "original_file_name": "보고서.pdf",
  "original_extension": "pdf",
  "sealed_entry": "document.sealed.pdf",
  "vault_entry": "document.atoms",
  "policy_server_url": "http://127.0.0.2:48780",
  "created_at": "2024-05-01T09:30:00+00:00",
  "seal_mode": "full-document",
  "sealed_document_digest": "0123"
})";

TEST(ManifestJsonTest, WrittenLayoutIsPinnedAndReadsBack) {
  const std::string text = manifest_to_pretty_json(sample()).value();
  EXPECT_EQ(text, kGolden);
  EXPECT_EQ(manifest_from_json(text).value(), sample());
  // Keys in another order read as the same record.
  const std::string shuffled =
      R"({"sealed_document_digest":"0123","seal_mode":"full-document","created_at":"2024-05-01T09:30:00+00:00","policy_server_url":"http://127.0.0.2:48780","vault_entry":"document.atoms","sealed_entry":"document.sealed.pdf","original_extension":"pdf","original_file_name":"보고서.pdf","label":"보고서 \"최종\"\t\\ v2","document_id":"doc_a1b2c3d4e5f6a7b8","schema":1,"extra":[{"x":null}]})";
  // The unknown key extra, with a nested value, is skipped and not refused.
  EXPECT_EQ(manifest_from_json(shuffled).value(), sample());
  const std::string array =
      R"([1,"doc_a1b2c3d4e5f6a7b8","보고서 \"최종\"\t\\ v2","보고서.pdf","pdf","document.sealed.pdf","document.atoms","http://127.0.0.2:48780","2024-05-01T09:30:00+00:00","full-document","0123"])";
  // A record may also be an array of its values in key order, and blank space after it is allowed.
  EXPECT_EQ(manifest_from_json(array + "\n  \n").value(), sample());
}

// Readers of the three records of the package and the backup share these rules.
TEST(RecordJsonTest, StrictReadingTable) {
  // The valid text that the altered bundle cases start from. Its one-letter strings read well
  // because the reader checks types, not base64 or the name of the key derivation.
  const std::string bundle =
      R"({"schema":1,"kdf":"k","iterations":310000,"salt_b64":"s","nonce_b64":"n","ciphertext_b64":"c"})";
  const std::string manifest = std::string(kGolden);
  struct Case {
    std::string name;
    std::function<CoreResult<int>(const std::string&)> read;
    std::string text;
    // An empty fragment is found in any string, so such a case asks only for a Serialization
    // error.
    std::string fragment;  // part of the description; kReads when the text must read
  };
  const std::string kReads = "<reads>";
  // Drops the parsed record and keeps just success or the error, which gives readers of different
  // types one signature.
  const auto as_manifest = [](const std::string& t) -> CoreResult<int> {
    VX_TRY(manifest_from_json(t));
    return 0;
  };
  const auto as_bundle = [](const std::string& t) -> CoreResult<int> {
    VX_TRY(bundle_from_json(t));
    return 0;
  };
  const auto as_entries = [](const std::string& t) -> CoreResult<int> {
    VX_TRY_ASSIGN(list, backup_entries_from_json(t));
    return static_cast<int>(list.size());
  };
  // Works on its own copy and changes the first match only. The text must contain from: otherwise
  // find gives npos and replace throws std::out_of_range.
  auto with = [](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // The readers judge shape, not meaning: schema 0 or 4294967295 and 1000 iterations all read.
  // When several keys are missing, the first in record order is named, so a bundle without kdf and
  // salt_b64 names kdf. An unknown key is skipped, which is why Kdf is reported as a missing kdf.
  // Arrays need the exact number of values: five are too few for a bundle's six, and a seventh
  // counts as trailing.
  std::vector<Case> cases = {
      {"bundle", as_bundle, bundle, kReads},
      {"bundle lacking kdf and salt names kdf", as_bundle,
       R"({"schema":1,"iterations":1,"nonce_b64":"n","ciphertext_b64":"c"})", "`kdf`"},
      {"empty object as manifest", as_manifest, "{}", "`schema`"},
      {"entry without data", as_entries, R"([{"name":"a"}])", "`data_b64`"},
      {"repeated equal key", as_bundle, with(bundle, R"("kdf":"k")", R"("kdf":"k","kdf":"k")"),
       "`kdf`"},
      {"repeated key in manifest", as_manifest,
       with(manifest, R"("label")", R"("label": "x", "label")"), "`label`"},
      {"same key in two entries", as_entries,
       R"([{"name":"a","data_b64":"b"},{"name":"a","data_b64":"b"}])", kReads},
      {"capital key is unknown", as_bundle, with(bundle, R"("kdf")", R"("Kdf")"), "`kdf`"},
      {"iterations 1000 and other kdf", as_bundle,
       with(with(bundle, "310000", "1000"), R"("k")", R"("scrypt")"), kReads},
      {"schema 0", as_bundle, with(bundle, R"("schema":1)", R"("schema":0)"), kReads},
      {"schema max", as_bundle, with(bundle, R"("schema":1)", R"("schema":4294967295)"), kReads},
      {"bundle array", as_bundle, R"([1,"k",310000,"s","n","c"])", kReads},
      {"bundle array of five", as_bundle, R"([1,"k",310000,"s","n"])",
       "struct BundleFile with 6 elements"},
      {"bundle array of seven", as_bundle, R"([1,"k",310000,"s","n","c","x"])", "trailing"},
      {"entry array", as_entries, R"([["a","b"],{"name":"c","data_b64":"d"}])", kReads},
      {"entry array of one", as_entries, R"([["a"]])", "struct BackupEntry with 2 elements"},
      {"manifest array of ten", as_manifest, R"([1,"a","b","c","d","e","f","g","h","i"])",
       "struct PackageManifest with 11 elements"},
      {"empty list", as_entries, "[]", kReads},
      {"single entry instead of list", as_entries, R"({"name":"a","data_b64":"b"})", "sequence"},
      {"comma before bracket", as_entries, R"([{"name":"a","data_b64":"b"},])", ""},
      {"trailing spaces", as_bundle, bundle + "\n\n  ", kReads},
      {"second object", as_bundle, bundle + "{}", ""},
      {"zero byte", as_manifest, manifest + std::string(1, '\0'), ""},
      {"byte-order mark", as_bundle, "\xEF\xBB\xBF" + bundle, ""},
      {"empty input", as_manifest, "", ""},
      {"string", as_manifest, R"("m")", "struct PackageManifest"},
      {"number", as_manifest, "1", "struct PackageManifest"},
      {"true", as_manifest, "true", "struct PackageManifest"},
      {"null", as_manifest, "null", "struct PackageManifest"},
  };
  // 4294967296 is one past the largest u32. The texts -0, 1.0 and 1e0 have whole values, yet they
  // are refused for the way they are written.
  for (const char* bad : {"4294967296", "-1", "-0", "1.0", "1e0", "\"1\""}) {
    cases.push_back({std::string("schema ") + bad, as_bundle,
                     with(bundle, R"("schema":1)", std::string(R"("schema":)") + bad), "schema"});
    cases.push_back(
        {std::string("iterations ") + bad, as_bundle, with(bundle, "310000", bad), "iterations"});
    // The manifest text is the indented one, so the pattern needs the space after the colon.
    cases.push_back({std::string("manifest schema ") + bad, as_manifest,
                     with(manifest, R"("schema": 1)", std::string(R"("schema": )") + bad),
                     "schema"});
  }
  // Each key in turn gets null as its value; null must not pass for an empty string or for 0, and
  // the error has to name the key.
  for (const char* key :
       {"schema", "kdf", "iterations", "salt_b64", "nonce_b64", "ciphertext_b64"}) {
    const std::string needle = std::string("\"") + key + "\":";
    std::string text = bundle;
    const auto at = text.find(needle) + needle.size();
    // The value runs from at to the next comma or brace: for kdf the three characters "k" become
    // null. This holds because no value in bundle contains a comma or a brace.
    text.replace(at, text.find_first_of(",}", at) - at, "null");
    cases.push_back({std::string("bundle null ") + key, as_bundle, text, key});
  }
  for (const char* key : {"name", "data_b64"}) {
    std::string text = R"([{"name":"a","data_b64":"b"}])";
    const std::string needle = std::string("\"") + key + "\":";
    const auto at = text.find(needle) + needle.size();
    text.replace(at, text.find_first_of(",}", at) - at, "null");
    cases.push_back({std::string("entry null ") + key, as_entries, text, key});
  }
  for (const char* key :
       {"document_id", "label", "original_file_name", "original_extension", "sealed_entry",
        "vault_entry", "policy_server_url", "created_at", "seal_mode", "sealed_document_digest"}) {
    const std::string needle = std::string("\"") + key + "\": ";
    std::string text = manifest;
    const auto at = text.find(needle) + needle.size();
    // A newline takes the place of the brace here, since the last value, the digest, ends at the
    // end of its line. No manifest value contains a comma either.
    text.replace(at, text.find_first_of(",\n", at) - at, "null");
    cases.push_back({std::string("manifest null ") + key, as_manifest, text, key});
  }
  for (const auto& c : cases) {
    const auto got = c.read(c.text);
    if (c.fragment == kReads) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error();
      continue;
    }
    // Leaves the test at the first text wrongly accepted, since the lines below need an error to
    // look at; a wrong refusal above is only noted and the loop goes on.
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().kind(), CoreErrorKind::Serialization) << c.name;
    EXPECT_NE(got.error().detail().find(c.fragment), std::string::npos)
        << c.name << ": " << got.error().detail();
  }
}

// The first fault met while reading is the one reported, in each of the three readers.
TEST(RecordJsonTest, FirstFaultInReadingOrder) {
  struct Case {
    const char* name;
    std::function<CoreResult<int>(const std::string&)> read;
    std::string text;
    std::string fragment;  // part of the description, its line included
  };
  const auto as_manifest = [](const std::string& t) -> CoreResult<int> {
    VX_TRY(manifest_from_json(t));
    return 0;
  };
  const auto as_bundle = [](const std::string& t) -> CoreResult<int> {
    VX_TRY(bundle_from_json(t));
    return 0;
  };
  const auto as_entries = [](const std::string& t) -> CoreResult<int> {
    VX_TRY(backup_entries_from_json(t));
    return 0;
  };
  const Case cases[] = {
      {"manifest: repeated schema before a syntax error", as_manifest,
       "{\"schema\":2,\n\"schema\":2,\n@@@",
       "duplicate field `schema` in struct PackageManifest at line 2"},
      {"manifest: wrong type in text order", as_manifest, "{\"label\":1,\n\"schema\":-1}",
       "`label`: expected a string at line 1"},
      {"manifest: null at once", as_manifest, "{\"schema\":1,\n\"seal_mode\":null,@@@",
       "`seal_mode`: expected a string at line 2"},
      {"manifest: number beyond a double", as_manifest, "{\"x\":1e400,\n\"schema\":1e400,@@@",
       "`schema`: expected u32 at line 2"},
      {"manifest: missing key before trailing text", as_manifest, "{\"schema\":1}\n{}",
       "missing field `document_id` in struct PackageManifest at line 1"},
      {"bundle: repeated kdf before a syntax error", as_bundle,
       "{\"kdf\":\"a\",\n\"kdf\":\"b\",@@@",
       "duplicate field `kdf` in struct BundleFile at line 2"},
      {"bundle: wrong type in text order", as_bundle, "{\"iterations\":\"x\",\n\"schema\":-1}",
       "`iterations`: expected u32 at line 1"},
      {"bundle: array form before a syntax error", as_bundle, "[1,\n\"k\",\n-5,@@@",
       "`iterations`: expected u32 at line 3"},
      {"entries: repeated name before a syntax error", as_entries,
       "[{\"name\":\"a\",\n\"name\":\"b\"},@@@",
       "duplicate field `name` in struct BackupEntry at line 2"},
      {"entries: missing key at the entry's brace", as_entries, "[{\"name\":\"a\"},\n@@@",
       "missing field `data_b64` in struct BackupEntry at line 1"},
      {"entries: wrong type in the second entry", as_entries, "[[\"a\",\"b\"],\n[\"a\",2],@@@",
       "`data_b64`: expected a string at line 2"},
  };
  for (const Case& c : cases) {
    const auto got = c.read(c.text);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().kind(), CoreErrorKind::Serialization) << c.name;
    EXPECT_NE(got.error().detail().find(c.fragment), std::string::npos)
        << c.name << ": " << got.error().detail();
  }
}

TEST(RecordJsonTest, BundleAndEntryWrittenForms) {
  // Only the three base64 fields are set below; schema, kdf and iterations come from the defaults
  // of BundleFile, so the expected text pins those as well.
  BundleFile b;
  b.salt_b64 = "AAAAAAAAAAAAAAAAAAAAAA==";
  b.nonce_b64 = "AAAAAAAAAAAAAAAA";
  b.ciphertext_b64 = "AAAA";
  EXPECT_EQ(bundle_to_pretty_json(b).value(), R"({
  "schema": 1,
  "kdf": "pbkdf2-hmac-sha256",
  "iterations": 310000,
  "salt_b64": "AAAAAAAAAAAAAAAAAAAAAA==",
  "nonce_b64": "AAAAAAAAAAAAAAAA",
  "ciphertext_b64": "AAAA"
})");
  EXPECT_EQ(bundle_from_json(bundle_to_pretty_json(b).value()).value(), b);

  struct Case {
    std::vector<BackupEntry> entries;
    std::string text;
  };
  // The entry list is written without blank space, unlike the indented bundle. Slashes and Korean
  // text stay as they are, a tab and a quote are escaped, and empty data stays an empty string.
  const std::vector<Case> cases = {
      {{}, "[]"},
      {{{"device.json", "e30="}}, R"([{"name":"device.json","data_b64":"e30="}])"},
      {{{"keys/doc_1.key", "AQ=="}, {"org_secret.bin", ""}},
       R"([{"name":"keys/doc_1.key","data_b64":"AQ=="},{"name":"org_secret.bin","data_b64":""}])"},
      {{{"이름\t\"", "x"}}, R"([{"name":"이름\t\"","data_b64":"x"}])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backup_entries_to_json_bytes(c.entries).value(), c.text);
    // Reading the literal, and not the writer's output, keeps a mistake shared by writer and
    // reader from cancelling out.
    EXPECT_EQ(backup_entries_from_json(c.text).value(), c.entries);
  }
}

}  // namespace
}  // namespace vantrope::core
