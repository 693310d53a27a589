/*
 * Seals a list of named entries into a JSON bundle under a pass phrase and opens it again. Most
 * cases export a real bundle, change one field or rebuild it by hand, and give the text back to
 * the import, so the expected message tells which check answered. Each export draws a new salt and
 * nonce, so two bundles are compared by what they open to and not by their text. The entry name
 * cases run export and import side by side and expect the same refusal from both.
 */
#include "vantrope/seal-core/backup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantrope/seal-core/backup_json.hpp"
#include "vantrope/seal-core/crypto.hpp"
#include "vantrope/seal-core/labels.hpp"

namespace vantrope::core {
namespace {

// Thirteen characters, which clears the minimum of eight that the export enforces.
constexpr std::string_view kPass = "correct horse";
const std::vector<BackupEntry> kEntries = {
    {"device.json", base64_encode(as_bytes(R"({"device_id":"device_0123456789abcdef"})"))},
    {"org_secret.bin", base64_encode(Bytes(32, 0xab))},
    {"keys/doc_a1b2c3d4e5f6a7b8.key", base64_encode(Bytes(32, 0x01))},
};

// Parses and writes the bundle again, so the result is still well-formed JSON and a later refusal
// comes from the field's value. A key that matches none of the names leaves the fields as they
// were, and the numeric fields need text that std::stoul can read.
std::string edit_field(const std::string& bundle, std::string_view key, const std::string& value) {
  BundleFile b = bundle_from_json(bundle).value();
  if (key == "schema") b.schema = static_cast<std::uint32_t>(std::stoul(value));
  if (key == "kdf") b.kdf = value;
  if (key == "iterations") b.iterations = static_cast<std::uint32_t>(std::stoul(value));
  if (key == "salt_b64") b.salt_b64 = value;
  if (key == "nonce_b64") b.nonce_b64 = value;
  if (key == "ciphertext_b64") b.ciphertext_b64 = value;
  return bundle_to_pretty_json(b).value();
}

TEST(BackupTest, KeyDerivationIsPbkdf2WithTheFixedIterationCount) {
  // One PBKDF2 block written out with HMAC: U1 = HMAC(P, S || 1), Ui = HMAC(P, Ui-1).
  const Bytes password = to_bytes("pass phrase");
  const Bytes salt = Bytes(16, 0x5c);
  Bytes first = salt;
  // The block index follows the salt as four big-endian bytes. SHA-256 gives 32 bytes a block, so
  // a 32-byte key needs block 1 alone.
  first.insert(first.end(), {0, 0, 0, 1});
  Sha256Digest u = hmac_sha256(password, first);
  Sha256Digest t = u;
  // U1 is already in t, so counting starts at 2 and the total comes to 310000 HMAC calls. Each
  // result is XORed into t, since the block is the XOR of every U and not just the last one.
  for (std::uint32_t i = 2; i <= 310000; ++i) {
    u = hmac_sha256(password, u);
    for (std::size_t k = 0; k < t.size(); ++k) t[k] ^= u[k];
  }
  EXPECT_EQ(hex_encode(pbkdf2_hmac_sha256(password, salt).view()), hex_encode(t));
  // Empty password and salt still derive.
  EXPECT_NE(hex_encode(pbkdf2_hmac_sha256({}, {}).view()), std::string(64, '0'));
}

TEST(BackupTest, RoundTripKeepsOrderAndLayout) {
  const auto bundle = encrypt_backup_bundle(kPass, kEntries);
  ASSERT_TRUE(bundle.ok()) << bundle.error();
  const BundleFile parsed = bundle_from_json(*bundle).value();
  EXPECT_EQ(parsed.schema, 1u);
  EXPECT_EQ(parsed.kdf, "pbkdf2-hmac-sha256");
  EXPECT_EQ(parsed.iterations, 310000u);
  // Base64 turns each started group of 3 bytes into 4 characters: a 16-byte salt takes 6 groups,
  // so 24 characters with padding, and a 12-byte nonce takes 4 groups, so 16 with none.
  EXPECT_EQ(parsed.salt_b64.size(), 24u);
  EXPECT_EQ(parsed.nonce_b64.size(), 16u);
  // Six fields on their own lines between two brace lines make 8 lines, so 7 newlines and none
  // after the closing brace.
  EXPECT_EQ(std::count(bundle->begin(), bundle->end(), '\n'), 7);
  EXPECT_EQ(bundle->rfind("{\n  \"schema\": 1,\n", 0), 0u);
  EXPECT_EQ(bundle->back(), '}');

  const auto back = decrypt_backup_bundle(kPass, *bundle);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, kEntries);

  // A second export differs everywhere random, and opens alike.
  const std::string again = encrypt_backup_bundle(kPass, kEntries).value();
  const BundleFile other = bundle_from_json(again).value();
  EXPECT_NE(other.salt_b64, parsed.salt_b64);
  EXPECT_NE(other.nonce_b64, parsed.nonce_b64);
  EXPECT_NE(other.ciphertext_b64, parsed.ciphertext_b64);
  EXPECT_EQ(decrypt_backup_bundle(kPass, again).value(), kEntries);

  // Only the built-in parameters are used, whatever the file says.
  const std::string edited = edit_field(edit_field(*bundle, "iterations", "1000"), "kdf", "scrypt");
  EXPECT_EQ(decrypt_backup_bundle(kPass, edited).value(), kEntries);
}

TEST(BackupTest, PassPhraseLengthCountsCharacters) {
  struct Case {
    std::string pass;
    bool accepted;
  };
  // Seven syllables take 21 bytes and are still refused, so the limit cannot be on bytes. Eight
  // 0xff bytes are not valid UTF-8, and they get the same message as a short pass phrase.
  const std::vector<Case> cases = {
      {"abcdefg", false},
      {"abcdefgh", true},
      {"가나다라마바사아", true},  // 8 syllables, 24 bytes
      {"가나다라마바사", false},
      {"", false},
      {"\xff\xff\xff\xff\xff\xff\xff\xff", false},
  };
  for (const auto& c : cases) {
    // With no entries to check, the pass phrase is the only input that can be refused here.
    const auto got = encrypt_backup_bundle(c.pass, {});
    EXPECT_EQ(got.ok(), c.accepted) << c.pass;
    if (!got.ok()) {
      EXPECT_EQ(got.error().display(), "암호화 오류: 패스프레이즈는 8자 이상이어야 합니다");
    }
  }
}

TEST(BackupTest, EmptyListIsTagAndTwoBrackets) {
  const std::string bundle = encrypt_backup_bundle("가나다라마바사아", {}).value();
  // GCM keeps the length of the plaintext, so the 2 bytes of "[]" and the 16-byte tag make 18.
  EXPECT_EQ(base64_decode(bundle_from_json(bundle)->ciphertext_b64)->size(), 18u);
  EXPECT_TRUE(decrypt_backup_bundle("가나다라마바사아", bundle)->empty());
}

TEST(BackupTest, ImportFailures) {
  const std::string bundle = encrypt_backup_bundle(kPass, kEntries).value();
  const BundleFile b = bundle_from_json(bundle).value();
  // The change is made on the decoded bytes and encoded again, so the base64 stays valid and the
  // refusal has to come from authentication.
  Bytes flipped = base64_decode(b.ciphertext_b64).value();
  flipped[3] ^= 0x10;
  struct Case {
    std::string name;
    std::string pass;
    std::string text;
    std::string display;
  };
  // A wrong key and damaged data both show up as a failed open, so one message covers them. An
  // empty pass phrase gets it too on import, not the length error that the export gives.
  const std::string wrong = "암호화 오류: 패스프레이즈가 틀렸거나 백업이 손상되었습니다";
  // The three encoding cases need a strict base64 decoder: "AAA" lacks its padding, "A A=" holds a
  // space, and "AB==" leaves non-zero bits after its single byte. Each field has its own message.
  const std::vector<Case> cases = {
      {"wrong pass phrase", "wrong horse", bundle, wrong},
      {"empty pass phrase", "", bundle, wrong},
      {"changed ciphertext byte", std::string(kPass),
       edit_field(bundle, "ciphertext_b64", base64_encode(flipped)), wrong},
      {"nonce of 8 bytes", std::string(kPass),
       edit_field(bundle, "nonce_b64", base64_encode(Bytes(8, 0))), wrong},
      {"schema 2", std::string(kPass), edit_field(bundle, "schema", "2"),
       "형식 오류: 지원하지 않는 백업 스키마"},
      {"salt", std::string(kPass), edit_field(bundle, "salt_b64", "AAA"),
       "형식 오류: 백업 salt 인코딩 오류"},
      {"nonce", std::string(kPass), edit_field(bundle, "nonce_b64", "A A="),
       "형식 오류: 백업 nonce 인코딩 오류"},
      {"body", std::string(kPass), edit_field(bundle, "ciphertext_b64", "AB=="),
       "형식 오류: 백업 본문 인코딩 오류"},
  };
  for (const auto& c : cases) {
    const auto got = decrypt_backup_bundle(c.pass, c.text);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().display(), c.display) << c.name;
  }
  // This is valid JSON with every field absent, and it is refused as a serialization error before
  // any decryption could matter.
  EXPECT_EQ(decrypt_backup_bundle(kPass, "{}").error().kind(), CoreErrorKind::Serialization);
}

// The import writes entries back by name: a bundle whose names one reader could take for two,
// or that lead out of the data folder, is refused whole, and the export makes none.
TEST(BackupTest, EntryNamesThatCouldBeTakenApartAreRefused) {
  // A bundle sealed the export's way but without its name check, as a forger would make it.
  const Bytes salt(16, 0x42);
  const SecretKey key = pbkdf2_hmac_sha256(as_bytes(kPass), salt);
  // Fields not set here keep the defaults of BundleFile. The accepted cases below open forged
  // bundles too, which shows that the forging itself is right and that the refusals are about the
  // names.
  const auto forge = [&](const std::vector<BackupEntry>& entries) {
    const std::string plain = backup_entries_to_json_bytes(entries).value();
    // The label is the associated data, so a bundle sealed under other text would fail
    // authentication before its names were looked at.
    const GcmSealed sealed = aes_gcm_encrypt(key, as_bytes(plain), as_bytes(labels::kBackupBundle));
    BundleFile b;
    b.salt_b64 = base64_encode(salt);
    b.nonce_b64 = base64_encode(sealed.nonce);
    b.ciphertext_b64 = base64_encode(sealed.ciphertext);
    return bundle_to_pretty_json(b).value();
  };
  const std::string data = base64_encode(Bytes(32, 0x07));
  const std::string repeated = "형식 오류: 백업 항목 이름이 중복되었습니다: ";
  const std::string invalid = "형식 오류: 백업 항목 이름이 올바르지 않습니다: ";
  struct Case {
    std::vector<std::string> names;
    std::string error;  // empty: accepted
  };
  // A ".." inside a path is allowed while the path stays in the folder, as in "keys/a/../b.key",
  // and so are names that merely contain dots. The last name is given its length of 13, because
  // building it from the literal alone would stop at the NUL; the message prints that byte as
  // \x00.
  const std::vector<Case> cases = {
      {{"device.json", "org_secret.bin", "keys/doc_a.key", "keys/doc_b.key"}, ""},
      {{"keys/a/../b.key", "..x", "x..", "./y"}, ""},
      {{"keys/doc_a.key", "device.json", "keys/doc_a.key"}, repeated + "keys/doc_a.key"},
      {{"device.json", "Device.json"},
       "형식 오류: 백업 항목 이름이 대소문자만 다릅니다: device.json, Device.json"},
      {{"keys/../../.bashrc"}, invalid + "keys/../../.bashrc"},
      {{"../device.json"}, invalid + "../device.json"},
      {{"/etc/passwd"}, invalid + "/etc/passwd"},
      {{"keys\\..\\..\\x.key"}, invalid + "keys\\..\\..\\x.key"},
      {{"C:x.key"}, invalid + "C:x.key"},
      {{std::string("device.json\0x", 13)}, invalid + "device.json\\x00x"},
  };
  for (const auto& c : cases) {
    std::vector<BackupEntry> entries;
    for (const auto& name : c.names) entries.push_back({name, data});
    const auto exported = encrypt_backup_bundle(kPass, entries);
    // Forging succeeds for refused names as well, so the import has to find them by its own check
    // and cannot lean on the export's.
    const auto imported = decrypt_backup_bundle(kPass, forge(entries));
    if (c.error.empty()) {
      ASSERT_TRUE(exported.ok()) << c.names.front() << ": " << exported.error();
      EXPECT_EQ(decrypt_backup_bundle(kPass, *exported).value(), entries);
      EXPECT_EQ(imported.value(), entries);
    } else {
      ASSERT_FALSE(exported.ok()) << c.error;
      EXPECT_EQ(exported.error().display(), c.error);
      ASSERT_FALSE(imported.ok()) << c.error;
      EXPECT_EQ(imported.error().display(), c.error);
    }
  }
}

}  // namespace
}  // namespace vantrope::core
