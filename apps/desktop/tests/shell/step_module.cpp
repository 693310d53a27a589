// A GTK module that runs a test's steps (step_runner.hpp) in the web view of an unchanged
// program: GTK_MODULES=<path of this module> loads it while the program starts GTK, and it
// waits for the first window whose child is a web view, or for a message shown without one.
#include <gmodule.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>

#include "step_runner.hpp"

namespace {

gboolean find_web_view(gpointer) {
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  for (GList* w = windows; w != nullptr && view == nullptr; w = w->next) {
    GtkWidget* child = GTK_IS_WINDOW(w->data) ? gtk_bin_get_child(GTK_BIN(w->data)) : nullptr;
    if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) {
      window = GTK_WINDOW(w->data);
      view = WEBKIT_WEB_VIEW(child);
    }
  }
  // A program that shows only a message, and never a window.
  bool message = false;
  for (GList* w = windows; w != nullptr && view == nullptr && !message; w = w->next)
    message = GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data));
  g_list_free(windows);
  if (message) {
    vantrope::desktop::step_runner::attach(nullptr, nullptr, true);
    return G_SOURCE_REMOVE;
  }
  if (view == nullptr) return G_SOURCE_CONTINUE;
  // Found after its page finished loading, the steps start at once.
  const bool loaded =
      webkit_web_view_get_uri(view) != nullptr && webkit_web_view_is_loading(view) == FALSE;
  vantrope::desktop::step_runner::attach(window, view, loaded);
  return G_SOURCE_REMOVE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) {
  if (!vantrope::desktop::step_runner::load_steps()) std::_Exit(2);
  g_timeout_add(20, &find_web_view, nullptr);
}
