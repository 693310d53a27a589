// The page's one way to the native side: window.vantrope.invoke(name, args), injected before
// the page's scripts run, posting to a script message handler with reply. Each message becomes
// an Invocation for the dispatcher; its answer comes back on a pool thread and is handed to the
// main thread before the script's promise is settled. Only the page's own origin is answered.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"

namespace vantrope::desktop {

inline constexpr std::string_view kBridgeHandler = "vantrope";

// The script injected into the page's top frame: defines the global object with `invoke`,
// which carries `token` in every message so that no other script can speak for the page.
std::string bridge_script(std::string_view token);

// One message as the injected script sends it.
struct BridgeMessage {
  std::string token;
  std::string name;
  std::variant<nlohmann::json, Bytes> payload;
};

// Nothing when the text is not a message of the injected script.
std::optional<BridgeMessage> parse_bridge_message(std::string_view text);

// The bridge of one web view. Lives as long as the process.
class Bridge {
 public:
  // Registers the handler and the script on `content`; `window` is what commands are told
  // about the calling window.
  static Bridge* install(WebKitUserContentManager* content,
                         std::shared_ptr<const CallingWindow> window);

  void attach(WebKitWebView* view) { view_ = view; }

 private:
  Bridge(std::string token, std::shared_ptr<const CallingWindow> window)
      : token_(std::move(token)), window_(std::move(window)) {}
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  bool from_page() const;

  std::string token_;
  std::shared_ptr<const CallingWindow> window_;
  WebKitWebView* view_ = nullptr;
};

}  // namespace vantrope::desktop
