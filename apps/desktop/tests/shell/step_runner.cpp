/*
 * Plays a list of JSON steps, one at a time, against the window, web view and dialogs of the GTK
 * program it is loaded into, and prints results as JSON lines on standard output. load_steps fills
 * the queue and must come before attach, which may start the first step at once. run_next starts
 * the action for the current step; most actions finish in a callback or timer that calls done,
 * which prints the line and has the main loop move on to the next step. The global runner holds
 * the shared state without a lock, because the GTK callbacks run on the main loop's thread.
 */
#include "step_runner.hpp"

#include <cairo.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>

namespace vantrope::desktop::step_runner {
namespace {

using nlohmann::json;

struct Runner {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  json steps = json::array();
  // Index of the current step, which emit also prints as the step's number, so it may move on only
  // after the step's line is out.
  std::size_t next = 0;
  // Tells the load that starts the steps from later ones, so that a reload does not run the queue
  // again.
  bool started = false;
  bool awaiting_load = false;
  // URI prefix that allow_foreign lets through; empty until a "foreign" step sets it, and kept
  // after that step.
  std::string foreign_base;
};

Runner runner;

// Text that is not valid UTF-8 is printed with replacement characters, where dump would otherwise
// throw. The flush of std::endl matters for a "kill" step: SIGKILL leaves no chance to write out a
// buffer.
void emit(json line) {
  line["step"] = runner.next;
  std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
}

void run_next();

gboolean advance(gpointer) {
  ++runner.next;
  run_next();
  return G_SOURCE_REMOVE;
}

// Ends a step that has a successor. The next step starts from an idle callback, so the handler
// that called this can first free its data and return. Calling it twice for one step would skip a
// step.
void done(json line) {
  emit(std::move(line));
  g_idle_add(&advance, nullptr);
}

void on_eval(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (value == nullptr) {
    done({{"error", error != nullptr ? error->message : "no value"}});
    if (error != nullptr) g_error_free(error);
    return;
  }
  json line;
  // A body without a return gives undefined, which JSON cannot express; it gets a key of its own
  // so that a test can tell it from a returned null.
  if (jsc_value_is_undefined(value)) {
    line["undefined"] = true;
  } else {
    char* text = jsc_value_to_json(value, 0);
    line["value"] = text != nullptr ? json::parse(text, nullptr, false) : json();
    g_free(text);
  }
  g_object_unref(value);
  done(std::move(line));
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes over the string that run_next allocated, so it is freed on the failure path too.
  std::unique_ptr<std::string> path(static_cast<std::string*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (surface == nullptr) {
    done({{"error", error != nullptr ? error->message : "no snapshot"}});
    if (error != nullptr) g_error_free(error);
    return;
  }
  const bool written = cairo_surface_write_to_png(surface, path->c_str()) == CAIRO_STATUS_SUCCESS;
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  cairo_surface_destroy(surface);
  done({{"written", written}, {"width", width}, {"height", height}});
}

// Puts the token from the environment in place of each @VIEW_TOKEN@ mark, which is 12 characters
// long; without the variable the text stays as written.
std::string with_token(std::string text) {
  const char* token = std::getenv("VX_SHELL_VIEW_TOKEN_VALUE");
  if (token == nullptr) return text;
  for (auto at = text.find("@VIEW_TOKEN@"); at != std::string::npos;
       at = text.find("@VIEW_TOKEN@")) {
    text.replace(at, 12, token);
  }
  return text;
}

GtkWidget* open_file_dialog() {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* w = windows; w != nullptr; w = w->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
      found = GTK_WIDGET(w->data);
    }
  }
  g_list_free(windows);
  return found;
}

// Asks the filter about a bare display name, so no such file has to exist.
bool filter_takes(GtkFileFilter* filter, const char* name) {
  GtkFileFilterInfo info{};
  info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
  info.display_name = name;
  return gtk_file_filter_filter(filter, &info) != FALSE;
}

// State of one "dialog" step between timer ticks. run_next allocates it, and drive_dialog deletes
// it on each path that removes the timer.
struct DialogStep {
  bool accept = false;
  std::string file;
  int waited_ms = 0;
  bool described = false;
  json line;
};

// Runs every 100 ms and works in stages: wait for a dialog, describe it once, then either cancel
// or make a selection and accept it on a later tick. One count covers all the waiting: with no
// dialog, the 150th tick reaches 15000 and reports the error; a dialog found at 14000 leaves about
// a second for its selection.
gboolean drive_dialog(gpointer data) {
  auto* step = static_cast<DialogStep*>(data);
  step->waited_ms += 100;
  GtkWidget* dialog = open_file_dialog();
  if (dialog == nullptr) {
    if (step->waited_ms < 15000) return G_SOURCE_CONTINUE;
    done({{"error", "no file dialog"}});
    delete step;
    return G_SOURCE_REMOVE;
  }
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (!step->described) {
    step->described = true;
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    json names = json::array();
    // One flat list for all filters, so a name that two filters accept appears twice.
    json takes = json::array();
    for (GSList* f = filters; f != nullptr; f = f->next) {
      auto* filter = GTK_FILE_FILTER(f->data);
      names.push_back(gtk_file_filter_get_name(filter));
      for (const char* name :
           {"REPORT.DOCX", "b.pdf", "c.hwpx", "d.vxseal", "e.txt", "f.vxbackup"}) {
        if (filter_takes(filter, name)) takes.push_back(name);
      }
    }
    g_slist_free(filters);
    const bool save = gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE;
    step->line = {{"title", gtk_window_get_title(GTK_WINDOW(dialog))},
                  {"filters", names},
                  {"takes", takes},
                  {"save", save},
                  {"modal", gtk_window_get_modal(GTK_WINDOW(dialog)) != FALSE},
                  {"transient", gtk_window_get_transient_for(GTK_WINDOW(dialog)) != nullptr}};
    // The proposed name is read here, before the accept branch overwrites it with the typed one.
    if (save) {
      char* name = gtk_file_chooser_get_current_name(chooser);
      step->line["current_name"] = name != nullptr ? name : "";
      g_free(name);
    }
    if (!step->accept) {
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
      done(std::move(step->line));
      delete step;
      return G_SOURCE_REMOVE;
    }
    // For a save dialog the step's file is the folder to save in, and the name is typed without an
    // extension; for an open dialog it is the file to select.
    if (save) {
      const std::filesystem::path folder(step->file);
      gtk_file_chooser_set_current_folder(chooser, folder.c_str());
      gtk_file_chooser_set_current_name(chooser, "typed-name");
    } else {
      gtk_file_chooser_select_filename(chooser, step->file.c_str());
    }
    return G_SOURCE_CONTINUE;
  }
  // The chooser loads its folder before the selection holds.
  char* chosen = gtk_file_chooser_get_filename(chooser);
  const bool ready = chosen != nullptr;
  g_free(chosen);
  // Once the time is up the dialog is accepted even without a selection, so the queue does not
  // hang here.
  if (!ready && step->waited_ms < 15000) return G_SOURCE_CONTINUE;
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  done(std::move(step->line));
  delete step;
  return G_SOURCE_REMOVE;
}

// The question asked before a file is replaced (a message dialog of its own).
GtkWidget* open_question() {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* w = windows; w != nullptr; w = w->next) {
    if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
      found = GTK_WIDGET(w->data);
    }
  }
  g_list_free(windows);
  return found;
}

struct QuestionStep {
  bool accept = false;
  int waited_ms = 0;
};

gboolean drive_question(gpointer data) {
  auto* step = static_cast<QuestionStep*>(data);
  step->waited_ms += 100;
  GtkWidget* question = open_question();
  if (question == nullptr) {
    if (step->waited_ms < 15000) return G_SOURCE_CONTINUE;
    done({{"error", "no question"}});
    delete step;
    return G_SOURCE_REMOVE;
  }
  gchar* text = nullptr;
  gchar* detail = nullptr;
  // Both strings are copies that must be freed. They are read before the response, since answering
  // may destroy the dialog.
  g_object_get(question, "text", &text, "secondary-text", &detail, nullptr);
  json line = {{"question", text != nullptr ? text : ""},
               {"detail", detail != nullptr ? detail : ""}};
  g_free(text);
  g_free(detail);
  gtk_dialog_response(GTK_DIALOG(question),
                      step->accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
  done(std::move(line));
  delete step;
  return G_SOURCE_REMOVE;
}

void run_next() {
  // After the last step nothing more is scheduled and the program keeps running until something
  // else ends it.
  if (runner.next >= runner.steps.size()) return;
  const json& step = runner.steps[runner.next];
  if (step.contains("eval")) {
    // The text is the body of an async function, so a step may use await and return. It runs in
    // the page's own script world and sees the page's globals.
    const std::string body = with_token(step["eval"].get<std::string>());
    webkit_web_view_call_async_javascript_function(runner.view, body.c_str(), -1, nullptr, nullptr,
                                                   nullptr, nullptr, &on_eval, nullptr);
  } else if (step.contains("foreign")) {
    // The base and the flag are set before the load begins: allow_foreign needs the one to admit
    // the page, on_load_changed the other to report the step.
    runner.foreign_base = step["base"].get<std::string>();
    runner.awaiting_load = true;
    webkit_web_view_load_html(runner.view, step["foreign"].get<std::string>().c_str(),
                              runner.foreign_base.c_str());
  } else if (step.contains("window")) {
    int width = 0, height = 0, min_width = 0, min_height = 0;
    gtk_window_get_size(runner.window, &width, &height);
    gtk_widget_get_size_request(GTK_WIDGET(runner.view), &min_width, &min_height);
    const char* uri = webkit_web_view_get_uri(runner.view);
    done({{"title", gtk_window_get_title(runner.window)},
          {"width", width},
          {"height", height},
          {"min_width", min_width},
          {"min_height", min_height},
          {"uri", uri != nullptr ? uri : ""},
          {"drop_target", gtk_drag_dest_get_target_list(GTK_WIDGET(runner.view)) != nullptr},
          {"developer_tools", webkit_settings_get_enable_developer_extras(
                                  webkit_web_view_get_settings(runner.view)) != FALSE}});
  } else if (step.contains("resize")) {
    gtk_window_resize(runner.window, step["resize"][0].get<int>(), step["resize"][1].get<int>());
    done({{"resized", true}});
  } else if (step.contains("shot")) {
    webkit_web_view_get_snapshot(runner.view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                 WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, &on_snapshot,
                                 new std::string(step["shot"].get<std::string>()));
  } else if (step.contains("dialog")) {
    auto* driving = new DialogStep;
    // Any value other than "accept" cancels the dialog.
    driving->accept = step["dialog"] == "accept";
    driving->file = step.value("file", "");
    g_timeout_add(100, &drive_dialog, driving);
  } else if (step.contains("question")) {
    g_timeout_add(100, &drive_question, new QuestionStep{step["question"] == "accept"});
  } else if (step.contains("pid")) {
    // Written under another name and then renamed, so a test waiting for the path does not read a
    // half-written number. The inner block closes the stream before the rename.
    const std::string path = step["pid"].get<std::string>();
    {
      std::ofstream out(path + ".part");
      out << ::getpid() << '\n';
    }
    std::error_code ec;
    std::filesystem::rename(path + ".part", path, ec);
    done({{"pid", ::getpid()}, {"written", !ec}});
  } else if (step.contains("close")) {
    // The steps that end the program use emit instead of done, so no later step is scheduled, and
    // they print first because the process may not get to print afterwards.
    emit({{"closing", true}});
    gtk_window_close(runner.window);
  } else if (step.contains("terminate")) {
    emit({{"terminating", true}});
    ::kill(::getpid(), SIGTERM);
  } else if (step.contains("kill")) {
    emit({{"killed", true}});
    ::kill(::getpid(), SIGKILL);
  } else {
    done({{"error", "unknown step"}});
  }
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (!runner.started) {
    runner.started = true;
    run_next();
  } else if (runner.awaiting_load) {
    runner.awaiting_load = false;
    done({{"loaded", webkit_web_view_get_uri(runner.view)}});
  }
}

// Runs before the shell's own navigation rule: only the foreign page a step loads gets through.
gboolean allow_foreign(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
  // The check for an empty base is needed because every URI starts with an empty string, which
  // would let all navigation through.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || runner.foreign_base.empty()) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // FALSE leaves the decision to the other handlers; TRUE, after the decision is used, keeps them
  // from seeing it.
  if (!uri.starts_with(runner.foreign_base)) return FALSE;
  webkit_policy_decision_use(decision);
  return TRUE;
}

}  // namespace

bool load_steps() {
  const char* steps = std::getenv("VX_SHELL_STEPS");
  // Without the variable the queue stays empty and the program runs as usual.
  if (steps == nullptr) return true;
  std::ifstream in(steps);
  std::stringstream text;
  text << in.rdbuf();
  // Parsing does not throw: an unreadable file or broken JSON gives a value that is not an array
  // and is refused below.
  runner.steps = json::parse(text.str(), nullptr, false);
  if (!runner.steps.is_array()) {
    std::cerr << "VX_SHELL_STEPS is not a JSON array" << std::endl;
    return false;
  }
  return true;
}

// Both pointers are null for a program that shows only a message; its steps must then be ones that
// use neither, such as "question" or "pid". With loaded false, the first step waits for
// on_load_changed to see a finished load.
void attach(GtkWindow* window, WebKitWebView* view, bool loaded) {
  runner.window = window;
  runner.view = view;
  if (view != nullptr) {
    g_signal_connect(view, "decide-policy", G_CALLBACK(allow_foreign), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  }
  if (loaded && !runner.started) {
    runner.started = true;
    run_next();
  }
}

}  // namespace vantrope::desktop::step_runner
