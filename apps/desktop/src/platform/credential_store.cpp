#include "platform/credential_store.hpp"

#include <libsecret/secret.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "vantrope/support/utf8.hpp"

namespace vantrope::desktop {
namespace {

// --- GLib handles -------------------------------------------------------------------------

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Secret values live in libsecret's non-pageable memory, which it wipes when it frees them.
struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

struct HashUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using HashPtr = std::unique_ptr<GHashTable, HashUnref>;

// A list of object references, as searches answer them.
struct ObjectListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ObjectListPtr = std::unique_ptr<GList, ObjectListFree>;

// The message of a GError without the D-Bus error name that a remote error carries in front.
std::string error_message(const GError* error) {
  if (error == nullptr) return "unknown error";
  ErrorPtr copy(g_error_copy(error));
  g_dbus_error_strip_remote_error(copy.get());
  return copy->message;
}

// --- The entries' schema ------------------------------------------------------------------

const SecretSchema* entry_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.vantrope.Credential";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

HashPtr entry_attributes(const std::string& service, const std::string& user) {
  return HashPtr(secret_attributes_build(entry_schema(), "service", service.c_str(), "user",
                                         user.c_str(), nullptr));
}

// D-Bus carries names as UTF-8 text without NUL; anything else never reaches the bus.
bool is_bus_text(std::string_view text) {
  return utf8::is_valid(text) && text.find('\0') == std::string_view::npos;
}

// --- One call's private main loop, bounded in time ----------------------------------------

// What an operation hands back. Allocated for each operation and freed by the waiter once the
// result is in, so that an operation given up on never writes into a frame that is gone.
struct Pending {
  GAsyncResult* result = nullptr;
};

void on_ready(GObject*, GAsyncResult* result, gpointer data) {
  static_cast<Pending*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
}

// Runs libsecret's asynchronous operations on a main context of this call alone, this thread's
// default while the call lasts, and cancels what still runs at the deadline. Nothing depends on
// another thread running a main loop, and calls on several threads each have their own context.
class BoundedCall {
 public:
  explicit BoundedCall(std::chrono::milliseconds limit)
      : context_(g_main_context_new()),
        cancellable_(g_cancellable_new()),
        deadline_(std::chrono::steady_clock::now() + limit) {
    g_main_context_push_thread_default(context_);
  }
  ~BoundedCall() {
    // What the released objects left to do on this context (closing the session, freeing
    // signal handlers) runs now, without waiting for anything.
    for (int i = 0; i < 100 && g_main_context_iteration(context_, FALSE); ++i) {
    }
    g_main_context_pop_thread_default(context_);
    g_object_unref(cancellable_);
    g_main_context_unref(context_);
  }
  BoundedCall(const BoundedCall&) = delete;
  BoundedCall& operator=(const BoundedCall&) = delete;

  GCancellable* cancellable() const { return cancellable_; }

  // Starts an operation with `start(callback, data)` and runs this context until it completes;
  // its result, or null when the deadline came first (the operation is then cancelled).
  template <class Start>
  ObjectPtr<GAsyncResult> await(Start&& start) {
    auto* pending = new Pending;
    start(&on_ready, pending);
    if (!run_until(*pending, deadline_)) {
      g_cancellable_cancel(cancellable_);
      // A cancelled D-Bus call completes at once; the grace lets it hand back its result. An
      // operation that does not is left with its `pending`, which it alone may still touch.
      if (!run_until(*pending, std::chrono::steady_clock::now() + std::chrono::milliseconds(200)))
        return nullptr;
      g_object_unref(pending->result);
      delete pending;
      return nullptr;
    }
    ObjectPtr<GAsyncResult> result(pending->result);
    delete pending;
    return result;
  }

 private:
  bool run_until(const Pending& pending, std::chrono::steady_clock::time_point until) {
    while (pending.result == nullptr) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      // Wakes the context at the deadline if nothing else does.
      GSource* timer = g_timeout_source_new(static_cast<guint>(left.count()) + 1);
      g_source_set_callback(
          timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(timer, context_);
      g_main_context_iteration(context_, TRUE);
      g_source_destroy(timer);
      g_source_unref(timer);
    }
    return true;
  }

  GMainContext* context_;
  GCancellable* cancellable_;
  std::chrono::steady_clock::time_point deadline_;
};

Err<std::string> timed_out() { return err(std::string(kSecretServiceTimedOutText)); }

Err<std::string> store_error(const GError* error) {
  return err(std::string(kSecretServiceErrorText) + error_message(error));
}

// A session with the Secret Service for this call alone: an instance shared across calls would
// tie its signal handling to the context of the call that made it.
Result<ObjectPtr<SecretService>> open_service(BoundedCall& call) {
  ObjectPtr<GAsyncResult> done = call.await([&](GAsyncReadyCallback ready, gpointer data) {
    secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                        call.cancellable(), ready, data);
  });
  if (!done) return timed_out();
  GError* raw = nullptr;
  ObjectPtr<SecretService> service(secret_service_open_finish(done.get(), &raw));
  ErrorPtr error(raw);
  if (!service) return err(std::string(kSecretServiceUnavailableText) + error_message(error.get()));
  return service;
}

}  // namespace

Result<std::optional<std::string>> SecretServiceStore::read(std::string_view service_name,
                                                            std::string_view user) {
  if (!is_bus_text(service_name) || !is_bus_text(user))
    return err(std::string(kCredentialNameText));
  BoundedCall call(time_limit_);
  VX_TRY_ASSIGN(service, open_service(call));
  HashPtr attributes = entry_attributes(std::string(service_name), std::string(user));

  // Without SECRET_SEARCH_UNLOCK a locked item is answered as it is, its secret not loaded.
  ObjectPtr<GAsyncResult> done = call.await([&](GAsyncReadyCallback ready, gpointer data) {
    secret_service_search(
        service.get(), entry_schema(), attributes.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
        call.cancellable(), ready, data);
  });
  if (!done) return timed_out();
  GError* raw = nullptr;
  ObjectListPtr items(secret_service_search_finish(service.get(), done.get(), &raw));
  ErrorPtr error(raw);
  if (error) return store_error(error.get());

  bool locked = false;
  for (GList* node = items.get(); node != nullptr; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    if (secret_item_get_locked(item)) {
      locked = true;
      continue;
    }
    ValuePtr value(secret_item_get_secret(item));
    if (!value) continue;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::optional<std::string>(std::string(bytes, length));
  }
  if (locked) return err(std::string(kKeyringLockedText));
  return std::optional<std::string>();
}

Result<void> SecretServiceStore::write(std::string_view service_name, std::string_view user,
                                       std::string_view secret) {
  if (!is_bus_text(service_name) || !is_bus_text(user))
    return err(std::string(kCredentialNameText));
  BoundedCall call(time_limit_);
  VX_TRY_ASSIGN(service, open_service(call));

  ObjectPtr<GAsyncResult> found = call.await([&](GAsyncReadyCallback ready, gpointer data) {
    secret_collection_for_alias(service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                call.cancellable(), ready, data);
  });
  if (!found) return timed_out();
  GError* raw = nullptr;
  ObjectPtr<SecretCollection> collection(secret_collection_for_alias_finish(found.get(), &raw));
  ErrorPtr alias_error(raw);
  if (alias_error) return store_error(alias_error.get());
  if (!collection) return err(std::string(kNoDefaultKeyringText));
  // An item made in a locked collection would have the keyring prompt the user for its password.
  if (secret_collection_get_locked(collection.get())) return err(std::string(kKeyringLockedText));

  const std::string service_text(service_name);
  const std::string user_text(user);
  HashPtr attributes = entry_attributes(service_text, user_text);
  const std::string label = service_text + ": " + user_text;
  ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));

  ObjectPtr<GAsyncResult> done = call.await([&](GAsyncReadyCallback ready, gpointer data) {
    secret_item_create(collection.get(), entry_schema(), attributes.get(), label.c_str(),
                       value.get(), SECRET_ITEM_CREATE_REPLACE, call.cancellable(), ready, data);
  });
  if (!done) return timed_out();
  raw = nullptr;
  ObjectPtr<SecretItem> item(secret_item_create_finish(done.get(), &raw));
  ErrorPtr error(raw);
  if (!item) return store_error(error.get());
  return {};
}

Result<void> SecretServiceStore::remove(std::string_view service_name, std::string_view user) {
  if (!is_bus_text(service_name) || !is_bus_text(user))
    return err(std::string(kCredentialNameText));
  BoundedCall call(time_limit_);
  VX_TRY_ASSIGN(service, open_service(call));
  HashPtr attributes = entry_attributes(std::string(service_name), std::string(user));

  ObjectPtr<GAsyncResult> done = call.await([&](GAsyncReadyCallback ready, gpointer data) {
    secret_service_clear(service.get(), entry_schema(), attributes.get(), call.cancellable(), ready,
                         data);
  });
  if (!done) return timed_out();
  GError* raw = nullptr;
  // False without an error means there was nothing to remove.
  (void)secret_service_clear_finish(service.get(), done.get(), &raw);
  ErrorPtr error(raw);
  if (error) return store_error(error.get());
  return {};
}

std::optional<std::string> CredentialAccess::read_credential(std::string_view user) const {
  Result<std::optional<std::string>> current = store_->read(kCredentialService, user);
  if (current.ok() && current->has_value()) return std::move(*current).value();
  Result<std::optional<std::string>> legacy = store_->read(kLegacyCredentialService, user);
  if (!legacy.ok() || !legacy->has_value()) return std::nullopt;
  std::optional<std::string> secret = std::move(legacy).value();
  // Copied over only when the current service answered that it has no such entry: one that it
  // could not read may hold a newer secret, which the legacy one must not replace. A failed copy
  // changes nothing here.
  if (current.ok()) (void)store_->write(kCredentialService, user, *secret);
  return secret;
}

Result<void> CredentialAccess::write_credential(std::string_view user,
                                                std::string_view secret) const {
  return store_->write(kCredentialService, user, secret);
}

Result<void> CredentialAccess::remove_credential(std::string_view user) const {
  return store_->remove(kCredentialService, user);
}

CredentialAccess credential_access() {
  static const std::shared_ptr<CredentialStore> store = std::make_shared<SecretServiceStore>();
  return CredentialAccess(store);
}

}  // namespace vantrope::desktop
