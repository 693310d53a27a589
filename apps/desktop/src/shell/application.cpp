#include "shell/application.hpp"

#include <glib-unix.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "conversion/office_instance.hpp"
#include "received/received_package.hpp"
#include "shell/file_dialogs_gtk.hpp"
#include "shell/setup_hook.hpp"
#include "shell/shell_config.hpp"
#include "shell/single_instance.hpp"
#include "shell/uri_schemes.hpp"
#include "viewer/views_at_exit.hpp"

namespace vantrope::desktop {
namespace {

[[noreturn]] void end_process(int status) {
  // The LibreOffice kept for conversions ends with the program; _Exit runs no destructors.
  end_process_office();
  std::fflush(stdout);
  std::cerr.flush();
  std::fflush(stderr);
  // Command tasks still running are abandoned, not awaited.
  std::_Exit(status);
}

[[noreturn]] void fail_start(const std::string& cause) {
  std::cerr << kStartFailed << ": " << cause << '\n';
  end_process(kExitStartFailed);
}

struct ContextJob {
  PageFileTable files;
  ShellContext context;
};

void* build_context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  job->context = build_context(job->files);
  return nullptr;
}

ShellContext build_context_on_large_stack(PageFileTable files) {
  ContextJob job{files, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int status = pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread{};
  if (status == 0) status = pthread_create(&thread, &attr, &build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (status != 0) {
    std::cerr << kThreadFailed << ": " << std::strerror(status) << '\n';
    end_process(kExitStartFailed);
  }
  pthread_join(thread, nullptr);
  return job.context;
}

struct Running {
  ShellContext context;
  WebKitWebContext* web_context = nullptr;
  std::vector<std::string> args;
  WebViewHook hook;
  // The window while it exists, and its web view.
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // A package handed over by a later start before the setup hook ran.
  std::optional<std::filesystem::path> handed_package;
  // Set once the program has begun to end: by the window's close or by a signal.
  bool ending = false;
  // What the end waits for: the web view's storage and the views' sessions.
  bool storage_committed = false;
  bool views_closed = false;
};

void forget_window(GtkWidget*, gpointer data) {
  auto* running = static_cast<Running*>(data);
  running->window = nullptr;
  running->view = nullptr;
}

// The page listens for this to ask for the start-up package again.
constexpr const char* kPackageEvent = "window.dispatchEvent(new Event('vantrope-package'));";

// A later start of the program: the window comes to the front and offers its package, as a
// start with that package would.
void take_handed_over(Running* running, std::optional<std::filesystem::path> package) {
  if (running->ending) return;
  if (running->window == nullptr) {
    if (package) running->handed_package = std::move(package);
    return;
  }
  if (package) {
    set_startup_package(std::move(package));
    webkit_web_view_evaluate_javascript(running->view, kPackageEvent, -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
  gtk_window_present(running->window);
}

gboolean on_loop_ready(gpointer data) {
  auto* running = static_cast<Running*>(data);
  // A signal came first: the program ends without a window.
  if (running->ending) return G_SOURCE_REMOVE;
  const MainWindow main = open_main_window(running->context, running->web_context, running->hook);
  if (main.window == nullptr || main.view == nullptr) fail_start("창을 만들 수 없습니다");
  running->window = main.window;
  running->view = main.view;
  g_signal_connect(main.window, "destroy", G_CALLBACK(forget_window), running);
  setup_hook(running->args);
  // The page asks for the start-up package once it has loaded.
  if (running->handed_package) set_startup_package(std::exchange(running->handed_package, {}));
  return G_SOURCE_REMOVE;
}

// SIGTERM or SIGINT, handled in the main loop: the program ends as when its window is closed.
gboolean on_end_signal(gpointer data) {
  auto* running = static_cast<Running*>(data);
  if (running->ending) return G_SOURCE_CONTINUE;
  running->ending = true;
  if (running->window != nullptr)
    gtk_widget_destroy(GTK_WIDGET(running->window));
  else
    gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

void quit_when_ended(Running* running) {
  if (running->storage_committed && running->views_closed) gtk_main_quit();
}

}  // namespace

void run_application(int argc, char** argv, const ShellOptions& options) {
  // The setup hook reads the arguments in their own bytes; GTK gets none to take.
  auto* running = new Running;
  running->args.assign(argv, argv + argc);
  running->hook = options.web_view_hook;

  running->context = build_context_on_large_stack(options.page_files);

  const std::string program_name(running->context.application_id);
  g_set_prgname(program_name.c_str());
  g_set_application_name(std::string(running->context.product_name).c_str());
  int gtk_argc = 1;
  static char fallback_name[] = "vantrope";
  char* gtk_argv_storage[] = {argc > 0 && argv[0] != nullptr ? argv[0] : fallback_name, nullptr};
  char** gtk_argv = gtk_argv_storage;
  if (!gtk_init_check(&gtk_argc, &gtk_argv)) {
    const char* display = std::getenv("DISPLAY");
    fail_start(std::string("cannot open display") +
               (display != nullptr && *display != '\0' ? std::string(" ") + display : ""));
  }

  if (!claim_single_instance(program_name, running->args,
                             [running](std::optional<std::filesystem::path> package) {
                               take_handed_over(running, std::move(package));
                             }))
    end_process(0);

  // A persistent context: the page's local storage (its language choice) outlives the run.
  running->web_context = webkit_web_context_new();
  register_uri_schemes(running->web_context, running->context.page_files);
  install_gtk_file_dialogs();

  g_idle_add(&on_loop_ready, running);
  g_unix_signal_add(SIGTERM, &on_end_signal, running);
  g_unix_signal_add(SIGINT, &on_end_signal, running);
  gtk_main();
  running->ending = true;
  release_single_instance();

  // The window is gone. The web view's storage commits what the page wrote last (such as its
  // language choice) a moment later, in its own process; meanwhile the views still open have
  // their sessions closed at the server. The process ends once both are done: the closes are
  // waited for at most kViewCloseBound.
  g_timeout_add(
      kStorageGrace.count(),
      [](gpointer data) -> gboolean {
        auto* ended = static_cast<Running*>(data);
        ended->storage_committed = true;
        quit_when_ended(ended);
        return G_SOURCE_REMOVE;
      },
      running);
  const auto closed = [](gpointer data) -> gboolean {
    auto* ended = static_cast<Running*>(data);
    ended->views_closed = true;
    quit_when_ended(ended);
    return G_SOURCE_REMOVE;
  };
  try {
    std::thread([running, closed] {
      (void)close_views_at_exit(kViewCloseBound);
      g_idle_add(closed, running);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to close them on: the next start closes the secure views' sessions.
    running->views_closed = true;
  }
  gtk_main();
  end_process(0);
}

}  // namespace vantrope::desktop
