/*
 * Turns a request target into an answer by trying the dialog route, then the page images, then the
 * page files; a target that fits none gives nothing, and the caller decides what a miss means.
 * Each route checks the method itself, so a known path with the wrong method gets 405 instead of a
 * miss. Dialog answers go into the process-wide scripted_dialogs object.
 */
#include "page_routes.hpp"

#include <nlohmann/json.hpp>

#include "scripted_dialogs.hpp"
#include "shell/page_security.hpp"
#include "viewer/sealview_requests.hpp"

namespace vantrope::invoke_server {
namespace {

RouteAnswer text_answer(unsigned status, std::string_view text) {
  return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::string(text)};
}

// Without a '?' find gives npos and the whole target is kept; "/a?b=1" gives "/a".
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

std::optional<RouteAnswer> page_file(desktop::PageFileTable files, std::string_view method,
                                     std::string_view path) {
  const auto file = desktop::find_page_file(files, path);
  // Looked up before the method is checked, so an unknown path is a miss for POST as well.
  if (!file) return std::nullopt;
  if (method != "GET") return text_answer(405, "method not allowed");
  auto bytes = desktop::unpack_page_file(*file);
  if (!bytes) return text_answer(500, bytes.error());
  return RouteAnswer{200,
                     {{"Content-Type", std::string(desktop::page_content_type(file->path))},
                      {"Content-Security-Policy", std::string(desktop::kContentSecurityPolicy)},
                      {"Cache-Control", "no-store"}},
                     std::string(bytes->begin(), bytes->end())};
}

RouteAnswer page_image(std::string_view method, std::string_view target) {
  if (method != "GET") return text_answer(405, "method not allowed");
  // Needs a target that starts with the prefix. The query stays: "/sealview/x?y=1" becomes
  // "/x?y=1".
  std::string_view rest = target.substr(kSealviewPrefix.size());
  if (rest.empty()) rest = "/";
  const auto response = desktop::serve_sealview_request(rest);
  return {response.status, response.headers,
          std::string(response.body.begin(), response.body.end())};
}

RouteAnswer set_dialog(std::string_view method, std::string_view body) {
  if (method != "POST") return text_answer(405, "method not allowed");
  const auto request = nlohmann::json::parse(body, nullptr, false);
  // A body that does not parse becomes a discarded value, which is no object, so it ends here
  // without an exception.
  if (!request.is_object() || !request.contains("dialog") || !request["dialog"].is_string()) {
    return text_answer(400, "expected {\"dialog\": name, \"path\": text or null}");
  }
  const auto dialog = ScriptedDialogs::dialog_named(request["dialog"].get<std::string>());
  if (!dialog) return text_answer(400, "unknown dialog");
  const auto path = request.find("path");
  // A missing path means the same as null: the dialog is cancelled.
  if (path == request.end() || path->is_null()) {
    scripted_dialogs()->set_answer(*dialog, std::nullopt);
  } else if (path->is_string()) {
    scripted_dialogs()->set_answer(*dialog, std::filesystem::path(path->get<std::string>()));
  } else {
    return text_answer(400, "path must be text or null");
  }
  return {200, {{"Content-Type", "application/json"}}, "{\"ok\":true}"};
}

}  // namespace

std::optional<RouteAnswer> serve_page_route(desktop::PageFileTable files, std::string_view method,
                                            std::string_view target, std::string_view body) {
  const std::string_view path = path_of(target);
  if (path == kDialogRoute) return set_dialog(method, body);
  // The slash is required so that a path such as "/sealviewer" is not taken for an image.
  if (path == kSealviewPrefix || path.starts_with(std::string(kSealviewPrefix) + "/")) {
    return page_image(method, target);
  }
  return page_file(files, method, path);
}

}  // namespace vantrope::invoke_server
