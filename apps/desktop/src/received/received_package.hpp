// Received packages: what a .vxseal file says before anything is done, its activation with the
// invitation code the sender passed on (registering this device at the cloud server when it has
// no cloud record yet, installing the cloud broker state, claiming the document), and its
// registration: checked against the server and kept under the data folder with a registry entry.
// Everything here talks to the built-in cloud server; a package naming another one is refused.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "broker/broker_state.hpp"
#include "platform/credential_store.hpp"
#include "vantrope/support/result.hpp"

namespace vantrope::desktop {

inline constexpr std::string_view kUntrustedPackageServer =
    "신뢰할 수 없는 정책 서버를 가리키는 .vxseal 파일입니다";
inline constexpr std::string_view kNoDocumentId = "문서 ID가 없습니다";
inline constexpr std::string_view kCloudPackageInEmbeddedMode =
    "이 파일은 클라우드 정책 서버용입니다. 앱을 종료한 뒤 .vxseal 파일을 다시 더블클릭하세요.";
inline constexpr std::string_view kCodeNeededToRegister =
    "이 장치를 등록하려면 수신한 초대 코드를 입력하세요";
inline constexpr std::string_view kInvalidInvitationCode = "초대 코드가 유효하지 않습니다";
inline constexpr std::string_view kCodeNeededToOpen =
    "이 문서를 열려면 발신자에게 받은 초대 코드를 입력하세요";
inline constexpr std::string_view kNoDocumentWorkspace =
    "문서의 워크스페이스 정보를 확인할 수 없습니다";
inline constexpr std::string_view kServerDigestMismatch =
    "서버에 등록된 문서 다이제스트와 일치하지 않습니다";
inline constexpr std::string_view kReceivedLabel = "받은 봉인 문서";

// The package information: document_id, label, original_extension, original_file_name, path,
// policy_server_url and seal_mode, all texts; or the display text of the package's read failure.
Result<nlohmann::json> package_info(const std::filesystem::path& path);

// What the operations work with; the defaults are the program's own.
struct ReceivedPackageOptions {
  BrokerSlot* slot = &process_broker_slot();
  CredentialAccess credentials = credential_access();
  // The folder an activation installs its state on; unset for local_app_folder().
  std::optional<std::filesystem::path> app_folder;
};

class ReceivedPackages {
 public:
  explicit ReceivedPackages(ReceivedPackageOptions options = {}) : options_(std::move(options)) {}

  // Checks the package against the server and keeps it: its parts and a copy under
  // packages/<document id>, and its registry entry (replacing one of the same id). Answers ok,
  // document_id, label, package_path and seal_mode.
  Result<nlohmann::json> register_received_package(const std::filesystem::path& path) const;

  // The whole activation. Answers ok, document_id, label, new_device and ready_to_open.
  Result<nlohmann::json> activate_sealed_package(const std::filesystem::path& path,
                                                 std::string_view invitation_code) const;

 private:
  struct CloudBroker {
    std::shared_ptr<const BrokerState> state;
    bool new_device = false;
  };
  Result<CloudBroker> ensure_cloud_broker(const std::string& code) const;
  Result<void> ensure_document_access(const BrokerState& state, const std::string& document_id,
                                      const std::string& code) const;

  ReceivedPackageOptions options_;
};

// The process's one start-up package: the path given on the command line or chosen by the user,
// until an activation succeeds.
std::optional<std::filesystem::path> startup_package_path();
void set_startup_package(std::optional<std::filesystem::path> path);

}  // namespace vantrope::desktop
