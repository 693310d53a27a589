/*
 * Shows GTK's file choosers for callers on other threads, which block until the user has answered.
 * run_gtk_file_dialog puts a DialogJob on the heap and hands it to the main loop, where
 * show_dialog opens the chooser and on_response takes the job back. A save whose name gained an
 * extension may pass through ask_before_replacing, and a refusal there leads to show_dialog again
 * with the same job. The job has one owner at a time, and the step that sets its result also frees
 * it.
 */
#include "shell/file_dialogs_gtk.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace vantrope::desktop {
namespace {

struct DialogJob {
  DialogKind kind;
  FileDialogSpec spec;
  // Set exactly once, since a second set_value would throw. An empty optional means that the user
  // chose nothing.
  std::promise<std::optional<std::filesystem::path>> result;
  // A save: the file chosen, shown again when the chooser is opened anew.
  std::optional<std::filesystem::path> chosen;
};

gboolean show_dialog(gpointer data);

// GTK's own question before a chosen file is replaced, in GTK's own words and language.
std::string gtk_text(const char* text) { return g_dgettext("gtk30", text); }
// Puts the name in by hand instead of using the translated text as a printf format. Only the first
// "%s" is replaced, so one inside the file name itself stays as it is.
std::string with_name(std::string format, const std::string& name) {
  if (const auto at = format.find("%s"); at != std::string::npos) format.replace(at, 2, name);
  return format;
}

// Closing the question counts as "no", since every response but GTK_RESPONSE_ACCEPT reopens the
// chooser.
void on_replace_answer(GtkDialog* question, gint response, gpointer data) {
  std::unique_ptr<DialogJob> job(static_cast<DialogJob*>(data));
  gtk_widget_destroy(GTK_WIDGET(question));
  if (response == GTK_RESPONSE_ACCEPT) {
    job->result.set_value(job->chosen);
    return;
  }
  // As GTK's own question does, "no" goes back to the chooser, on the same name.
  show_dialog(job.release());
}

// The chooser asked about the typed name; the default extension added after it names another
// file, which is asked about here before it is replaced.
void ask_before_replacing(std::unique_ptr<DialogJob> job) {
  // A reference into the job, so it must not be used after job.release() below.
  const std::filesystem::path& chosen = *job->chosen;
  std::unique_ptr<gchar, decltype(&g_free)> folder(
      g_filename_display_basename(chosen.parent_path().c_str()), &g_free);
  std::unique_ptr<gchar, decltype(&g_free)> file(g_filename_display_basename(chosen.c_str()),
                                                 &g_free);
  // These texts are lookup keys in GTK's catalogue: a change to a quote mark or to the double
  // space would lose the translation and show the English text.
  const std::string question = with_name(
      gtk_text("A file named “%s” already exists.  Do you want to replace it?"), file.get());
  const std::string detail = with_name(
      gtk_text("The file already exists in “%s”.  Replacing it will overwrite its contents."),
      folder.get());
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION,
                             GTK_BUTTONS_NONE, "%s", question.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), gtk_text("_Cancel").c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), gtk_text("_Replace").c_str(), GTK_RESPONSE_ACCEPT);
  // Enter then cancels, so a file is replaced only by a deliberate choice.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  g_signal_connect(dialog, "response", G_CALLBACK(on_replace_answer), job.release());
  gtk_widget_show(dialog);
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogJob> job(static_cast<DialogJob*>(data));
  std::optional<std::filesystem::path> chosen;
  bool extension_added = false;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::filesystem::path(name);
      g_free(name);
      if (job->kind == DialogKind::Save && !job->spec.extensions.empty()) {
        const auto typed = *chosen;
        // With "bak" as the first extension, "notes" becomes "notes.bak" and the flag is set;
        // "notes.txt" stays as typed, and GTK's own question has already covered it.
        chosen = with_default_extension(typed, job->spec.extensions.front());
        extension_added = *chosen != typed;
      }
    }
  }
  // Drops the reference from show_dialog, which must wait until the file name has been read.
  g_object_unref(dialog);
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as an existing file. A failed
  // lookup is not `not_found` either, and leads to the question as well.
  if (extension_added && std::filesystem::symlink_status(*chosen, ec).type() !=
                             std::filesystem::file_type::not_found) {
    job->chosen = std::move(chosen);
    ask_before_replacing(std::move(job));
    return;
  }
  job->result.set_value(std::move(chosen));
}

gboolean show_dialog(gpointer data) {
  auto* job = static_cast<DialogJob*>(data);
  const FileDialogSpec& spec = job->spec;
  const bool save = job->kind == DialogKind::Save;
  const std::string title(spec.title), filter_name(spec.filter_name);
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), nullptr, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
      nullptr, nullptr);
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, filter_name.c_str());
  for (const auto extension : spec.extensions) {
    gtk_file_filter_add_pattern(filter, extension_pattern(extension).c_str());
  }
  // The one filter offered: no filter for every file.
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    if (job->chosen) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog),
                                          job->chosen->parent_path().c_str());
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), job->chosen->filename().c_str());
    } else if (!spec.default_file_name.empty()) {
      const std::string name(spec.default_file_name);
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), name.c_str());
    }
  }
  // Without an owner the window stays usable, and several dialogs may be open at once.
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), FALSE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), job);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return G_SOURCE_REMOVE;
}

// Holds no state: each call makes its own job, so calls from several threads can overlap.
class GtkFileDialogs final : public FileDialogs {
 public:
  DialogResult open_document_dialog() override {
    return run_gtk_file_dialog(DialogKind::Open, kOpenDocumentDialog);
  }
  DialogResult open_package_dialog() override {
    return run_gtk_file_dialog(DialogKind::Open, kOpenPackageDialog);
  }
  DialogResult save_backup_dialog() override {
    return run_gtk_file_dialog(DialogKind::Save, kSaveBackupDialog);
  }
  DialogResult open_backup_dialog() override {
    return run_gtk_file_dialog(DialogKind::Open, kOpenBackupDialog);
  }
};

}  // namespace

// Matches either case of each ASCII letter: "7z" gives "*.7[zZ]". The extension is passed without
// its dot.
std::string extension_pattern(std::string_view extension) {
  std::string pattern = "*.";
  for (const char c : extension) {
    const bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z';
    if (lower || upper) {
      pattern += '[';
      pattern += lower ? c : static_cast<char>(c - 'A' + 'a');
      pattern += lower ? static_cast<char>(c - 'a' + 'A') : c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

std::filesystem::path with_default_extension(std::filesystem::path path,
                                             std::string_view extension) {
  // Any extension counts, not just the expected one: "report.v2" is left alone, while ".hidden"
  // has none by the library's rule and gets one.
  if (path.has_extension() || extension.empty()) return path;
  path += "." + std::string(extension);
  return path;
}

DialogResult run_gtk_file_dialog(DialogKind kind, const FileDialogSpec& spec) {
  // On the main thread, waiting for the result would block the very loop that has to show the
  // dialog, so the call fails at once.
  if (g_main_context_is_owner(g_main_context_default())) {
    return err(std::string(kDialogUnavailable));
  }
  auto* job = new DialogJob{kind, spec, {}, std::nullopt};
  // The future is taken before the job is handed over, because the main thread may finish and
  // delete the job at any time afterwards.
  auto result = job->result.get_future();
  // Needs the main loop to be running: if no thread owned the default context, GLib would call
  // show_dialog on this thread.
  g_main_context_invoke(nullptr, &show_dialog, job);
  return result.get();
}

// run_application calls this before the window exists, so the page's first command already finds
// these dialogs.
void install_gtk_file_dialogs() { set_file_dialogs(std::make_shared<GtkFileDialogs>()); }

}  // namespace vantrope::desktop
