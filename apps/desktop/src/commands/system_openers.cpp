#include "commands/system_openers.hpp"

#include <gio/gio.h>

#include <chrono>
#include <mutex>
#include <string>

#include "vantrope/support/child_process.hpp"

namespace vantrope::desktop {
namespace {

struct GObjectFree {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct GVariantFree {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct GFree {
  void operator()(gchar* text) const { g_free(text); }
};

// A file manager that does not answer within this long is passed over for xdg-open.
constexpr gint kFileManagerTimeoutMs = 3000;

// xdg-open hands the address to the desktop's handler and ends; its status says whether a
// handler was found. Where it runs the handler itself (no known desktop), it is still running
// after this long, and that handler has started.
constexpr std::chrono::seconds kOpenerExitWithin{5};

// Why xdg-open could not open it, from its documented exit statuses.
std::string opener_failure(const Detached& opener) {
  if (opener.signal)
    return std::string(kUriOpener) + " ended by signal " + std::to_string(*opener.signal);
  switch (*opener.exit_code) {
    case 3:
      return "no application is set up to open it (" + std::string(kUriOpener) + " exit status 3)";
    case 4:
      return "the application failed to open it (" + std::string(kUriOpener) + " exit status 4)";
    default:
      return std::string(kUriOpener) + " exit status " + std::to_string(*opener.exit_code);
  }
}

// Asks the session's file manager to show `item` selected; false when there is no session bus,
// no file manager on it, or it refused.
bool file_manager_shows(const std::filesystem::path& item) {
  GError* raw_error = nullptr;
  std::unique_ptr<GDBusConnection, GObjectFree> bus(
      g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
  std::unique_ptr<GError, GErrorFree> error(raw_error);
  if (!bus) return false;
  std::unique_ptr<gchar, GFree> uri(g_filename_to_uri(item.c_str(), nullptr, nullptr));
  if (!uri) return false;
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri.get());
  raw_error = nullptr;
  std::unique_ptr<GVariant, GVariantFree> reply(g_dbus_connection_call_sync(
      bus.get(), std::string(kFileManagerBus).c_str(), std::string(kFileManagerPath).c_str(),
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kFileManagerTimeoutMs, nullptr, &raw_error));
  error.reset(raw_error);
  return reply != nullptr;
}

class DesktopOpeners final : public SystemOpeners {
 public:
  Result<void> open_address(const std::string& address) override {
    return start({std::string(kUriOpener), address});
  }

  Result<void> show_item(const std::filesystem::path& item) override {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(item, ec);
    if (ec) absolute = item;
    if (file_manager_shows(absolute)) return {};
    auto folder = absolute.parent_path();
    if (folder.empty()) folder = ".";
    return start({std::string(kUriOpener), folder.string()});
  }

 private:
  static Result<void> start(const std::vector<std::string>& argv) {
    DetachedOptions options;
    options.exit_within = kOpenerExitWithin;
    VX_TRY_ASSIGN(opener, vantrope::start_detached(argv, options));
    if (opener.ended() && opener.exit_code != 0) return err(opener_failure(opener));
    return {};
  }
};

std::mutex openers_mutex;
std::shared_ptr<SystemOpeners>& installed_openers() {
  static std::shared_ptr<SystemOpeners> openers = desktop_openers();
  return openers;
}

}  // namespace

std::shared_ptr<SystemOpeners> desktop_openers() { return std::make_shared<DesktopOpeners>(); }

void set_system_openers(std::shared_ptr<SystemOpeners> openers) {
  const std::lock_guard lock(openers_mutex);
  installed_openers() = std::move(openers);
}

std::shared_ptr<SystemOpeners> system_openers() {
  const std::lock_guard lock(openers_mutex);
  return installed_openers();
}

}  // namespace vantrope::desktop
