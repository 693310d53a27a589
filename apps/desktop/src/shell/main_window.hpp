// The one window, "main": a GtkWindow holding the web view that shows the page. The web view
// stays on the page's own origin: navigation elsewhere and new windows are refused, and files
// dropped on it are not handed to the page.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>

#include "shell/shell_config.hpp"

namespace vantrope::desktop {

struct MainWindow {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
};

// For test programs: called with the window and its web view before the shell connects its own
// handlers, so that a handler of the test runs first.
using WebViewHook = std::function<void(GtkWindow*, WebKitWebView*)>;

// Builds the window over `context` (which has the schemes), shows it and loads the start page.
// Destroying the window ends the main loop.
MainWindow open_main_window(const ShellContext& config, WebKitWebContext* context,
                            const WebViewHook& hook);

}  // namespace vantrope::desktop
