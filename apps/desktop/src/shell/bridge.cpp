/*
 * Carries calls from the page's script to the command dispatcher and their answers back. The
 * script sends each call as one JSON string holding the bridge's token; on_message checks the
 * view's address, parses the text, compares the token and only then dispatches. An accepted call
 * holds a reference on WebKit's reply object until a PendingReply has taken the answer to the main
 * thread. Bridge::attach must have been given the view before a message is accepted.
 */
#include "shell/bridge.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>

#include "shell/page_security.hpp"
#include "shell/shell_config.hpp"
#include "vantrope/support/bytes.hpp"

namespace vantrope::desktop {
namespace {

using nlohmann::json;

// bridge_script fills the gaps between these four pieces, in order: handler name, token, name of
// the global. The handler name follows a dot, so it must be a plain JavaScript identifier.
constexpr std::string_view kScriptBefore = R"JS((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.)JS";
constexpr std::string_view kScriptMiddle = R"JS(;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const token = ")JS";
// Bytes go to String.fromCharCode 32768 at a time, since each becomes a function argument and
// engines limit their number: 100000 bytes take four calls. btoa runs once over the joined text,
// so padding comes only at the end.
constexpr std::string_view kScriptGlobal = R"JS(";
  const base64 = (bytes) => {
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  };
  const errorText = (e) => (e && typeof e.message === "string" ? e.message : String(e));
  const invoke = (name, args) => {
    let message;
    try {
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        const bytes = args instanceof ArrayBuffer
          ? new Uint8Array(args)
          : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        message = JSON.stringify({ token, name: String(name), bytes: base64(bytes) });
      } else {
        message = JSON.stringify({ token, name: String(name), args: args === undefined ? {} : args });
      }
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    return post(message).then(
      (answer) => (typeof answer === "string" ? JSON.parse(answer) : Promise.reject("no answer")),
      (e) => Promise.reject(errorText(e)));
  };
  Object.defineProperty(window, ")JS";
constexpr std::string_view kScriptAfter = R"JS(", {
    value: Object.freeze({ invoke }), enumerable: false, configurable: false, writable: false,
  });
})();
)JS";

// 24 random bytes give 48 hex digits, which need no escaping inside the script's quotes. Empty
// when no random bytes can be had; on_message then refuses every message.
std::string random_token() {
  std::array<unsigned char, 24> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
  return hex_encode(ByteView(bytes.data(), bytes.size()));
}

// The answer of one call on its way to the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  Result<json> answer;
};

JSCContext* reply_context() {
  // Only the main thread makes reply values, so one context serves every reply.
  static JSCContext* context = jsc_context_new();
  return context;
}

gboolean deliver_reply(gpointer data) {
  auto* pending = static_cast<PendingReply*>(data);
  if (pending->answer.ok()) {
    // The script parses this text again. Invalid UTF-8 is replaced instead of making dump throw,
    // and a NUL is escaped, so c_str() does not cut the text short.
    const std::string text =
        pending->answer.value().dump(-1, ' ', false, json::error_handler_t::replace);
    JSCValue* value = jsc_value_new_string(reply_context(), text.c_str());
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(pending->reply,
                                                     pending->answer.error().c_str());
  }
  return G_SOURCE_REMOVE;
}

void free_reply(gpointer data) {
  auto* pending = static_cast<PendingReply*>(data);
  webkit_script_message_reply_unref(pending->reply);
  delete pending;
}

}  // namespace

std::string bridge_script(std::string_view token) {
  std::string script;
  script.append(kScriptBefore)
      .append(kBridgeHandler)
      .append(kScriptMiddle)
      .append(token)
      .append(kScriptGlobal)
      .append(kBridgeGlobal)
      .append(kScriptAfter);
  return script;
}

std::optional<BridgeMessage> parse_bridge_message(std::string_view text) {
  // With exceptions off, bad JSON gives a discarded value, which is not an object and so is
  // refused by the next check.
  const json message = json::parse(text, nullptr, false);
  if (!message.is_object()) return std::nullopt;
  const auto token = message.find("token");
  const auto name = message.find("name");
  if (token == message.end() || !token->is_string() || name == message.end() ||
      !name->is_string()) {
    return std::nullopt;
  }
  BridgeMessage out{token->get<std::string>(), name->get<std::string>(), json::object()};
  // `bytes` wins when `args` is present too, and bad base64 refuses the whole message. With
  // neither, the payload stays an empty object.
  if (const auto bytes = message.find("bytes"); bytes != message.end()) {
    if (!bytes->is_string()) return std::nullopt;
    auto decoded = base64_decode(bytes->get<std::string>());
    if (!decoded.ok()) return std::nullopt;
    out.payload = std::move(decoded).value();
  } else if (const auto args = message.find("args"); args != message.end()) {
    out.payload = *args;
  }
  return out;
}

Bridge* Bridge::install(WebKitUserContentManager* content,
                        std::shared_ptr<const CallingWindow> window) {
  auto* bridge = new Bridge(random_token(), std::move(window));
  const std::string handler(kBridgeHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                         nullptr);
  const std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(&Bridge::on_message), bridge);

  // Only the page's own documents get the function; a document of any other origin has none.
  const std::string allowed = std::string(kPageOrigin) + "/*";
  const char* allow_list[] = {allowed.c_str(), nullptr};
  const std::string source = bridge_script(bridge->token_);
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  return bridge;
}

// False until attach has run. The address is read anew for each message, so a view that has moved
// to another origin is refused.
bool Bridge::from_page() const {
  if (view_ == nullptr) return false;
  const char* uri = webkit_web_view_get_uri(view_);
  return uri != nullptr && is_page_origin(uri);
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer self) {
  auto* bridge = static_cast<Bridge*>(self);
  // A message that is not the page's own gets no answer at all (the script sees undefined).
  if (!bridge->from_page() || !jsc_value_is_string(value)) return TRUE;
  char* raw = jsc_value_to_string(value);
  auto message = parse_bridge_message(raw != nullptr ? std::string_view(raw) : "");
  g_free(raw);
  // Comparing zero bytes reports a match, so without the empty check a message with an empty token
  // would pass after random_token had failed. The lengths are compared first because CRYPTO_memcmp
  // reads the same number of bytes from both.
  if (!message || bridge->token_.empty() || message->token.size() != bridge->token_.size() ||
      CRYPTO_memcmp(message->token.data(), bridge->token_.data(), bridge->token_.size()) != 0) {
    return TRUE;
  }

  Invocation call;
  call.name = std::move(message->name);
  call.payload = std::move(message->payload);
  call.window = bridge->window_;
  // Keeps the reply alive after this handler returns. One side drops the reference: free_reply
  // after an answer, or the branch below when dispatch_command returns false. So the answer may be
  // called once at most, and not at all in that second case.
  webkit_script_message_reply_ref(reply);
  call.answer = [reply](Result<json> answer) {
    // A window closed meanwhile ends the loop, and this reply is never delivered.
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &deliver_reply,
                               new PendingReply{reply, std::move(answer)}, &free_reply);
  };
  const std::string name = call.name;
  if (!dispatch_command(call)) {
    webkit_script_message_reply_return_error_message(reply, command_not_found_text(name).c_str());
    webkit_script_message_reply_unref(reply);
  }
  return TRUE;
}

}  // namespace vantrope::desktop
