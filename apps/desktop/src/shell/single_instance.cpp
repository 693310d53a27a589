#include "shell/single_instance.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>

#include "vantrope/seal-core/crypto.hpp"

namespace vantrope::desktop {
namespace fs = std::filesystem;

namespace {

constexpr const char* kObjectPath = "/kr/mirabex/vantrope/Instance";
constexpr const char* kInterface = "kr.mirabex.vantrope.Instance";
constexpr const char* kIntrospection =
    "<node><interface name='kr.mirabex.vantrope.Instance'>"
    "<method name='Open'><arg type='aay' name='packages' direction='in'/>"
    "<arg type='b' name='taken' direction='out'/></method>"
    "</interface></node>";
// RequestName's answers.
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;
// The pause between two looks at who owns the name.
constexpr std::chrono::milliseconds kOwnerPause{50};
// What the bus itself is given to answer RequestName and ReleaseName.
constexpr int kBusCallMs = 5000;

struct Instance {
  GDBusConnection* bus = nullptr;
  std::string name;
  HandedOver handed;
  bool owner = false;
};

Instance& instance() {
  static Instance* const kept = new Instance;
  return *kept;
}

GVariant* bus_call(GDBusConnection* bus, const char* method, GVariant* parameters,
                   const char* answer_type, GError** error);

// Whether `sender` still waits in the name's queue. A start that gave up on this program (one
// that was stopped, say) has left it before it told its user: what it asked is not acted on
// when this program comes to it. When the bus will not say, the start is taken to wait.
bool still_waiting(GDBusConnection* bus, const std::string& name, const gchar* sender) {
  if (sender == nullptr) return false;
  GVariant* answer =
      bus_call(bus, "ListQueuedOwners", g_variant_new("(s)", name.c_str()), "(as)", nullptr);
  if (answer == nullptr) return true;
  GVariantIter* owners = nullptr;
  g_variant_get(answer, "(as)", &owners);
  bool found = false;
  const gchar* owner = nullptr;
  while (!found && g_variant_iter_loop(owners, "&s", &owner)) found = g_strcmp0(owner, sender) == 0;
  g_variant_iter_free(owners);
  g_variant_unref(answer);
  return found;
}

void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  std::vector<fs::path> packages;
  GVariantIter* paths = nullptr;
  g_variant_get(parameters, "(aay)", &paths);
  const gchar* path = nullptr;
  while (g_variant_iter_loop(paths, "^&ay", &path)) packages.emplace_back(path);
  g_variant_iter_free(paths);
  Instance& self = instance();
  if (!self.owner || !self.handed || !still_waiting(self.bus, self.name, sender)) {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    return;
  }
  // The answer returns the invocation; it is given once.
  auto pending = std::make_shared<GDBusMethodInvocation*>(invocation);
  self.handed(std::move(packages), [pending](bool taken) {
    if (GDBusMethodInvocation* asked = std::exchange(*pending, nullptr))
      g_dbus_method_invocation_return_value(asked, g_variant_new("(b)", taken ? TRUE : FALSE));
  });
}

const GDBusInterfaceVTable kVTable = {&on_method, nullptr, nullptr, {}};

GVariant* bus_call(GDBusConnection* bus, const char* method, GVariant* parameters,
                   const char* answer_type, GError** error) {
  return g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
      parameters, G_VARIANT_TYPE(answer_type), G_DBUS_CALL_FLAGS_NONE, kBusCallMs, nullptr, error);
}

void give_name_up(GDBusConnection* bus, const std::string& name) {
  if (GVariant* answer =
          bus_call(bus, "ReleaseName", g_variant_new("(s)", name.c_str()), "(u)", nullptr))
    g_variant_unref(answer);
}

// The unique name that owns `name`, or empty when none does (or the bus cannot say).
std::string name_owner(GDBusConnection* bus, const std::string& name) {
  GVariant* answer =
      bus_call(bus, "GetNameOwner", g_variant_new("(s)", name.c_str()), "(s)", nullptr);
  if (answer == nullptr) return {};
  const gchar* owner = nullptr;
  g_variant_get(answer, "(&s)", &owner);
  std::string text = owner != nullptr ? owner : "";
  g_variant_unref(answer);
  return text;
}

enum class Asked { kTaken, kEnding, kSilent, kGone };

Asked ask_owner(GDBusConnection* bus, const std::string& owner,
                const std::vector<fs::path>& packages, std::chrono::milliseconds within) {
  GVariantBuilder paths;
  g_variant_builder_init(&paths, G_VARIANT_TYPE("aay"));
  for (const fs::path& package : packages) g_variant_builder_add(&paths, "^ay", package.c_str());
  GError* error = nullptr;
  const int ms = static_cast<int>(std::max<std::int64_t>(within.count(), 1));
  GVariant* answer = g_dbus_connection_call_sync(
      bus, owner.c_str(), kObjectPath, kInterface, "Open", g_variant_new("(aay)", &paths),
      G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, ms, nullptr, &error);
  if (answer == nullptr) {
    // Only this call's own time-out means silence: an owner that ended meanwhile makes the
    // bus answer in its place.
    const bool silent = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    g_clear_error(&error);
    return silent ? Asked::kSilent : Asked::kGone;
  }
  gboolean taken = FALSE;
  g_variant_get(answer, "(b)", &taken);
  g_variant_unref(answer);
  return taken ? Asked::kTaken : Asked::kEnding;
}

}  // namespace

std::string instance_bus_name(std::string_view application_id, const fs::path& data_dir) {
  std::error_code ec;
  fs::path folder = fs::weakly_canonical(fs::absolute(data_dir, ec), ec);
  if (ec) folder = data_dir.lexically_normal();
  // A bus name's elements begin with a letter: "d" and hexadecimal digits.
  return std::string(application_id) + ".d" + core::sha256_hex(folder.native()).substr(0, 16);
}

InstanceClaim claim_single_instance(const std::string& bus_name,
                                    const std::vector<fs::path>& packages, HandedOver handed,
                                    std::chrono::milliseconds bound) {
  Instance& self = instance();
  self.name = bus_name;
  self.handed = std::move(handed);
  GError* error = nullptr;
  self.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (self.bus == nullptr) {
    g_clear_error(&error);
    return InstanceClaim::kRuns;
  }
  // Served before the name is asked for, so that the program answers once it owns the name.
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  const guint object = g_dbus_connection_register_object(self.bus, kObjectPath, node->interfaces[0],
                                                         &kVTable, nullptr, nullptr, nullptr);
  g_dbus_node_info_unref(node);
  // Asked for with the queue allowed: when the owner gives the name up, or dies, this start
  // owns it next without a gap in which a third start could take it.
  GVariant* requested = bus_call(self.bus, "RequestName",
                                 g_variant_new("(su)", bus_name.c_str(), 0u), "(u)", nullptr);
  if (requested == nullptr || object == 0) {
    // The bus will not say: this start runs on its own, as without a bus.
    if (requested != nullptr) g_variant_unref(requested);
    return InstanceClaim::kRuns;
  }
  guint32 code = 0;
  g_variant_get(requested, "(u)", &code);
  g_variant_unref(requested);
  if (code == kPrimaryOwner || code == kAlreadyOwner) {
    self.owner = true;
    return InstanceClaim::kRuns;
  }

  // Queued: the owner takes the packages, says that it is ending, or says nothing. Each owner
  // is asked once.
  const std::string own = g_dbus_connection_get_unique_name(self.bus);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::string asked;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string owner = name_owner(self.bus, bus_name);
    if (owner == own) {
      self.owner = true;
      return InstanceClaim::kRuns;
    }
    if (!owner.empty() && owner != asked) {
      asked = owner;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      const Asked answer = ask_owner(self.bus, owner, packages, left);
      if (answer == Asked::kTaken) {
        give_name_up(self.bus, bus_name);
        return InstanceClaim::kHandedOver;
      }
      if (answer == Asked::kSilent) break;
      // Ending, or gone meanwhile: the name passes on, to this start or to another one.
      continue;
    }
    std::this_thread::sleep_for(kOwnerPause);
  }
  // Out of the queue: this start does not run.
  give_name_up(self.bus, bus_name);
  return InstanceClaim::kNoAnswer;
}

void release_single_instance() {
  Instance& self = instance();
  if (self.bus == nullptr || !self.owner) return;
  // Starts that ask from now on are told that this program is ending.
  self.owner = false;
  self.handed = nullptr;
  give_name_up(self.bus, self.name);
}

}  // namespace vantrope::desktop
