/*
 * Assembles the window, its web view and the command bridge, then loads the start page. The X11 id
 * passes from on_realize to the threads that call native_window through one atomic, in an object
 * the bridge and the signal handler share. Handlers are connected before the window is shown and
 * the page is loaded last, so the first navigation already goes through decide_policy.
 */
#include "shell/main_window.hpp"

#include <gdk/gdkx.h>

#include <atomic>
#include <memory>
#include <string>

#include "shell/bridge.hpp"
#include "shell/page_settings.hpp"

namespace vantrope::desktop {
namespace {

constexpr std::string_view kNoNativeWindow = "창의 X11 식별자를 알 수 없습니다";

// The calling window as commands see it: its X11 id, read on the main thread once the window
// is realised and kept for the pool threads.
class GtkCallingWindow final : public CallingWindow {
 public:
  Result<NativeWindow> native_window() const override {
    const NativeWindow id = xid_.load();
    // Zero means on_realize has stored nothing: the window is not realised yet, or GDK runs on a
    // backend such as Wayland, which has no X11 id.
    if (id == 0) return err(std::string(kNoNativeWindow));
    return id;
  }
  void set(NativeWindow id) { xid_.store(id); }

 private:
  std::atomic<NativeWindow> xid_{0};
};

void on_realize(GtkWidget* widget, gpointer data) {
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window)) {
    static_cast<GtkCallingWindow*>(data)->set(gdk_x11_window_get_xid(gdk_window));
  }
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && is_page_origin(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

// Given a null view, WebKit opens nothing for the request.
GtkWidget* refuse_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

}  // namespace

MainWindow open_main_window(const ShellContext& config, WebKitWebContext* context,
                            const WebViewHook& hook) {
  const WindowConfig& w = config.window;
  MainWindow out;
  out.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  const std::string title(w.title), label(w.label), icon(config.application_id);
  gtk_window_set_title(out.window, title.c_str());
  gtk_widget_set_name(GTK_WIDGET(out.window), label.c_str());
  gtk_window_set_icon_name(out.window, icon.c_str());
  gtk_window_set_default_size(out.window, w.width, w.height);
  gtk_window_set_resizable(out.window, w.resizable);
  gtk_window_set_decorated(out.window, w.decorated);

  // The bridge keeps the calling window for as long as the process runs.
  auto calling_window = std::make_shared<GtkCallingWindow>();
  // Must come before gtk_widget_show_all, which realises the window: connected later, the handler
  // would miss the signal and the id would stay 0.
  g_signal_connect(out.window, "realize", G_CALLBACK(on_realize), calling_window.get());
  g_signal_connect(out.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  Bridge* bridge = Bridge::install(content, calling_window);

  WebKitSettings* settings = new_page_settings(config.developer_tools);

  // The context and the content manager can be set only at construction. The view takes its own
  // references, so those held here are dropped afterwards.
  out.view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                   "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  bridge->attach(out.view);
  // The window keeps its minimum inner size through its only child.
  gtk_widget_set_size_request(GTK_WIDGET(out.view), w.min_width, w.min_height);
  // Dropped files stay with the shell; nothing acts on them.
  gtk_drag_dest_unset(GTK_WIDGET(out.view));

  // GLib runs handlers in connection order and decide-policy stops at the first that returns TRUE,
  // so a hook's handler can answer in place of decide_policy.
  if (hook) hook(out.window, out.view);
  g_signal_connect(out.view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(out.view, "create", G_CALLBACK(refuse_new_window), nullptr);

  gtk_container_add(GTK_CONTAINER(out.window), GTK_WIDGET(out.view));
  gtk_widget_show_all(GTK_WIDGET(out.window));
  gtk_window_present(out.window);
  webkit_web_view_load_uri(out.view, start_page_uri(config).c_str());
  return out;
}

}  // namespace vantrope::desktop
