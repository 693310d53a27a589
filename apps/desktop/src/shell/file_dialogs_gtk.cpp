#include "shell/file_dialogs_gtk.hpp"

#include <gtk/gtk.h>

#include <future>
#include <memory>

namespace vantrope::desktop {
namespace {

struct DialogJob {
  DialogKind kind;
  FileDialogSpec spec;
  std::promise<std::optional<std::filesystem::path>> result;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogJob> job(static_cast<DialogJob*>(data));
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::filesystem::path(name);
      g_free(name);
      if (job->kind == DialogKind::Save && !job->spec.extensions.empty()) {
        chosen = with_default_extension(*chosen, job->spec.extensions.front());
      }
    }
  }
  job->result.set_value(std::move(chosen));
  g_object_unref(dialog);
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
    if (!spec.default_file_name.empty()) {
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
  if (path.has_extension() || extension.empty()) return path;
  path += "." + std::string(extension);
  return path;
}

DialogResult run_gtk_file_dialog(DialogKind kind, const FileDialogSpec& spec) {
  if (g_main_context_is_owner(g_main_context_default())) {
    return err(std::string(kDialogUnavailable));
  }
  auto* job = new DialogJob{kind, spec, {}};
  auto result = job->result.get_future();
  g_main_context_invoke(nullptr, &show_dialog, job);
  return result.get();
}

void install_gtk_file_dialogs() { set_file_dialogs(std::make_shared<GtkFileDialogs>()); }

}  // namespace vantrope::desktop
