// One WebKitGTK window for the browser tests, driven over its standard streams: one JSON command
// a line in, one JSON answer a line out (with the command's "id"), and events without an id.
// The web view is built with the window's own settings (page_settings), in a GtkWindow of the
// given size, and reaches the network only through the tests' proxy, which sees and may answer
// every request. Input is given as GDK events, as the user's keys and clicks arrive.
// A window of our own rather than WebKitWebDriver with its MiniBrowser: the W3C WebDriver
// protocol has no script run before the page's own (the command bridge must be there first), no
// way to answer or hold a request (the page images, a seal held at the network) and no clock of
// the test's, and MiniBrowser's view has its own settings, not the window's.
//   vx_webkit_page_host --proxy URL --width W --height H [--locale L] [--user-agent UA]
//                       [--grant-clipboard]
// Commands: {"op": "script", "source"}  a script run at the start of every page load
//           {"op": "goto", "url"}, {"op": "reload"}   answered once the load has finished
//           {"op": "eval", "body"}     an async function body; its JSON value, or its error
//           {"op": "click", "x", "y", "button"}  a move, then a press and release of the button
//                                      there (1 left, the default, 2 middle, 3 right)
//           {"op": "key", "key", "modifiers": [...]}  a press and release; modifiers
//                                      ("Control", "Shift", "Alt", "Meta") are held around it
//           {"op": "shot", "path"}     a PNG of the visible part
//           {"op": "close"}
// Events:   {"event": "message", "body"}  what the page posted to window.webkit.messageHandlers
//                                      .vxtest (the tests' init scripts report console errors
//                                      and uncaught exceptions through it)
#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "shell/page_settings.hpp"

namespace {

using nlohmann::json;

struct Host {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool grant_clipboard = false;
  // The command whose load is under way, answered when it finishes or fails.
  std::optional<json> loading_id;
};

Host host;

void emit(const json& line) {
  std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
}

void answer(const json& id, json line) {
  line["id"] = id;
  emit(line);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED || !host.loading_id) return;
  answer(*host.loading_id, {{"value", webkit_web_view_get_uri(host.view)}});
  host.loading_id.reset();
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  if (host.loading_id) {
    answer(*host.loading_id, {{"error", std::string("load of ") + uri + ": " + error->message}});
    host.loading_id.reset();
  }
  return FALSE;
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* text = jsc_value_to_json(value, 0);
  emit({{"event", "message"},
        {"body", text != nullptr ? json::parse(text, nullptr, false) : json()}});
  g_free(text);
}

// The window leaves every permission unasked-for and so refused; the tests' contexts may grant
// the clipboard, as a browser's can.
gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  if (host.grant_clipboard && WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

void on_eval(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<json> id(static_cast<json*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (value == nullptr) {
    answer(*id, {{"error", error != nullptr ? error->message : "no value"}});
    if (error != nullptr) g_error_free(error);
    return;
  }
  json line;
  if (jsc_value_is_undefined(value)) {
    line["undefined"] = true;
  } else {
    char* text = jsc_value_to_json(value, 0);
    line["value"] = text != nullptr ? json::parse(text, nullptr, false) : json();
    g_free(text);
  }
  g_object_unref(value);
  answer(*id, std::move(line));
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::pair<json, std::string>> step(
      static_cast<std::pair<json, std::string>*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (surface == nullptr) {
    answer(step->first, {{"error", error != nullptr ? error->message : "no snapshot"}});
    if (error != nullptr) g_error_free(error);
    return;
  }
  const bool written =
      cairo_surface_write_to_png(surface, step->second.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  if (written) {
    answer(step->first, {{"value", step->second}});
  } else {
    answer(step->first, {{"error", "cannot write " + step->second}});
  }
}

GdkDevice* pointer() {
  return gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
}

GdkDevice* keyboard() {
  return gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default()));
}

GdkWindow* view_window() { return gtk_widget_get_window(GTK_WIDGET(host.view)); }

void send(GdkEvent* event) {
  gtk_main_do_event(event);
  gdk_event_free(event);
}

void pointer_event(GdkEventType type, double x, double y, guint button, guint state) {
  GdkEvent* event = gdk_event_new(type);
  gint origin_x = 0, origin_y = 0;
  gdk_window_get_origin(view_window(), &origin_x, &origin_y);
  if (type == GDK_MOTION_NOTIFY) {
    event->motion.window = GDK_WINDOW(g_object_ref(view_window()));
    event->motion.time = GDK_CURRENT_TIME;
    event->motion.x = x;
    event->motion.y = y;
    event->motion.x_root = origin_x + x;
    event->motion.y_root = origin_y + y;
    event->motion.state = state;
  } else {
    event->button.window = GDK_WINDOW(g_object_ref(view_window()));
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = x;
    event->button.y = y;
    event->button.x_root = origin_x + x;
    event->button.y_root = origin_y + y;
    event->button.button = button;
    event->button.state = state;
  }
  gdk_event_set_device(event, pointer());
  send(event);
}

// `button` 1, 2 or 3: the left, middle or right one.
void click(double x, double y, guint button) {
  const guint held = button == 3   ? GDK_BUTTON3_MASK
                     : button == 2 ? GDK_BUTTON2_MASK
                                   : GDK_BUTTON1_MASK;
  pointer_event(GDK_MOTION_NOTIFY, x, y, 0, 0);
  pointer_event(GDK_BUTTON_PRESS, x, y, button, 0);
  pointer_event(GDK_BUTTON_RELEASE, x, y, button, held);
}

void key_event(GdkEventType type, guint keyval, guint state) {
  GdkEvent* event = gdk_event_new(type);
  event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(host.window))));
  event->key.time = GDK_CURRENT_TIME;
  event->key.keyval = keyval;
  event->key.state = state;
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()),
                                        keyval, &keys, &n) &&
      n > 0) {
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    event->key.group = static_cast<guint8>(keys[0].group);
  }
  g_free(keys);
  gdk_event_set_device(event, keyboard());
  send(event);
}

// A key as the tests name it: one character, or a GDK key name ("Escape", "Return", "F12").
std::optional<guint> keyval_of(const std::string& name) {
  const char* text = name.c_str();
  if (g_utf8_strlen(text, -1) == 1) return gdk_unicode_to_keyval(g_utf8_get_char(text));
  const guint keyval = gdk_keyval_from_name(text);
  if (keyval == GDK_KEY_VoidSymbol) return std::nullopt;
  return keyval;
}

void press(const json& id, const std::string& name, const json& modifiers) {
  const auto keyval = keyval_of(name);
  if (!keyval) {
    answer(id, {{"error", "unknown key " + name}});
    return;
  }
  struct Modifier {
    guint keyval;
    guint mask;
  };
  static const std::map<std::string, Modifier> known = {
      {"Control", {GDK_KEY_Control_L, GDK_CONTROL_MASK}},
      {"Shift", {GDK_KEY_Shift_L, GDK_SHIFT_MASK}},
      {"Alt", {GDK_KEY_Alt_L, GDK_MOD1_MASK}},
      {"Meta", {GDK_KEY_Meta_L, GDK_META_MASK}},
  };
  std::vector<Modifier> held;
  for (const auto& m : modifiers) {
    const auto it = known.find(m.get<std::string>());
    if (it == known.end()) {
      answer(id, {{"error", "unknown modifier " + m.get<std::string>()}});
      return;
    }
    held.push_back(it->second);
  }
  guint state = 0;
  for (const auto& m : held) {
    key_event(GDK_KEY_PRESS, m.keyval, state);
    state |= m.mask;
  }
  key_event(GDK_KEY_PRESS, *keyval, state);
  key_event(GDK_KEY_RELEASE, *keyval, state);
  for (auto m = held.rbegin(); m != held.rend(); ++m) {
    state &= ~m->mask;
    key_event(GDK_KEY_RELEASE, m->keyval, state | m->mask);
  }
  answer(id, {{"value", true}});
}

void run(const json& command) {
  const json id = command.value("id", json());
  const std::string op = command.value("op", "");
  if (op == "script") {
    WebKitUserScript* script = webkit_user_script_new(
        command["source"].get<std::string>().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(host.content, script);
    webkit_user_script_unref(script);
    answer(id, {{"value", true}});
  } else if (op == "goto" || op == "reload") {
    host.loading_id = id;
    if (op == "goto") {
      webkit_web_view_load_uri(host.view, command["url"].get<std::string>().c_str());
    } else {
      webkit_web_view_reload(host.view);
    }
  } else if (op == "eval") {
    const std::string body = command["body"].get<std::string>();
    webkit_web_view_call_async_javascript_function(host.view, body.c_str(), -1, nullptr, nullptr,
                                                   nullptr, nullptr, &on_eval, new json(id));
  } else if (op == "click") {
    click(command["x"].get<double>(), command["y"].get<double>(), command.value("button", 1u));
    answer(id, {{"value", true}});
  } else if (op == "key") {
    press(id, command["key"].get<std::string>(), command.value("modifiers", json::array()));
  } else if (op == "shot") {
    webkit_web_view_get_snapshot(
        host.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        &on_snapshot, new std::pair<json, std::string>(id, command["path"].get<std::string>()));
  } else if (op == "close") {
    // As a browser closes a page: its unload handlers run, and then the view asks to be closed.
    answer(id, {{"value", true}});
    webkit_web_view_try_close(host.view);
  } else {
    answer(id, {{"error", "unknown op " + op}});
  }
}

gboolean on_input(GIOChannel* channel, GIOCondition condition, gpointer) {
  if ((condition & G_IO_IN) != 0) {
    gchar* line = nullptr;
    gsize length = 0;
    const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
    if (status == G_IO_STATUS_NORMAL && line != nullptr) {
      const json command = json::parse(line, nullptr, false);
      g_free(line);
      if (command.is_object()) {
        run(command);
      } else {
        emit({{"error", "not a JSON object"}});
      }
      return G_SOURCE_CONTINUE;
    }
    g_free(line);
    if (status == G_IO_STATUS_AGAIN) return G_SOURCE_CONTINUE;
  }
  // The driver has gone: nothing is left to do.
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  std::string proxy, locale, user_agent;
  int width = 1320, height = 880;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--proxy" && has_value) {
      proxy = argv[++i];
    } else if (arg == "--width" && has_value) {
      width = std::atoi(argv[++i]);
    } else if (arg == "--height" && has_value) {
      height = std::atoi(argv[++i]);
    } else if (arg == "--locale" && has_value) {
      locale = argv[++i];
    } else if (arg == "--user-agent" && has_value) {
      user_agent = argv[++i];
    } else if (arg == "--grant-clipboard") {
      host.grant_clipboard = true;
    } else {
      std::cerr << "unknown argument " << arg << std::endl;
      return 2;
    }
  }
  if (proxy.empty()) {
    std::cerr << "--proxy is needed: every request goes through the tests' proxy" << std::endl;
    return 2;
  }

  // A context of its own that keeps nothing on disk, as a fresh browser context.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  const char* no_exceptions[] = {nullptr};
  WebKitNetworkProxySettings* proxy_settings =
      webkit_network_proxy_settings_new(proxy.c_str(), no_exceptions);
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
                                                         proxy_settings);
  webkit_network_proxy_settings_free(proxy_settings);
  WebKitWebContext* context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
  g_object_unref(data);
  if (!locale.empty()) {
    const char* languages[] = {locale.c_str(), nullptr};
    webkit_web_context_set_preferred_languages(context, languages);
  }

  host.content = webkit_user_content_manager_new();
  g_signal_connect(host.content, "script-message-received::vxtest", G_CALLBACK(on_message),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler(host.content, "vxtest");
  WebKitSettings* settings = vantrope::desktop::new_page_settings(false);
  if (!user_agent.empty()) webkit_settings_set_user_agent(settings, user_agent.c_str());
  host.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                           "user-content-manager", host.content, "settings",
                                           settings, nullptr));
  g_object_unref(settings);
  g_signal_connect(host.view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(host.view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  g_signal_connect(host.view, "permission-request", G_CALLBACK(on_permission), nullptr);
  g_signal_connect(host.view, "close", G_CALLBACK(gtk_main_quit), nullptr);

  host.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_default_size(host.window, width, height);
  gtk_container_add(GTK_CONTAINER(host.window), GTK_WIDGET(host.view));
  g_signal_connect(host.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(GTK_WIDGET(host.window));
  gtk_window_present(host.window);
  gtk_widget_grab_focus(GTK_WIDGET(host.view));

  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &on_input,
                 nullptr);
  emit({{"event", "ready"}});
  gtk_main();
  g_io_channel_unref(input);
  return 0;
}
