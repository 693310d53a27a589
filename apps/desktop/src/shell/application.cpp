#include "shell/application.hpp"

#include <glib-unix.h>
#include <pthread.h>
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "conversion/office_instance.hpp"
#include "platform/data_folder.hpp"
#include "received/received_package.hpp"
#include "registry/local_doc.hpp"
#include "shell/file_dialogs_gtk.hpp"
#include "shell/setup_hook.hpp"
#include "shell/shell_config.hpp"
#include "shell/single_instance.hpp"
#include "shell/uri_schemes.hpp"
#include "vantrope/support/utf8.hpp"
#include "viewer/views_at_exit.hpp"

namespace vantrope::desktop {
namespace {

static_assert(kOfferShownBound < kHandOverBound, "a start must hear before it gives up");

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

// A package handed over by a later start, and that start's answer.
struct Offer {
  std::string path;  // as the page has it: the package description's `path`
  HandOverReply reply;
  std::chrono::steady_clock::time_point since;  // offered to the page; unset while no window
  bool looking = false;                         // a look at the page is under way
};

struct Running {
  ShellContext context;
  WebKitWebContext* web_context = nullptr;
  std::vector<std::string> args;
  WebViewHook hook;
  // The window while it exists, and its web view.
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // The packages a later start handed over before the setup hook ran.
  std::vector<std::filesystem::path> handed_packages;
  // The later starts not yet told whether their packages were taken. "Taken" means that the
  // package will open: a start is told so once the page shows the package's activation dialog,
  // so that a start whose package meets the program's end first is told to run itself instead.
  std::map<std::uint64_t, Offer> offers;
  std::uint64_t next_offer = 0;
  guint offer_watch = 0;  // the timer that looks at the page while offers wait
  // Set once the window has been closed, and once the program has begun to end (by the
  // window's close or by a signal).
  bool window_closed = false;
  bool ending = false;
  // What the end waits for: the web view's storage and the views' sessions.
  bool storage_committed = false;
  bool views_closed = false;
};

void forget_window(GtkWidget*, gpointer data) {
  auto* running = static_cast<Running*>(data);
  running->window = nullptr;
  running->view = nullptr;
  running->window_closed = true;
}

// The arguments after the program's own path.
std::vector<std::string> after_program(const std::vector<std::string>& args) {
  return {args.empty() ? args.end() : args.begin() + 1, args.end()};
}

// The page listens for this to ask for the start-up package again.
constexpr const char* kPackageEvent = "window.dispatchEvent(new Event('vantrope-package'));";

// Says, beside the window, which of the packages given were not opened.
void show_refused_packages(GtkWindow* window, const std::vector<std::filesystem::path>& refused) {
  if (refused.empty()) return;
  std::string names(kPackagesNotOpened);
  for (const auto& package : refused) names += "\n" + utf8::lossy(package.filename().string());
  const std::string text(kOnePackageAtATime);
  GtkWidget* dialog = gtk_message_dialog_new(window, GTK_DIALOG_DESTROY_WITH_PARENT,
                                             GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", names.c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

void answer_all(Running* running, bool taken) {
  for (auto& [id, offer] : std::exchange(running->offers, {})) offer.reply(taken);
}

// Tells the start behind an offer its answer, once.
void answer_offer(Running* running, std::uint64_t id, bool taken) {
  const auto found = running->offers.find(id);
  if (found == running->offers.end()) return;
  HandOverReply reply = std::move(found->second.reply);
  running->offers.erase(found);
  reply(taken);
}

// Whether the page shows the activation dialog for the package at `path`.
std::string dialog_shown_script(const std::string& path) {
  return "(() => { try { const m = document.getElementById('activation-modal');"
         " return !!m && !m.classList.contains('hidden') && typeof activationTarget === 'object'"
         " && activationTarget !== null && activationTarget.path === " +
         nlohmann::json(path).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         "; } catch (e) { return false; } })()";
}

struct OfferLook {
  Running* running;
  std::uint64_t id;
};

void on_offer_looked_at(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<OfferLook> look(static_cast<OfferLook*>(data));
  GError* error = nullptr;
  bool shown = false;
  if (JSCValue* value =
          webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error)) {
    shown = jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
    g_object_unref(value);
  }
  g_clear_error(&error);
  Running* running = look->running;
  const auto found = running->offers.find(look->id);
  if (found == running->offers.end()) return;
  found->second.looking = false;
  // A program that has begun to end answers every start at once that it takes nothing.
  if (shown && !running->ending && !running->window_closed) answer_offer(running, look->id, true);
}

// Looks at the page for each offer: one whose dialog shows is taken. One the page has not shown
// within kOfferShownBound (a package it cannot read, which it reports itself, or a page that is
// slow) is taken too, as the program has it: its start must hear before its own bound passes.
gboolean look_at_offers(gpointer data) {
  auto* running = static_cast<Running*>(data);
  if (running->view == nullptr || running->ending || running->offers.empty()) {
    running->offer_watch = 0;
    return G_SOURCE_REMOVE;
  }
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::uint64_t> overdue;
  for (auto& [id, offer] : running->offers) {
    if (now - offer.since >= kOfferShownBound) {
      overdue.push_back(id);
    } else if (!offer.looking) {
      offer.looking = true;
      const std::string script = dialog_shown_script(offer.path);
      webkit_web_view_evaluate_javascript(running->view, script.c_str(), -1, nullptr, nullptr,
                                          nullptr, &on_offer_looked_at, new OfferLook{running, id});
    }
  }
  for (const std::uint64_t id : overdue) answer_offer(running, id, true);
  return G_SOURCE_CONTINUE;
}

// The offers wait from now on for the page, which has been given their package.
void watch_offers(Running* running) {
  for (auto& [id, offer] : running->offers)
    if (offer.since == std::chrono::steady_clock::time_point{})
      offer.since = std::chrono::steady_clock::now();
  if (running->offer_watch == 0 && !running->offers.empty())
    running->offer_watch = g_timeout_add(kOfferLookPause.count(), &look_at_offers, running);
}

// A later start of the program: the window comes to the front and offers its first package, as
// a start with that package would, and says which others it did not open; that start hears that
// it was taken once the page shows the package. Nothing is taken once the program has begun to
// end: that start then runs as the program.
void take_handed_over(Running* running, std::vector<std::filesystem::path> packages,
                      HandOverReply reply) {
  if (running->ending || running->window_closed) return reply(false);
  if (packages.empty()) {
    if (running->window != nullptr) gtk_window_present(running->window);
    return reply(true);
  }
  running->offers.emplace(running->next_offer++,
                          Offer{path_text(packages.front()), std::move(reply), {}, false});
  if (running->window == nullptr) {
    // Offered when the window comes.
    running->handed_packages = std::move(packages);
    return;
  }
  set_startup_package(packages.front());
  webkit_web_view_evaluate_javascript(running->view, kPackageEvent, -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
  show_refused_packages(running->window, {packages.begin() + 1, packages.end()});
  gtk_window_present(running->window);
  watch_offers(running);
}

// The running program took nothing: the user is told, since a window that never opens says
// nothing.
void tell_not_answering() {
  std::cerr << kStartFailed << ": " << kNotAnswering << '\n';
  const std::string text(kNotAnswering), detail(kNotAnsweringDetail);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                             GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(kProductName).c_str());
  (void)gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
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
  const std::vector<std::string> rest = after_program(running->args);
  const std::vector<std::filesystem::path> own = find_startup_packages(rest);
  if (own.size() > 1) show_refused_packages(running->window, {own.begin() + 1, own.end()});
  // The page asks for the start-up package once it has loaded.
  if (!running->handed_packages.empty()) {
    const std::vector<std::filesystem::path> handed = std::exchange(running->handed_packages, {});
    set_startup_package(handed.front());
    show_refused_packages(running->window, {handed.begin() + 1, handed.end()});
  }
  watch_offers(running);
  return G_SOURCE_REMOVE;
}

// SIGTERM or SIGINT, handled in the main loop: the program ends as when its window is closed.
gboolean on_end_signal(gpointer data) {
  auto* running = static_cast<Running*>(data);
  if (running->ending) return G_SOURCE_CONTINUE;
  running->ending = true;
  answer_all(running, false);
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

  // The running program takes the packages by their absolute paths: it has a folder of its own.
  std::vector<std::filesystem::path> packages;
  const std::vector<std::string> rest = after_program(running->args);
  for (const auto& package : find_startup_packages(rest)) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(package, ec);
    if (!ec) packages.push_back(std::move(absolute));
  }
  switch (claim_single_instance(
      instance_bus_name(program_name, local_app_folder()), packages,
      [running](std::vector<std::filesystem::path> handed, HandOverReply reply) {
        take_handed_over(running, std::move(handed), std::move(reply));
      })) {
    case InstanceClaim::kRuns:
      break;
    case InstanceClaim::kHandedOver:
      end_process(0);
    case InstanceClaim::kNoAnswer:
      tell_not_answering();
      end_process(kExitStartFailed);
  }

  // A persistent context: the page's local storage (its language choice) outlives the run.
  running->web_context = webkit_web_context_new();
  register_uri_schemes(running->web_context, running->context.page_files);
  install_gtk_file_dialogs();

  g_idle_add(&on_loop_ready, running);
  g_unix_signal_add(SIGTERM, &on_end_signal, running);
  g_unix_signal_add(SIGINT, &on_end_signal, running);
  gtk_main();
  running->ending = true;
  answer_all(running, false);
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
