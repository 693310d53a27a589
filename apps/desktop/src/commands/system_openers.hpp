// Handing something to the desktop's own programs: an address to its default handler
// (`xdg-open`), and a file to the file manager, shown selected in its folder (the file manager's
// D-Bus ShowItems, else `xdg-open` on the folder). Each returns once the program has been
// asked, or once xdg-open has said whether it found an application (a few seconds at most);
// nothing waits for the application itself. Tests install their own.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "vantrope/support/result.hpp"

namespace vantrope::desktop {

inline constexpr std::string_view kUriOpener = "xdg-open";
inline constexpr std::string_view kFileManagerBus = "org.freedesktop.FileManager1";
inline constexpr std::string_view kFileManagerPath = "/org/freedesktop/FileManager1";

class SystemOpeners {
 public:
  virtual ~SystemOpeners() = default;
  // The error is the system's text for why the program could not be started, or why xdg-open
  // could not open what it was given.
  virtual Result<void> open_address(const std::string& address) = 0;
  virtual Result<void> show_item(const std::filesystem::path& item) = 0;
};

// The desktop's: xdg-open, and the file manager over the session bus.
std::shared_ptr<SystemOpeners> desktop_openers();

// The process's openers: desktop_openers() until a test installs others.
void set_system_openers(std::shared_ptr<SystemOpeners> openers);
std::shared_ptr<SystemOpeners> system_openers();

}  // namespace vantrope::desktop
