// The broker start-up task: readies the data folder and closes what it holds to others, clears
// what an earlier run left (only when no other running program holds the data folder's lock),
// reads the settings, waits for the policy server, makes sure of the organisation secret and the
// device record (registering the device when it has none), installs the broker state and closes
// the view sessions an earlier run left open. It has no result: a failure is one line on the
// standard error stream, and the state then stays uninstalled.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "broker/broker_state.hpp"
#include "broker/run_lock.hpp"
#include "platform/credential_store.hpp"
#include "policy_client/http_client.hpp"

namespace vantrope::desktop {

inline constexpr std::string_view kEmbeddedBaseUrl = "http://127.0.0.1:48717";
inline constexpr std::string_view kHealthPath = "/v1/health";
inline constexpr std::string_view kRegisterPath = "/v1/devices/register";
inline constexpr std::string_view kOrgSecretFile = "org_secret.bin";
inline constexpr std::string_view kActiveSessionsFile = "active-sessions.json";
inline constexpr std::string_view kViewSessionsFolder = "view-sessions";
inline constexpr std::string_view kLocalOrg = "local-org";
inline constexpr std::string_view kLegacyOrg = "legacy-org";

inline constexpr int kHealthTries = 60;
inline constexpr std::chrono::milliseconds kHealthPause{100};

inline constexpr std::string_view kStartupFailed = "브로커 초기화 실패: ";
inline constexpr std::string_view kServerSilent = "정책 서버가 응답하지 않습니다";
inline constexpr std::string_view kRegistrationFailed = "원격 장치 등록 실패 (";
inline constexpr std::string_view kLeftoverSessionsBefore = "이전 실행에서 남은 열람 세션 ";
inline constexpr std::string_view kLeftoverSessionsAfter = "건을 정리했습니다";

// What the task works with; the defaults are the program's own.
struct BrokerStartupOptions {
  // The data folder; unset for data_dir().
  std::optional<std::filesystem::path> data_dir;
  CredentialAccess credentials = credential_access();
  BrokerSlot* slot = &process_broker_slot();
  // The one client's time-outs: each health try and the registration carry them.
  HttpTimeouts timeouts;
  // The temporary folder in which conversions of an earlier version left their folders; empty
  // for the system's.
  std::filesystem::path conversion_temp_dir;
  // Takes each standard-error line without its line break; unset for the standard error stream.
  std::function<void(const std::string&)> error_line;
  // How long the task waits for the data folder's lock, held by a program that is ending,
  // before it goes on without clearing what earlier runs left.
  std::chrono::milliseconds run_lock_wait = kRunLockWait;
};

// The base URL the task uses: the built-in cloud URL in remote mode when the settings name it
// (trailing "/" ignored), the embedded server's loopback address in every other case.
std::string startup_base_url(const AppSettings& settings);

// The bytes of org_secret.bin in the data folder, or 32 new random ones written there. A file that
// exists is never replaced: it is read, or the caller gets the system's text.
Result<core::SecureBytes> organisation_secret(const std::filesystem::path& data_dir);

void broker_startup(const BrokerStartupOptions& options);
void broker_startup();

}  // namespace vantrope::desktop
