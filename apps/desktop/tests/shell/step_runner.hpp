// Runs a test's steps in the web view once the page has loaded, one JSON line per step on
// standard output. The steps come from the JSON array in the file named by VX_SHELL_STEPS:
//   {"eval": body}              an async function body run in the page; its value or error
//   {"foreign": html, "base": u} loads `html` as a page of origin `u` (let through where the
//                               runner was attached before the shell's own navigation rule)
//   {"window": true}            the window's title, size and minimum size
//   {"resize": [width, height]} asks the window for that size (a later eval waits for it)
//   {"shot": path}              a PNG of the web view
//   {"dialog": "accept"|"cancel", "file": path}
//                               waits for the file dialog a command opened, describes it and
//                               closes it, choosing `file` (a save dialog keeps its name)
//   {"question": "accept"|"cancel"}
//                               waits for a message dialog, reads its texts and answers it
//   {"pid": path}               writes the program's process id to `path` (whole, by a rename)
//   {"close": true}             closes the window as the user would
//   {"terminate": true}         sends SIGTERM to the program, as a session's end or a service
//                               manager would
//   {"kill": true}              sends SIGKILL to the program, as a crash ends it: nothing of its
//                               own end runs
// "@VIEW_TOKEN@" in a step is replaced by VX_SHELL_VIEW_TOKEN_VALUE where that is set.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace vantrope::desktop::step_runner {

// Reads the steps; false (with a line on standard error) when the file is not a JSON array.
// Without VX_SHELL_STEPS there are no steps.
bool load_steps();

// Runs the steps in `view` once its page has loaded; with `loaded`, at once. Without a window
// and a view (a program that shows only a message), only the question, pid, terminate and kill
// steps can run.
void attach(GtkWindow* window, WebKitWebView* view, bool loaded = false);

}  // namespace vantrope::desktop::step_runner
