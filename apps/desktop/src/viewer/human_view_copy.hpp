// The read-only native copy of a human view: the restored document stamped with the viewer's
// identity line by kind, written into a session folder of its own under view-sessions, made
// read-only, guarded against copying by the clipboard guard, entered in the broker state's
// native views and opened in the application registered for its kind.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/broker_state.hpp"
#include "documents/doc_format.hpp"
#include "registry/local_doc.hpp"
#include "vantrope/seal-core/secure_bytes.hpp"
#include "vantrope/support/bytes.hpp"
#include "vantrope/support/result.hpp"

namespace vantrope::desktop {

inline constexpr std::string_view kGuardMarkerName = ".session-active";
inline constexpr std::string_view kGuardMarkerContent = "active";
inline constexpr std::string_view kGuardMarkerVariable = "VX_GUARD_MARKER";
inline constexpr std::string_view kGuardProgramName = "vantrope-clipguard";
inline constexpr std::string_view kGuardStartFailed = "clipboard guard could not start: ";
inline constexpr std::string_view kCopyPrefix = "VIEW_ONLY__";
inline constexpr std::size_t kCopyNameChars = 96;
inline constexpr std::string_view kCopyExtensionFallback = "bin";
inline constexpr std::string_view kCsvBannerPrefix = "VANTROPE VIEW ONLY - ";
inline constexpr std::size_t kCsvBannerEvery = 25;
inline constexpr std::string_view kSelectiveKindsOnly = "선택 봉인은 DOCX/PDF에서만 지원됩니다";
inline constexpr std::string_view kTokenNotFoundBefore = "sealed token [";
inline constexpr std::string_view kTokenNotFoundAfter = "] was not found";
inline constexpr std::string_view kOpenerFailed =
    "default document application could not be opened: ";

// The programs a copy needs; tests put their own in place.
struct NativeCopyPrograms {
  // The clipboard guard; by default vantrope-clipguard beside this executable.
  std::filesystem::path guard;
  // The program that opens a file in its default application, the copy's path appended.
  std::vector<std::string> opener = {"xdg-open"};
  // How long the guard has to say that it watches the display.
  std::chrono::milliseconds guard_start_within{5000};
};

// vantrope-clipguard in the folder of the running executable.
std::filesystem::path default_guard_program();

// "VIEW_ONLY__" + the identity line's first 96 characters, each one that is not an ASCII letter
// or digit, "-", "." or "_" made "_", + "." + the extension of `sealed_path` ("bin" without one).
std::string copy_file_name(std::string_view identity_line, std::string_view sealed_path);

// The extension of a registry entry's file name as written (no dot, case kept), or "unknown".
std::string native_format(std::string_view file_name);

// The CSV copy: the banner line, then the source with the banner again after every 25th line
// feed.
std::string csv_with_banners(std::string_view source, std::string_view identity_line);

// One restored sealed value, in sidecar order.
struct RestoredValue {
  std::string token;
  std::string value;
};

// The copy's bytes for a document of kind `kind`: the restored source stamped when there is one,
// else the sealed document with its values put back (DOCX and PDF only).
Result<Bytes> native_copy_content(DocFormat kind, ByteView sealed, std::string_view sealed_text,
                                  const std::vector<RestoredValue>& restored,
                                  const core::SecureBytes* source, std::string_view identity_line);

// Writes the marker "active" into the session folder and starts the guard with VX_GUARD_MARKER
// naming it; succeeds once the guard says it watches the display.
Result<void> start_clipboard_guard(const std::filesystem::path& session_folder,
                                   const NativeCopyPrograms& programs);

struct NativeCopy {
  std::filesystem::path path;
  std::string identity_line;
};

// The whole step for one view, on the slot's broker state: the copy written, read-only, guarded,
// listed under `session_id` in native_views and opened. One error text on failure; a failure
// before the copy is listed leaves no session folder, one after it (the opener) leaves the
// listed copy for the human view's clean-up.
Result<NativeCopy> open_native_readonly(const BrokerSlot& slot, const NativeCopyPrograms& programs,
                                        const LocalDoc& entry, ByteView sealed,
                                        std::string_view sealed_text,
                                        const std::vector<RestoredValue>& restored,
                                        const core::SecureBytes* source,
                                        std::string_view session_id);

}  // namespace vantrope::desktop
