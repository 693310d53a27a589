// The native file dialogs the commands show: one open or save dialog per operation, each
// returning the chosen path, or nothing when the user cancels. The shell installs the window
// system's implementation at start-up; a command calls an operation on a pool thread and waits
// for it, so an implementation must do its window work on the thread that owns the windows.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "vantrope/support/result.hpp"

namespace vantrope::desktop {

// What fixes each dialog: its title, its one named filter and, for the save dialog, the file
// name it starts with. The first extension is the default one.
struct FileDialogSpec {
  std::string_view title;
  std::string_view filter_name;
  std::span<const std::string_view> extensions;
  std::string_view default_file_name;  // save dialog only
};

inline constexpr std::array<std::string_view, 9> kDocumentExtensions = {
    "docx", "pdf", "xls", "xlsx", "csv", "ppt", "pptx", "hwp", "hwpx"};
inline constexpr std::array<std::string_view, 1> kPackageExtensions = {"vxseal"};
inline constexpr std::array<std::string_view, 1> kBackupExtensions = {"vxbackup"};

inline constexpr FileDialogSpec kOpenDocumentDialog{
    "봉인할 문서 선택", "지원 문서", kDocumentExtensions, {}};
inline constexpr FileDialogSpec kOpenPackageDialog{
    "받은 .vxseal 파일 선택", "Vantrope 패키지", kPackageExtensions, {}};
inline constexpr FileDialogSpec kSaveBackupDialog{"키 백업 저장 위치", "Vantrope 백업",
                                                  kBackupExtensions, "vantrope-keys.vxbackup"};
inline constexpr FileDialogSpec kOpenBackupDialog{
    "키 백업 파일 선택", "Vantrope 백업", kBackupExtensions, {}};

// What a command answers when the dialog could not be shown at all (no implementation is
// installed, or the dialog job failed); the implementation's own failure text otherwise.
inline constexpr std::string_view kDialogUnavailable = "파일 대화상자를 열 수 없습니다";

// The chosen path, nothing when cancelled, or the text of a dialog job that failed.
using DialogResult = Result<std::optional<std::filesystem::path>>;

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // Each blocks the calling thread until the dialog closes; several may be open at once.
  virtual DialogResult open_document_dialog() = 0;
  virtual DialogResult open_package_dialog() = 0;
  virtual DialogResult save_backup_dialog() = 0;
  virtual DialogResult open_backup_dialog() = 0;
};

// The process's dialogs; none until the shell installs them (the commands then fail with
// kDialogUnavailable).
void set_file_dialogs(std::shared_ptr<FileDialogs> dialogs);
std::shared_ptr<FileDialogs> file_dialogs();

}  // namespace vantrope::desktop
