// Device key shares and device records against a real keyring (a private gnome-keyring, see
// vantrope/testing/keyring.hpp), and the same calls where no Secret Service answers, which
// reach the files of the data folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "identity/device_record.hpp"
#include "keys/device_key_share.hpp"
#include "platform/identity.hpp"
#include "vantrope/seal-core/crypto.hpp"
#include "vantrope/support/files.hpp"
#include "vantrope/testing/keyring.hpp"
#include "vantrope/testing/temp_dir.hpp"

// Drives the share store and the device record functions through one credential access, then
// checks each result from the other side by reading the keyring entry or the file directly. A load
// asks the keyring first and turns to a file under data/keys when no usable entry is there, and
// recovery XORs the local share with the unwrapped server share. Records split the same way: the
// secret goes to the keyring and the rest to JSON, unless no service answers, when the file holds
// it all. The fixture gives each test a new folder and broker state, but the keyring may be
// shared, so entries carry the test's name.
int main(int argc, char** argv) { return vantrope::testing::main_with_secret_service(argc, argv); }

namespace vantrope::desktop {
namespace {

using nlohmann::json;
using vantrope::testing::SecretServiceSetup;

// The mask keeps the nine permission bits, so the result compares directly with 0600 or 0700. The
// struct starts zeroed, so a path that cannot be read gives 0 and matches neither.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Counts upward from the first value, so bytes_of(3, 9) is 9, 10, 11. The bytes of a 32-byte share
// all differ, which makes a shifted or reordered result show in a plain comparison.
Bytes bytes_of(std::size_t n, std::uint8_t first) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

// Members are built in the order they are declared, and shares_ takes both access_ and slot_, so
// it has to stay below them.
class DeviceKeysTest : public ::testing::Test {
 protected:
  vantrope::testing::TempDir dir_{"vx-device-keys"};
  std::shared_ptr<SecretServiceStore> store_ = std::make_shared<SecretServiceStore>();
  CredentialAccess access_{store_};
  BrokerSlot slot_;
  // Stays without a state, so shares built on it behave as they do before the broker state exists.
  BrokerSlot empty_slot_;
  DeviceKeyShares shares_{access_, slot_};

  // shares_ was built on the slot before this state goes in, so it has to look the state up at the
  // time of a call. The data folder decides where share files go, and the device secret is what
  // unwraps the server share.
  void SetUp() override {
    auto state = std::make_unique<BrokerState>();
    state->data_dir = dir_ / "data";
    state->device_secret = "device-secret-text";
    slot_.install(std::move(state));
  }

  // A document id of this test alone, so that tests sharing a keyring never meet.
  std::string doc(std::string_view suffix = "") const {
    // The running test is known only inside a test body or its fixture; elsewhere
    // current_test_info() is null. The suffix gives one test several ids that do not meet.
    return std::string("doc_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
           std::string(suffix);
  }
  // Spells the layout out here instead of asking key_share_file, so a change of the folder or the
  // suffix fails the tests.
  std::filesystem::path share_file(const std::string& id) const {
    return dir_ / "data" / "keys" / (id + ".key");
  }
};

TEST_F(DeviceKeysTest, SharesGoToTheKeyringAndComeBack) {
  const Bytes share = bytes_of(32, 1);
  // The returned text says where the share went. A caller hands the same text to
  // remove_device_key_share to take it back from there.
  EXPECT_EQ(shares_.store_device_key_share(doc(), share).value(), "credential-manager");
  EXPECT_EQ(shares_.load_device_key_share(doc()).value(), share);
  EXPECT_EQ(store_->read("Vantrope", "k_device/" + doc()).value(), base64_encode(share));
  EXPECT_FALSE(std::filesystem::exists(share_file(doc())));

  // A later store replaces the earlier share.
  const Bytes again = bytes_of(32, 100);
  ASSERT_TRUE(shares_.store_device_key_share(doc(), again).ok());
  EXPECT_EQ(shares_.load_device_key_share(doc()).value(), again);

  // Without a broker state the keyring still answers; only the file path needs the state.
  DeviceKeyShares no_state(access_, empty_slot_);
  EXPECT_EQ(no_state.load_device_key_share(doc()).value(), again);
  // With no entry the load turns to the file, and finding that needs the data folder of the state.
  // The answer is therefore kNotReady and not that the share is missing.
  EXPECT_EQ(no_state.load_device_key_share(doc("-absent")).error(), kNotReady);
}

TEST_F(DeviceKeysTest, LegacyEntryIsCopiedOverAndKept) {
  const Bytes share = bytes_of(32, 7);
  ASSERT_TRUE(store_->write("Pelvorant", "k_device/" + doc(), base64_encode(share)).ok());
  // Only the Pelvorant entry exists at this point, so the load has to find it there. The two reads
  // that follow show that it wrote the same text under Vantrope and left the source in place.
  EXPECT_EQ(shares_.load_device_key_share(doc()).value(), share);
  EXPECT_EQ(store_->read("Vantrope", "k_device/" + doc()).value(), base64_encode(share));
  EXPECT_EQ(store_->read("Pelvorant", "k_device/" + doc()).value(), base64_encode(share));
}

TEST_F(DeviceKeysTest, UndecodableOrAbsentEntriesFallToTheFile) {
  struct Case {
    const char* name;
    std::optional<std::string> entry;  // the keyring's text, or no entry
    std::optional<Bytes> file;
    Result<Bytes> expected;
  };
  // A load returns file bytes at their own length, here 33. The rule of 32 bytes belongs to the
  // recovery.
  const Bytes in_file = bytes_of(33, 9);
  // An entry that does not decode strictly counts as no entry. In "AR==" the letters stand for 0
  // and 17, in bits 000000 010001: the first eight make the byte 1 and the last four, 0001, would
  // have to be zero. "AAE" lacks its closing "=".
  const std::vector<Case> cases = {
      {"absent, no file", std::nullopt, std::nullopt, err(std::string(kMissingDeviceShare))},
      {"absent, file", std::nullopt, in_file, in_file},
      {"not base64, file", "not base64!", in_file, in_file},
      {"bits after the end, no file", "AR==", std::nullopt, err(std::string(kMissingDeviceShare))},
      {"no padding, file", "AAE", in_file, in_file},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new id for each case keeps an entry or file of an earlier case from answering for a later
    // one.
    const std::string id = doc("-" + std::to_string(n++));
    if (c.entry) {
      ASSERT_TRUE(store_->write("Vantrope", "k_device/" + id, *c.entry).ok());
    }
    if (c.file) {
      // The file is placed directly, because a store through shares_ would go to the keyring while
      // the service answers.
      ASSERT_TRUE(create_private_dirs(share_file(id).parent_path()).ok());
      vantrope::testing::write_bytes(share_file(id), *c.file);
    }
    const Result<Bytes> got = shares_.load_device_key_share(id);
    ASSERT_EQ(got.ok(), c.expected.ok());
    if (got.ok())
      EXPECT_EQ(*got, *c.expected);
    else
      EXPECT_EQ(got.error(), c.expected.error());
  }
}

TEST_F(DeviceKeysTest, RemovingAShareTakesBackOnlyWhereItWasKept) {
  const Bytes share = bytes_of(32, 3);
  const Bytes in_file = bytes_of(32, 60);
  ASSERT_EQ(shares_.store_device_key_share(doc(), share).value(), "credential-manager");
  // Both places now hold a share under one id with different bytes, so the value of each later
  // load tells which place answered: bytes from 3 up are the keyring's, bytes from 60 up the
  // file's.
  ASSERT_TRUE(create_private_dirs(share_file(doc()).parent_path()).ok());
  vantrope::testing::write_bytes(share_file(doc()), in_file);

  ASSERT_TRUE(shares_.remove_device_key_share(doc(), "credential-manager").ok());
  EXPECT_EQ(store_->read("Vantrope", "k_device/" + doc()).value(), std::nullopt);
  EXPECT_EQ(shares_.load_device_key_share(doc()).value(), in_file);

  ASSERT_TRUE(shares_.remove_device_key_share(doc(), "file").ok());
  EXPECT_FALSE(std::filesystem::exists(share_file(doc())));
  EXPECT_EQ(shares_.load_device_key_share(doc()).error(), kMissingDeviceShare);
  // Nothing left to remove is no failure; a file path needs the broker state.
  EXPECT_TRUE(shares_.remove_device_key_share(doc(), "file").ok());
  DeviceKeyShares no_state(access_, empty_slot_);
  EXPECT_EQ(no_state.remove_device_key_share(doc(), "file").error(), kNotReady);
}

TEST_F(DeviceKeysTest, DocumentIdThatIsNotAFileNameGetsNoFile) {
  // The id becomes part of a path: "a/b" would land in a subfolder and "../escape" beside the keys
  // folder, so such ids are refused.
  for (const char* id : {"../escape", "a/b", "..", ""}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(shares_.key_share_file(id).error(), kBadDocumentId);
  }
  EXPECT_EQ(shares_.key_share_file("doc_1").value(), share_file("doc_1"));
  // Nothing was stored in this test, so asking for the path is what made the folder, open to its
  // owner alone.
  EXPECT_EQ(mode_of(dir_ / "data" / "keys"), 0700u);
}

// The wrapped server share as the policy server writes it.
std::string wrap(ByteView server_share, std::string_view device_secret, std::string_view lease) {
  // SHA-256 turns a secret of any length into the 32 bytes of an AES-256 key. The lease is
  // authenticated with the share but not encrypted, so unwrapping under another lease fails.
  const auto key = core::sha256(as_bytes(device_secret));
  return base64_encode(
      core::aes_gcm_encrypt(core::Key32(key.data(), 32), server_share, as_bytes(lease)).joined());
}

TEST_F(DeviceKeysTest, RecoveryCombinesTheSharesOrSaysWhy) {
  const Bytes local = bytes_of(32, 1);
  const Bytes server = bytes_of(32, 50);
  const std::string wrapped = wrap(server, "device-secret-text", "lease_1");
  // No share is stored under this id yet, so the local half can come only from the package share
  // passed in.
  auto key = shares_.recover_document_key(doc(), "lease_1", wrapped, base64_encode(local));
  ASSERT_TRUE(key.ok()) << key.error();
  // The key is the bytewise XOR of the halves; for byte 0 that is 1 ^ 50 = 51.
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ((*key)[i], local[i] ^ server[i]);

  // An empty package share takes this device's own share.
  ASSERT_TRUE(shares_.store_device_key_share(doc(), local).ok());
  EXPECT_EQ(core::SecureBytes(shares_.recover_document_key(doc(), "lease_1", wrapped, "").value()),
            *key);

  // A wrong secret and a wrong lease get the same text, since a GCM tag that does not match does
  // not tell which input was wrong.
  const std::string tampered = "무결성 불일치(TAMPERED): 복호화 실패: 키·무결성·위치 바인딩 불일치";
  struct Case {
    const char* name;
    Bytes local;
    std::string lease;
    std::string wrapped;
    std::string secret;
    std::string_view error;
  };
  // Missing wrapped text decodes to zero bytes, so it fails on format, while "***" fails on
  // encoding. The last case is wrapped correctly under its own secret: it decrypts, and only then
  // is its length of 31 refused.
  const std::vector<Case> cases = {
      {"local 31 bytes", bytes_of(31, 1), "lease_1", wrapped, "device-secret-text",
       kLocalShareLength},
      {"local 33 bytes", bytes_of(33, 1), "lease_1", wrapped, "device-secret-text",
       kLocalShareLength},
      {"wrapped not base64", local, "lease_1", "***", "device-secret-text", kWrappedShareEncoding},
      {"wrapped missing", local, "lease_1", "", "device-secret-text", kWrappedShareFormat},
      {"wrapped 12 bytes", local, "lease_1", base64_encode(bytes_of(12, 0)), "device-secret-text",
       kWrappedShareFormat},
      {"wrong secret", local, "lease_1", wrapped, "other", tampered},
      {"wrong lease", local, "lease_2", wrapped, "device-secret-text", tampered},
      {"server share 31 bytes", local, "lease_1", wrap(bytes_of(31, 3), "s", "lease_1"), "s",
       "암호화 오류: 키 조각 길이 불일치"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(combine_with_server_share(c.local, c.lease, c.wrapped, c.secret).error(), c.error);
  }

  // This device's own share is stored under the id by now and would have worked. A package share
  // that does not decode is an error all the same and does not fall back to it.
  EXPECT_EQ(shares_.recover_document_key(doc(), "lease_1", wrapped, "not base64").error(),
            kPackageShareEncoding);
  // Without a state nothing is looked at, not even a package share that is there.
  DeviceKeyShares no_state(access_, empty_slot_);
  EXPECT_EQ(no_state.recover_document_key(doc(), "lease_1", wrapped, base64_encode(local)).error(),
            kNotReady);
}

TEST_F(DeviceKeysTest, WithoutSecretServiceSharesAndSecretsGoToPrivateFiles) {
  VX_RUN_WITH_SECRET_SERVICE(SecretServiceSetup::NoService);
  const Bytes share = bytes_of(31, 4);
  EXPECT_EQ(shares_.store_device_key_share(doc(), share).value(), "file");
  // The file holds the raw bytes of the share, where the keyring holds base64 text.
  EXPECT_EQ(vantrope::testing::read_text(share_file(doc())),
            std::string(share.begin(), share.end()));
  EXPECT_EQ(mode_of(share_file(doc())), 0600u);
  EXPECT_EQ(mode_of(share_file(doc()).parent_path()), 0700u);
  EXPECT_EQ(shares_.load_device_key_share(doc()).value(), share);
  // A 31-byte share is loaded unchanged and then refused by the recovery.
  EXPECT_EQ(
      shares_.recover_document_key(doc(), "l", wrap(bytes_of(32, 0), "device-secret-text", "l"), "")
          .error(),
      kLocalShareLength);

  // The device secret stays in its record file, which is the owner's alone.
  const auto path = dir_ / "records" / "device.json";
  const json record = {{"device_id", "device_1"}, {"device_secret", "s3cret"}};
  // The parsed file must equal the whole record, so the secret stays in it and no credential_store
  // field is added.
  ASSERT_TRUE(write_device_record(access_, path, record).ok());
  EXPECT_EQ(json::parse(read_file(path).value()), record);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(read_device_record(access_, path).value(), record);
  EXPECT_EQ(json::parse(read_file(path).value()), record);
}

// Uses the same keyring, access and data folder for device records. path_ can build on dir_
// because base class members exist before those of the derived class.
class DeviceRecordTest : public DeviceKeysTest {
 protected:
  std::filesystem::path path_ = dir_ / "data" / "device.json";
  std::string id() const {
    return std::string("device_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
};

TEST_F(DeviceRecordTest, SecretMovesIntoTheKeyringAndTheFileKeepsEverythingElse) {
  const json answer = {{"device_id", id()},
                       {"device_secret", "abc123"},
                       {"server_pubkey_b64", "cHVi"},
                       {"role", "admin"},
                       {"zz_unknown", {{"b", 1}, {"a", "한글"}}}};
  ASSERT_TRUE(write_device_record(access_, path_, answer).ok());
  const std::string text = read_file(path_).value();
  // Pins the exact text: keys sorted at both levels (a before b, though given the other way
  // round), two spaces of indent, Korean left unescaped and no newline at the end. The
  // credential_store value is this fixed label even though the secret sits in the Secret Service.
  EXPECT_EQ(text,
            "{\n  \"credential_store\": \"windows-credential-manager\",\n  \"device_id\": \"" +
                id() +
                "\",\n  \"role\": \"admin\",\n  \"server_pubkey_b64\": \"cHVi\",\n"
                "  \"zz_unknown\": {\n    \"a\": \"한글\",\n    \"b\": 1\n  }\n}");
  EXPECT_EQ(store_->read("Vantrope", "remote-device/" + id()).value(), "abc123");

  json expected = answer;
  expected["credential_store"] = "windows-credential-manager";
  EXPECT_EQ(read_device_record(access_, path_).value(), expected);
}

TEST_F(DeviceRecordTest, SecretLeftInTheFileIsMovedOnRead) {
  for (const char* secret_in_file : {"old-secret"}) {
    const json file = {{"device_id", id()}, {"device_secret", secret_in_file}, {"role", "member"}};
    ASSERT_TRUE(create_private_dirs(path_.parent_path()).ok());
    vantrope::testing::write_bytes(path_, file.dump());
    // The caller gets the record as it was, secret included and without credential_store. Only the
    // file on disk is rewritten.
    EXPECT_EQ(read_device_record(access_, path_).value(), file);
    const json after = json::parse(read_file(path_).value());
    EXPECT_FALSE(after.contains("device_secret"));
    EXPECT_EQ(after["credential_store"], "windows-credential-manager");
    EXPECT_EQ(store_->read("Vantrope", "remote-device/" + id()).value(), secret_in_file);
  }
}

TEST_F(DeviceRecordTest, ReadAndWriteFailures) {
  ASSERT_TRUE(create_private_dirs(path_.parent_path()).ok());
  // No secret in the file (an empty one counts as none) and none in the keyring.
  for (const json& file : {json{{"device_id", id() + "-none"}},
                           json{{"device_id", id() + "-none"}, {"device_secret", ""}}}) {
    vantrope::testing::write_bytes(path_, file.dump());
    EXPECT_EQ(read_device_record(access_, path_).error(), kNoDeviceCredential);
  }
  vantrope::testing::write_bytes(path_, "{\"device_id\": ");
  EXPECT_FALSE(read_device_record(access_, path_).ok());
  EXPECT_FALSE(read_device_record(access_, dir_ / "missing.json").ok());

  // Registration answers without a usable credential write nothing.
  const auto fresh = dir_ / "data" / "fresh.json";
  for (const json& answer :
       {json{{"device_id", id()}}, json{{"device_id", ""}, {"device_secret", "s"}},
        json{{"device_id", id()}, {"device_secret", 5}}}) {
    // The answers lack a secret, have an empty id, or hold a number as the secret. Each is refused
    // before the record file is created.
    EXPECT_EQ(write_device_record(access_, fresh, answer).error(), kInvalidDeviceCredential);
    EXPECT_FALSE(std::filesystem::exists(fresh));
  }
}

TEST_F(DeviceRecordTest, FileNamesAndDeviceName) {
  EXPECT_EQ(
      device_record_file_for("/d", "http://127.0.0.1:48717"),
      std::filesystem::path("/d") /
          ("device-remote-" +
           core::sha256_hex(std::string_view("http://127.0.0.1:48717")).substr(0, 16) + ".json"));
  // The value is copied because the setenv calls below may invalidate the pointer. An unset
  // variable stays distinct from an empty one, which matters for the restore at the end.
  const char* before = std::getenv("COMPUTERNAME");
  const std::optional<std::string> saved =
      before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("COMPUTERNAME", "", 1);
  EXPECT_EQ(default_device_name(), "");
  ::setenv("COMPUTERNAME", "\xff", 1);
  EXPECT_EQ(default_device_name(), "unknown-device");
  // A name longer than the server keeps is cut, with a mark, to as many characters as it keeps.
  std::string name;
  // Each of these characters takes three bytes, so the name is 768 bytes long and still passes
  // whole: the limit counts characters.
  for (int n = 0; n < 256; ++n) name += "한";
  ::setenv("COMPUTERNAME", name.c_str(), 1);
  EXPECT_EQ(default_device_name(), name);
  ::setenv("COMPUTERNAME", (name + "x").c_str(), 1);
  // With 257 characters the name is cut to 255, and the mark makes the 256th. Taking off three
  // bytes removes exactly one character.
  EXPECT_EQ(default_device_name(), name.substr(0, name.size() - 3) + "…");
  ::unsetenv("COMPUTERNAME");
  EXPECT_EQ(default_device_name(), computer_name().value_or("unknown-device"));
  if (saved) ::setenv("COMPUTERNAME", saved->c_str(), 1);
}

}  // namespace
}  // namespace vantrope::desktop
