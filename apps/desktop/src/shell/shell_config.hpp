// The fixed description of the application that the shell needs before it opens anything: its
// identity, its one window and the page it shows. A constant of the build: nothing here is read
// from disk or the command line.
#pragma once

#include <string_view>

#include "shell/page_files.hpp"

namespace vantrope::desktop {

inline constexpr std::string_view kProductName = "Vantrope";
inline constexpr std::string_view kVersion = "0.6.0";
inline constexpr std::string_view kApplicationId = "kr.mirabex.vantrope";
inline constexpr std::string_view kDesktopPackageName = "vantrope-desktop";
inline constexpr std::string_view kDescription = "Vantrope — NER 기반 의미 봉인 데스크톱 앱";

// The scheme and host the page is served under; its origin is "vantrope://app".
inline constexpr std::string_view kPageScheme = "vantrope";
inline constexpr std::string_view kPageHost = "app";
inline constexpr std::string_view kPageOrigin = "vantrope://app";
inline constexpr std::string_view kSealviewScheme = "sealview";

struct WindowConfig {
  std::string_view label = "main";
  std::string_view start_page = "index.html";
  std::string_view title = "Vantrope";
  int width = 1320, height = 880;
  int min_width = 1000, min_height = 660;
  bool resizable = true;
  bool decorated = true;
};

struct ShellContext {
  std::string_view product_name = kProductName;
  std::string_view version = kVersion;
  std::string_view application_id = kApplicationId;
  WindowConfig window;
  PageFileTable page_files;
  // The web inspector; only builds with assertions offer it.
  bool developer_tools = false;
};

// The start page's address, "vantrope://app/index.html".
std::string start_page_uri(const ShellContext& context);

// Whether `uri` belongs to the page's own origin (scheme and host compared exactly, no port,
// no user part).
bool is_page_origin(std::string_view uri);

ShellContext build_context(PageFileTable page_files);

}  // namespace vantrope::desktop
