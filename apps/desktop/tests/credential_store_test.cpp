// The credential store against a real keyring: gnome-keyring-daemon on a private session bus
// (see vantrope/testing/keyring.hpp), and the same calls where no keyring can answer.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/credential_store.hpp"
#include "vantrope/support/bytes.hpp"
#include "vantrope/testing/keyring.hpp"

namespace vantrope::desktop {
namespace {

using testing::SecretServiceSetup;
using Clock = std::chrono::steady_clock;

// The entries as another Secret Service client finds them: by the two attributes alone.
std::string search_items(std::string_view service, std::string_view user) {
  // The arguments follow the dbus-send form, where commas separate the dictionary's keys and
  // values, so a service or user containing a comma would be split into different pairs. The reply
  // is returned as printed text, in which each item found appears as an object path; callers
  // search for that text.
  return testing::keyring_detail::bus_call(
             {"--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
              "org.freedesktop.Secret.Service.SearchItems",
              "dict:string:string:service," + std::string(service) + ",user," + std::string(user)})
      .out;
}

std::string all_byte_values_base64() {
  Bytes bytes;
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would never
  // end.
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
  return base64_encode(bytes);
}

// Tests reach one keyring at two levels. store_ reads and writes exactly the service it is given,
// while access_ works on top of it and adds the rules about current and legacy services. Both
// share the same store object, so what one writes the other can read.
class CredentialStoreTest : public ::testing::Test {
 protected:
  // Must stay declared before access_, which is built from it: members are initialised in
  // declaration order.
  std::shared_ptr<SecretServiceStore> store_ = std::make_shared<SecretServiceStore>();
  CredentialAccess access_{store_};

  // A user name of this test alone, so that tests sharing a keyring never meet.
  std::string user(std::string_view prefix) const {
    // In a parameterised test the name also carries the parameter's suffix, so each setup gets its
    // own user.
    return std::string(prefix) + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // Reads through store_ rather than access_, because a read through access_ may copy a legacy
  // entry and so change the state being checked. Passing std::nullopt means the entry must be
  // absent, while an empty string means it must exist with an empty secret. The ASSERT leaves only
  // this helper, so the calling test goes on after a failed read.
  void expect_entry(std::string_view service, const std::string& user,
                    std::optional<std::string> secret) {
    Result<std::optional<std::string>> read = store_->read(service, user);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, secret) << service << " / " << user;
  }
};

TEST_F(CredentialStoreTest, SecretsReadBackByteForByte) {
  struct Case {
    const char* name;
    std::string secret;
  };
  // The string with control characters is given its length, 7, because building it from the
  // literal alone would stop at the NUL and leave just "a". The empty case expects a present entry
  // holding "", which is a different answer from no entry.
  const std::vector<Case> cases = {
      {"base64 of a key share", all_byte_values_base64()},
      {"Korean text", "장치 비밀 — 한글과 emoji 🔑 섞인 값"},
      {"control characters and NUL", std::string("a\0b\n\tc\x7f", 7)},
      {"long", std::string(64 * 1024, 'k')},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own entry, so a secret left by an earlier case cannot make a later one
    // pass.
    const std::string name = user("k_device/") + "-" + c.name;
    ASSERT_TRUE(store_->write(kCredentialService, name, c.secret).ok());
    expect_entry(kCredentialService, name, c.secret);
  }
}

TEST_F(CredentialStoreTest, EntriesGoToTheDefaultKeyringUnderServiceAndUser) {
  const std::string name = user("remote-device/");
  ASSERT_TRUE(store_->write(kCredentialService, name, "secret").ok());
  const std::string found = search_items(kCredentialService, name);
  EXPECT_NE(found.find("object path \"/org/freedesktop/secrets/collection/login/"),
            std::string::npos)
      << found;
  // No item path at all may turn up under the legacy service, in whatever collection.
  EXPECT_EQ(search_items(kLegacyCredentialService, name).find("object path \"/org/"),
            std::string::npos);
}

// Lookup must match both attributes exactly. The names tried are the written one, the same with
// "1" added and the same with its last character cut off, so a match by prefix in either direction
// would show up.
TEST_F(CredentialStoreTest, AnEntryIsFoundOnlyByItsOwnServiceAndUser) {
  const std::string name = user("k_device/doc-");
  ASSERT_TRUE(store_->write(kCredentialService, name, "current").ok());
  ASSERT_TRUE(store_->write(kLegacyCredentialService, name, "legacy").ok());
  ASSERT_TRUE(store_->write(kCredentialService, name + "1", "longer name").ok());
  expect_entry(kCredentialService, name, "current");
  expect_entry(kLegacyCredentialService, name, "legacy");
  expect_entry(kCredentialService, name + "1", "longer name");
  expect_entry(kCredentialService, name.substr(0, name.size() - 1), std::nullopt);
  expect_entry("Other", name, std::nullopt);
}

TEST_F(CredentialStoreTest, AWriteReplacesTheEarlierSecret) {
  const std::string name = user("remote-device/");
  ASSERT_TRUE(access_.write_credential(name, "first").ok());
  ASSERT_TRUE(access_.write_credential(name, "second, longer than the first").ok());
  expect_entry(kCredentialService, name, "second, longer than the first");
  // A secret much shorter than the one before it would reveal a leftover tail if the old value
  // were overwritten in place.
  ASSERT_TRUE(access_.write_credential(name, "3").ok());
  EXPECT_EQ(access_.read_credential(name), "3");
  // One entry, not one per write: another client searching by the attributes finds one item.
  const std::string found = search_items(kCredentialService, name);
  const std::string item = "object path \"/org/freedesktop/secrets/collection/login/";
  const std::size_t first = found.find(item);
  ASSERT_NE(first, std::string::npos) << found;
  // Searching again from one past the first match finds a second item path if there is one.
  EXPECT_EQ(found.find(item, first + 1), std::string::npos) << found;
}

TEST_F(CredentialStoreTest, WriteCredentialWritesTheCurrentServiceOnly) {
  const std::string name = user("remote-device/");
  ASSERT_TRUE(access_.write_credential(name, "device secret").ok());
  expect_entry(kCredentialService, name, "device secret");
  expect_entry(kLegacyCredentialService, name, std::nullopt);
}

TEST_F(CredentialStoreTest, RemoveTakesTheCurrentEntryAloneAndAMissingOneIsNoFailure) {
  const std::string name = user("k_device/");
  // The removed name is a prefix of this one, so a removal that matched too loosely would take
  // both.
  const std::string other = name + "-other";
  ASSERT_TRUE(access_.write_credential(name, "share").ok());
  ASSERT_TRUE(access_.write_credential(other, "other share").ok());
  ASSERT_TRUE(store_->write(kLegacyCredentialService, name, "legacy share").ok());

  ASSERT_TRUE(access_.remove_credential(name).ok());
  expect_entry(kCredentialService, name, std::nullopt);
  expect_entry(kCredentialService, other, "other share");
  expect_entry(kLegacyCredentialService, name, "legacy share");
  EXPECT_EQ(search_items(kCredentialService, name).find("object path"), std::string::npos);

  // The entry is already gone here, so this second removal finds nothing and must still succeed.
  EXPECT_TRUE(access_.remove_credential(name).ok());
  // The length 12 counts the 9 characters of "k_device/" plus "a", the NUL and "b". An unusable
  // name is reported as an error, unlike a name that merely has no entry.
  EXPECT_EQ(store_->remove(kCredentialService, std::string("k_device/a\0b", 12)).error(),
            kCredentialNameText);
}

TEST_F(CredentialStoreTest, ALegacyEntryIsCopiedOverAndKept) {
  const std::string name = user("k_device/");
  ASSERT_TRUE(store_->write(kLegacyCredentialService, name, "share from before").ok());
  // Shows that the current entry does not exist yet, so the one found further down can only come
  // from the read_credential call between them.
  expect_entry(kCredentialService, name, std::nullopt);

  EXPECT_EQ(access_.read_credential(name), "share from before");
  expect_entry(kCredentialService, name, "share from before");
  expect_entry(kLegacyCredentialService, name, "share from before");
  // Later reads find it under the current service; the copy does not follow the legacy entry.
  ASSERT_TRUE(store_->write(kLegacyCredentialService, name, "changed later").ok());
  EXPECT_EQ(access_.read_credential(name), "share from before");
}

TEST_F(CredentialStoreTest, TheCurrentServiceWinsOverTheLegacyOne) {
  const std::string name = user("remote-device/");
  ASSERT_TRUE(store_->write(kLegacyCredentialService, name, "legacy").ok());
  ASSERT_TRUE(store_->write(kCredentialService, name, "current").ok());
  EXPECT_EQ(access_.read_credential(name), "current");
  // The two secrets differ, so this also shows that reading did not write the current value back
  // over the legacy entry.
  expect_entry(kLegacyCredentialService, name, "legacy");
}

// The real keyring, except that reads of the current service fail as a keyring that has just
// stopped answering would: a state the keyring itself cannot be put in on demand.
class CurrentReadsFail final : public CredentialStore {
 public:
  explicit CurrentReadsFail(std::shared_ptr<CredentialStore> keyring)
      : keyring_(std::move(keyring)) {}
  Result<std::optional<std::string>> read(std::string_view service,
                                          std::string_view user) override {
    // Returns an error rather than an empty optional: "could not be read" and "no entry" must stay
    // distinct, since only the latter makes copying the legacy entry harmless.
    if (service == kCredentialService) return err(std::string(kSecretServiceTimedOutText));
    return keyring_->read(service, user);
  }
  Result<void> write(std::string_view service, std::string_view user,
                     std::string_view secret) override {
    // Writes to the current service still go through, so a wrongly made copy would reach the real
    // keyring and be seen by the test.
    return keyring_->write(service, user, secret);
  }
  Result<void> remove(std::string_view service, std::string_view user) override {
    return keyring_->remove(service, user);
  }

 private:
  std::shared_ptr<CredentialStore> keyring_;
};

TEST_F(CredentialStoreTest, ALegacyEntryNeverReplacesACurrentEntryThatCouldNotBeRead) {
  const std::string name = user("remote-device/");
  ASSERT_TRUE(store_->write(kCredentialService, name, "newer secret").ok());
  ASSERT_TRUE(store_->write(kLegacyCredentialService, name, "older secret").ok());
  // Shares store_'s keyring, so the checks below can look past the failing reads at what is really
  // stored.
  const CredentialAccess failing(std::make_shared<CurrentReadsFail>(store_));
  // What the store could read is answered, as before; the current entry is left alone.
  EXPECT_EQ(failing.read_credential(name), "older secret");
  expect_entry(kCredentialService, name, "newer secret");
  EXPECT_EQ(access_.read_credential(name), "newer secret");
}

TEST_F(CredentialStoreTest, NoEntryInEitherServiceReadsAsNothingAndWritesNothing) {
  const std::string name = user("k_device/");
  // A miss must not leave an empty entry behind, which the two direct reads below would find.
  EXPECT_EQ(access_.read_credential(name), std::nullopt);
  expect_entry(kCredentialService, name, std::nullopt);
  expect_entry(kLegacyCredentialService, name, std::nullopt);
}

TEST_F(CredentialStoreTest, CallsOnSeveralThreadsAtOnceEachGetTheirOwnAnswer) {
  // Commands run on a pool: each call waits on a main context of its own thread.
  constexpr int kThreads = 4;
  constexpr int kRounds = 5;
  // Sized before any thread starts and never resized, so each thread can append to its own element
  // without a lock. The elements are read only after the joins.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run. The other captures are
    // references, which stay valid because all threads are joined before the test returns.
    threads.emplace_back([&, t] {
      const std::string name = user("k_device/") + "-" + std::to_string(t);
      for (int round = 0; round < kRounds; ++round) {
        // The secret names both thread and round, such as "2/3", so an answer meant for another
        // thread or left from an earlier round is recognised as wrong.
        const std::string secret = std::to_string(t) + "/" + std::to_string(round);
        if (!access_.write_credential(name, secret).ok()) failures[t] += "write failed; ";
        if (access_.read_credential(name) != secret) failures[t] += "read " + secret + " wrong; ";
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

TEST_F(CredentialStoreTest, NamesTheBusCannotCarryAreRefused) {
  // D-Bus strings must be valid UTF-8 without NUL. The first name breaks the encoding rule, the
  // second has a NUL inside it.
  for (const std::string& bad :
       {std::string("k_device/\xff\xfe"), std::string("k_device/a\0b", 12)}) {
    Result<void> write = store_->write(kCredentialService, bad, "s");
    ASSERT_FALSE(write.ok());
    EXPECT_EQ(write.error(), kCredentialNameText);
    EXPECT_FALSE(store_->read(kCredentialService, bad).ok());
    // At this level the store's error becomes nothing, so a caller cannot tell a refused name from
    // a missing entry.
    EXPECT_EQ(access_.read_credential(bad), std::nullopt);
  }
}

// Stops a process for the life of the object, and lets it go on afterwards.
class StoppedProcess {
 public:
  // SIGSTOP cannot be caught or ignored. The process keeps its connections open while stopped, so
  // calls to it go unanswered instead of failing at once.
  explicit StoppedProcess(pid_t pid) : pid_(pid) { kill(pid_, SIGSTOP); }
  // Runs also when a failed ASSERT returns early, so the process is not left stopped.
  ~StoppedProcess() { kill(pid_, SIGCONT); }
  // A copy would send its own SIGCONT when destroyed and could wake the process too soon.
  StoppedProcess(const StoppedProcess&) = delete;
  StoppedProcess& operator=(const StoppedProcess&) = delete;

 private:
  pid_t pid_;
};

TEST_F(CredentialStoreTest, AKeyringThatDoesNotAnswerIsGivenUpOnAtTheTimeLimit) {
  VX_RUN_WITH_SECRET_SERVICE(SecretServiceSetup::OwnKeyring);
  const std::string name = user("remote-device/");
  ASSERT_TRUE(store_->write(kCredentialService, name, "before").ok());
  const std::optional<pid_t> keyring = testing::secret_service_pid();
  ASSERT_TRUE(keyring.has_value());

  const auto limit = std::chrono::milliseconds(300);
  SecretServiceStore impatient(limit);
  {
    // The inner scope ends the stop before the checks that need the keyring to answer.
    StoppedProcess stopped(*keyring);
    // One clock covers the read and the write together: twice 300 ms plus one second allows 1.6
    // seconds in all.
    const auto start = Clock::now();
    Result<std::optional<std::string>> read = impatient.read(kCredentialService, name);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), kSecretServiceTimedOutText);
    Result<void> write = impatient.write(kCredentialService, name, "after");
    ASSERT_FALSE(write.ok());
    EXPECT_EQ(write.error(), kSecretServiceTimedOutText);
    // Each call waits its limit and the short grace of the cancellation, no more.
    EXPECT_LT(Clock::now() - start, 2 * limit + std::chrono::seconds(1));
  }
  // The keyring answers again and kept what it had. It may first work off the calls given up
  // on, so the write after it takes the ordinary limit.
  expect_entry(kCredentialService, name, "before");
  // The write given up on carried the same text, so its late arrival would not change the value
  // checked next.
  ASSERT_TRUE(store_->write(kCredentialService, name, "after").ok());
  expect_entry(kCredentialService, name, "after");
}

// Where no keyring can give or take a secret: every read is nothing, every write the store's own
// text, and neither waits for the time limit.
struct Refusal {
  const char* name;
  SecretServiceSetup setup;
  bool lock_after_writing;  // an entry is written first, then the keyring is locked
  // Compared as a prefix, so the reported error may go on with further detail.
  std::string_view write_error;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Refusal's namespace.
// Without it a parameter would be printed as raw bytes.
void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

class CredentialStoreRefusalTest : public CredentialStoreTest,
                                   public ::testing::WithParamInterface<Refusal> {};

TEST_P(CredentialStoreRefusalTest, ReadsAreNothingAndWritesTheStoresTextAtOnce) {
  const Refusal& refusal = GetParam();
  VX_RUN_WITH_SECRET_SERVICE(refusal.setup);
  const std::string name = user("k_device/");
  if (refusal.lock_after_writing) {
    ASSERT_TRUE(store_->write(kCredentialService, name, "kept").ok());
    // Stored under the legacy service alone, so reading this name has to go past the missing
    // current entry and meet the locked keyring there too.
    ASSERT_TRUE(store_->write(kLegacyCredentialService, name + "-legacy", "kept").ok());
    ASSERT_TRUE(testing::lock_default_keyring());
  }

  // Started after the preparing writes and the locking, so their time does not count against the
  // bound at the end.
  const auto start = Clock::now();
  EXPECT_EQ(access_.read_credential(name), std::nullopt);
  EXPECT_EQ(access_.read_credential(name + "-legacy"), std::nullopt);
  Result<void> write = access_.write_credential(name, "new");
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error().substr(0, refusal.write_error.size()), refusal.write_error)
      << write.error();
  // read_credential gives the same empty answer for a failure and for a missing entry; reading the
  // store directly shows which of them it was.
  Result<std::optional<std::string>> read = store_->read(kCredentialService, name);
  if (refusal.lock_after_writing) {
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), kKeyringLockedText);
  } else if (read.ok()) {
    // A keyring daemon without keyrings truly holds no entry.
    EXPECT_EQ(refusal.setup, SecretServiceSetup::NoKeyring);
    EXPECT_EQ(*read, std::nullopt);
  } else {
    EXPECT_EQ(read.error().substr(0, refusal.write_error.size()), refusal.write_error);
  }
  // All the calls together must take less than half of one time limit, so none of them can have
  // waited it out.
  EXPECT_LT(Clock::now() - start, kSecretServiceTimeLimit / 2);
}

// The last argument turns each name into the test's suffix, so names must be unique and contain
// only characters GoogleTest accepts. A missing service and a missing bus are expected to give the
// same text.
INSTANTIATE_TEST_SUITE_P(
    Setups, CredentialStoreRefusalTest,
    ::testing::Values(
        Refusal{"LockedKeyring", SecretServiceSetup::OwnKeyring, true, kKeyringLockedText},
        Refusal{"NoKeyring", SecretServiceSetup::NoKeyring, false, kNoDefaultKeyringText},
        Refusal{"NoSecretService", SecretServiceSetup::NoService, false,
                kSecretServiceUnavailableText},
        Refusal{"NoBus", SecretServiceSetup::NoBus, false, kSecretServiceUnavailableText}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrope::desktop

// The helper receives the command line and its result becomes the exit code.
int main(int argc, char** argv) { return vantrope::testing::main_with_secret_service(argc, argv); }
