// What the invoke server answers besides POST /invoke, so that a browser can run the real page
// against it: the embedded page files under the same security policy as in the window, the page
// images that the window gets over the sealview scheme (here under "/sealview/"), and the
// test's choice of what each native file dialog answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/page_files.hpp"

namespace vantrope::invoke_server {

struct RouteAnswer {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;
};

// The prefix under which page images are served; the rest is the sealview request target.
inline constexpr std::string_view kSealviewPrefix = "/sealview";
// POST {"dialog": "document" | "package" | "save_backup" | "open_backup", "path": text or null}
// sets the path that dialog answers from then on (null: the dialog is cancelled).
inline constexpr std::string_view kDialogRoute = "/test/dialog";

// Nothing when the target is none of these routes.
std::optional<RouteAnswer> serve_page_route(desktop::PageFileTable files, std::string_view method,
                                            std::string_view target, std::string_view body);

}  // namespace vantrope::invoke_server
