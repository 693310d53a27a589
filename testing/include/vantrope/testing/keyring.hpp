// A Secret Service of the test program's own: the program runs on a private session bus with a
// gnome-keyring-daemon of its own, in a private home, so that tests store and read real keyring
// entries without meeting the user's keyring. The other set-ups give a test a keyring of its own
// (which it may lock or stop), a keyring daemon without any keyring, a bus on which nothing
// offers the Secret Service, and no bus at all.
//
// A test program that uses it has its own main:
//
//   int main(int argc, char** argv) { return vantrope::testing::main_with_secret_service(argc,
//   argv); }
//
// The program then starts (unless it only lists its tests) by running itself again under
// `dbus-run-session`, with HOME and the XDG folders in a new temporary folder, and starts the
// keyring daemon on that bus before the tests run. A session bus is the process's for its whole
// life (GLib keeps its connection), so a test that needs another set-up runs again in a program of
// its own: VX_RUN_WITH_SECRET_SERVICE(setup) at the top of the test does that.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vantrope/support/child_process.hpp"
#include "vantrope/testing/process.hpp"
#include "vantrope/testing/temp_dir.hpp"

namespace vantrope::testing {

enum class SecretServiceSetup {
  Unlocked,    // an unlocked keyring, its default collection ready for new entries
  OwnKeyring,  // the same, for one test alone, which may lock or stop it
  NoKeyring,   // the keyring daemon answers, but holds no keyring (no default collection)
  NoService,   // a session bus on which nothing offers (or can be started to offer) the service
  NoBus,       // DBUS_SESSION_BUS_ADDRESS names a socket where no bus listens
};

namespace keyring_detail {

// The set-up asked for, and the mark of a program already running in it.
inline constexpr const char* kSetupVariable = "VX_SECRET_SERVICE";
inline constexpr const char* kReadyVariable = "VX_SECRET_SERVICE_READY";
// The password of the private keyring; it protects nothing but test entries.
inline constexpr std::string_view kKeyringPassword = "vantrope-test-keyring";

inline constexpr std::array<std::pair<SecretServiceSetup, std::string_view>, 5> kNames = {{
    {SecretServiceSetup::Unlocked, "unlocked"},
    {SecretServiceSetup::OwnKeyring, "own-keyring"},
    {SecretServiceSetup::NoKeyring, "no-keyring"},
    {SecretServiceSetup::NoService, "no-service"},
    {SecretServiceSetup::NoBus, "no-bus"},
}};

inline std::string_view name_of(SecretServiceSetup setup) {
  for (const auto& [s, name] : kNames)
    if (s == setup) return name;
  return "unlocked";
}

inline std::optional<SecretServiceSetup> setup_named(std::string_view name) {
  for (const auto& [s, n] : kNames)
    if (n == name) return s;
  return std::nullopt;
}

inline std::string self_path() {
  std::error_code ignored;
  return std::filesystem::read_symlink("/proc/self/exe", ignored).string();
}

// Runs a program with standard input from `input` and its output appended to `log`, or into
// this process's own output when `log` is empty, and waits for it, at most `timeout`; its exit
// status, or 128 + the signal that ended it, or 127 when it could not start.
inline int run_and_wait(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                        const std::filesystem::path& input = "/dev/null",
                        const std::filesystem::path& log = {}) {
  ChildOptions options;
  options.timeout = timeout;
  options.input_file = input;
  options.stdout_to = ChildOutput::Inherit;
  options.stderr_to = ChildOutput::Inherit;
  if (!log.empty()) {
    options.output_file = log;
    options.stdout_to = ChildOutput::File;
    options.stderr_to = ChildOutput::IntoStdout;
  }
  const auto run = run_child(args, options);
  if (!run.ok()) {
    std::fprintf(stderr, "cannot start %s: %s\n", args[0].c_str(), run.error().c_str());
    return 127;
  }
  if (run->exit_code) return *run->exit_code;
  return 128 + run->signal.value_or(SIGKILL);
}

inline RunResult bus_call(std::vector<std::string> args) {
  args.insert(args.begin(), {"dbus-send", "--session", "--print-reply"});
  return run_program(args, {.timeout = std::chrono::seconds(10), .output = Output::Both});
}

// Whether a program on the bus holds the Secret Service's name. Asking does not start one.
inline bool service_is_up() {
  const RunResult r =
      bus_call({"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"});
  return r.status == 0 && r.out.find("boolean true") != std::string::npos;
}

// Inside the private session: the keyring daemon, ready on the bus before any test asks it.
inline bool start_keyring(SecretServiceSetup setup, const std::filesystem::path& home) {
  std::vector<std::string> args = {"gnome-keyring-daemon", "--components=secrets"};
  std::filesystem::path input = "/dev/null";
  if (setup == SecretServiceSetup::NoKeyring) {
    args.push_back("--start");
  } else {
    // Creates the login keyring with this password, unlocked, and makes it the default.
    input = home / "keyring-password";
    write_bytes(input, kKeyringPassword);
    args.push_back("--unlock");
  }
  // The daemon goes to the background; this returns once it has started, though not
  // necessarily once it has taken its name on the bus. Its output goes to a log rather than to
  // this program's, which the daemon would otherwise hold open after the tests end.
  const std::filesystem::path log = home / "keyring.log";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool up = run_and_wait(args, std::chrono::seconds(20), input, log) == 0;
  while (up && !service_is_up()) {
    up = std::chrono::steady_clock::now() < deadline;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!up) std::fprintf(stderr, "gnome-keyring-daemon:\n%s\n", read_text(log).c_str());
  return up;
}

// A session bus that offers nothing but itself: no folder of services to start on demand.
inline std::string bus_config(const std::filesystem::path& socket_dir) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:dir=" +
         socket_dir.string() +
         "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

inline void make_private_dir(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  chmod(dir.c_str(), 0700);
}

}  // namespace keyring_detail

// Locks the default keyring, as the user's screen lock would; only a prompt could unlock it.
inline bool lock_default_keyring() {
  const RunResult r =
      keyring_detail::bus_call({"--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                                "org.freedesktop.Secret.Service.Lock",
                                "array:objpath:/org/freedesktop/secrets/aliases/default"});
  return r.status == 0;
}

// The process that offers the Secret Service on this program's bus.
inline std::optional<pid_t> secret_service_pid() {
  const RunResult r = keyring_detail::bus_call(
      {"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
       "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:org.freedesktop.secrets"});
  const std::size_t at = r.out.find("uint32 ");
  if (r.status != 0 || at == std::string::npos) return std::nullopt;
  const long pid = std::strtol(r.out.c_str() + at + 7, nullptr, 10);
  if (pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// The set-up this program runs in.
inline SecretServiceSetup current_secret_service_setup() {
  const char* name = std::getenv(keyring_detail::kSetupVariable);
  if (name == nullptr) return SecretServiceSetup::Unlocked;
  return keyring_detail::setup_named(name).value_or(SecretServiceSetup::Unlocked);
}

// Runs the current test again in a program of its own in `setup`, and answers how that went
// (exit status 0 when the test passed there), with all it printed.
inline RunResult rerun_current_test(SecretServiceSetup setup) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(test->test_suite_name()) + "." + test->name();
  // The variables go through env(1): this process has threads by now, and changing its own
  // environment could race with them.
  return run_program({"env", "-u", keyring_detail::kReadyVariable,
                      std::string(keyring_detail::kSetupVariable) + "=" +
                          std::string(keyring_detail::name_of(setup)),
                      keyring_detail::self_path(), "--gtest_filter=" + filter},
                     {.timeout = std::chrono::seconds(120), .output = Output::Both});
}

// At the top of a test that needs `setup`: in any other set-up, runs the test again in a program
// of its own in `setup`, expects it to pass there, and ends the test here.
#define VX_RUN_WITH_SECRET_SERVICE(setup)                                                       \
  do {                                                                                          \
    if (::vantrope::testing::current_secret_service_setup() != (setup)) {                       \
      const ::vantrope::testing::RunResult vx_rerun_ =                                          \
          ::vantrope::testing::rerun_current_test(setup);                                       \
      EXPECT_EQ(vx_rerun_.status, 0) << vx_rerun_.out;                                          \
      EXPECT_NE(vx_rerun_.out.find("[  PASSED  ] 1 test"), std::string::npos) << vx_rerun_.out; \
      return;                                                                                   \
    }                                                                                           \
  } while (0)

// The main of a test program that uses the Secret Service.
inline int main_with_secret_service(int argc, char** argv) {
  using namespace keyring_detail;
  const SecretServiceSetup setup = current_secret_service_setup();
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--gtest_list_tests") listing = true;

  if (!listing && std::getenv(kReadyVariable) == nullptr) {
    // Still single-threaded: the environment can be changed here for all that follows.
    TempDir home("vx-keyring");
    make_private_dir(home / "data");
    make_private_dir(home / "config");
    make_private_dir(home / "cache");
    make_private_dir(home / "run");
    make_private_dir(home / "bus");
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    setenv(kReadyVariable, "1", 1);
    if (setup == SecretServiceSetup::NoBus) {
      setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home / "no-bus").string()).c_str(), 1);
      ::testing::InitGoogleTest(&argc, argv);
      return RUN_ALL_TESTS();
    }
    write_bytes(home / "bus.conf", bus_config(home / "bus"));
    std::vector<std::string> args = {
        "dbus-run-session", "--config-file=" + (home / "bus.conf").string(), "--", self_path()};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    // The bus ends with this program, and the keyring daemon with the bus. The limit is only a
    // backstop: ctest's own time limit ends a test program sooner.
    return run_and_wait(args, std::chrono::hours(1));
  }

  if (!listing && setup != SecretServiceSetup::NoService && setup != SecretServiceSetup::NoBus) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || !start_keyring(setup, home)) {
      std::fprintf(stderr, "the private keyring (%s) did not start\n",
                   std::string(name_of(setup)).c_str());
      return 1;
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace vantrope::testing
