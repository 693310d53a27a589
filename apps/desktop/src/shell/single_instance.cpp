#include "shell/single_instance.hpp"

#include <gtk/gtk.h>

#include <system_error>

#include "shell/setup_hook.hpp"

namespace vantrope::desktop {
namespace fs = std::filesystem;

namespace {

struct Instance {
  GtkApplication* application = nullptr;
  std::string id;
  HandedOver handed;
};

Instance& instance() {
  static Instance* const kept = new Instance;
  return *kept;
}

void on_open(GApplication*, gpointer files, gint count, gchar*, gpointer) {
  std::optional<fs::path> package;
  if (count > 0) {
    if (char* path = g_file_get_path(static_cast<GFile**>(files)[0])) {
      package = fs::path(path);
      g_free(path);
    }
  }
  if (instance().handed) instance().handed(std::move(package));
}

void on_activate(GApplication*, gpointer) {
  if (instance().handed) instance().handed(std::nullopt);
}

}  // namespace

bool claim_single_instance(std::string_view application_id, const std::vector<std::string>& args,
                           HandedOver handed) {
  Instance& self = instance();
  self.id = std::string(application_id);
  self.handed = std::move(handed);
  self.application = gtk_application_new(self.id.c_str(), G_APPLICATION_HANDLES_OPEN);
  g_signal_connect(self.application, "open", G_CALLBACK(on_open), nullptr);
  g_signal_connect(self.application, "activate", G_CALLBACK(on_activate), nullptr);
  // Without a session bus the application registers as one of its own, not unique.
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(self.application), nullptr, &error)) {
    g_clear_error(&error);
    return true;
  }
  GApplication* application = G_APPLICATION(self.application);
  if (!g_application_get_is_remote(application)) return true;

  // The running program takes the package by its absolute path: it has a folder of its own.
  const std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
  std::optional<fs::path> package = find_startup_package(rest);
  std::error_code ec;
  if (package) package = fs::absolute(*package, ec);
  if (package && !ec) {
    GFile* file = g_file_new_for_path(package->c_str());
    g_application_open(application, &file, 1, "");
    g_object_unref(file);
  } else {
    g_application_activate(application);
  }
  // The request is only queued; it must have left before the process ends.
  if (GDBusConnection* bus = g_application_get_dbus_connection(application))
    (void)g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  return false;
}

void release_single_instance() {
  Instance& self = instance();
  if (self.application == nullptr) return;
  GApplication* application = G_APPLICATION(self.application);
  GDBusConnection* bus = g_application_get_dbus_connection(application);
  if (bus == nullptr || g_application_get_is_remote(application)) return;
  self.handed = nullptr;
  GVariant* answer = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
      g_variant_new("(s)", self.id.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 1000,
      nullptr, nullptr);
  if (answer != nullptr) g_variant_unref(answer);
}

}  // namespace vantrope::desktop
