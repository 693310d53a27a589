// The desktop's own openers on a session bus of the test's own: "show in folder" asks the file
// manager on the bus with the item's file URI; a file manager that is not there is passed over,
// and xdg-open that finds no application is a failure.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/system_openers.hpp"
#include "vantrope/support/child_process.hpp"
#include "vantrope/testing/keyring.hpp"
#include "vantrope/testing/temp_dir.hpp"

int main(int argc, char** argv) { return vantrope::testing::main_with_secret_service(argc, argv); }

namespace vantrope::desktop {
namespace {

namespace fs = std::filesystem;

constexpr const char* kInterface = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="URIs" direction="in"/>
      <arg type="s" name="StartupId" direction="in"/>
    </method>
  </interface>
</node>)";

// A file manager on the session bus that records what it is asked to show.
class RecordingFileManager {
 public:
  RecordingFileManager() {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      GError* error = nullptr;
      bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      if (!bus_) {
        g_error_free(error);
        ready();
        return;
      }
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
      static const GDBusInterfaceVTable vtable = {
          &RecordingFileManager::on_call, nullptr, nullptr, {}};
      registration_ =
          g_dbus_connection_register_object(bus_, "/org/freedesktop/FileManager1",
                                            node->interfaces[0], &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(node);
      owner_ = g_bus_own_name_on_connection(bus_, "org.freedesktop.FileManager1",
                                            G_BUS_NAME_OWNER_FLAGS_NONE,
                                            &RecordingFileManager::on_name, nullptr, this, nullptr);
      g_main_loop_run(loop_);
      g_bus_unown_name(owner_);
      g_dbus_connection_unregister_object(bus_, registration_);
      g_object_unref(bus_);
      g_main_context_pop_thread_default(context_);
    });
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, std::chrono::seconds(10), [this] { return named_; });
  }
  ~RecordingFileManager() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  std::vector<std::vector<std::string>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void ready() {
    std::lock_guard lock(mutex_);
    named_ = true;
    ready_.notify_all();
  }
  static void on_name(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<RecordingFileManager*>(self)->ready();
  }
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<RecordingFileManager*>(data);
    std::vector<std::string> call = {method};
    GVariantIter* uris = nullptr;
    const gchar* startup = nullptr;
    g_variant_get(parameters, "(as&s)", &uris, &startup);
    const gchar* uri = nullptr;
    while (g_variant_iter_next(uris, "&s", &uri)) call.emplace_back(uri);
    g_variant_iter_free(uris);
    {
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back(std::move(call));
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint registration_ = 0;
  guint owner_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  bool named_ = false;
  std::vector<std::vector<std::string>> calls_;
};

TEST(SystemOpenersTest, TheFileManagerIsAskedToShowTheItemByItsUri) {
  vantrope::testing::TempDir dir("vx-openers");
  const fs::path file = dir / "봉인 문서 #1.vxseal";
  vantrope::testing::write_bytes(file, "x");
  const RecordingFileManager manager;
  ASSERT_TRUE(desktop_openers()->show_item(file).ok());
  const auto calls = manager.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0][0], "ShowItems");
  ASSERT_EQ(calls[0].size(), 2u);
  gchar* expected = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  EXPECT_EQ(calls[0][1], expected);  // reserved characters and the Korean name escaped
  EXPECT_NE(calls[0][1].find("%23"), std::string::npos);
  g_free(expected);
}

// A desktop with nothing set up to open a mail address or a folder: the real xdg-open answers
// that it found no application, and the openers say so instead of reporting success.
TEST(SystemOpenersTest, NoApplicationToOpenWithIsAFailure) {
  ASSERT_TRUE(find_program(std::string(kUriOpener))) << "xdg-open (xdg-utils) is not installed";
  vantrope::testing::TempDir dir("vx-openers");
  fs::create_directories(dir / "empty");
  // Still one thread here; the bus's file manager of the test above has ended with it.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "BROWSER", "XDG_CURRENT_DESKTOP",
                           "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"}) {
    ::unsetenv(name);
  }
  ::setenv("XDG_DATA_DIRS", (dir / "empty").c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", (dir / "empty").c_str(), 1);

  const auto mail = desktop_openers()->open_address("mailto:?subject=a&body=b");
  ASSERT_FALSE(mail.ok());
  EXPECT_EQ(mail.error(), "no application is set up to open it (xdg-open exit status 3)");

  const fs::path file = dir / "봉인 문서.vxseal";
  vantrope::testing::write_bytes(file, "x");
  const auto shown = desktop_openers()->show_item(file);  // no file manager on this bus
  ASSERT_FALSE(shown.ok());
  EXPECT_EQ(shown.error(), "no application is set up to open it (xdg-open exit status 3)");
}

}  // namespace
}  // namespace vantrope::desktop
