#include "platform/keychain/keychain.h"

#include <fmt/format.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

// A SecretService whose prompts always fail. libsecret shows a prompt (an
// unlock dialog) whenever the service asks for one; a server has no one to
// answer it and a desktop must not pop one up unasked, so the operation
// fails instead.
static constexpr char kPromptRefused[] = "the keyring asked for a password prompt, and none is shown";

extern "C" {
typedef struct {
  SecretService parent;
} VeltraniQuietService;
typedef struct {
  SecretServiceClass parent_class;
} VeltraniQuietServiceClass;
static GType veltrani_quiet_service_get_type(void);
G_DEFINE_TYPE(VeltraniQuietService, veltrani_quiet_service, SECRET_TYPE_SERVICE)

static GVariant* quiet_prompt_sync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*,
                                   GError** error) {
  g_set_error_literal(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED, kPromptRefused);
  return nullptr;
}

static void quiet_prompt_async(SecretService* self, SecretPrompt*, const GVariantType*, GCancellable*,
                               GAsyncReadyCallback callback, gpointer user_data) {
  g_task_report_new_error(self, callback, user_data, reinterpret_cast<gpointer>(quiet_prompt_async),
                          SECRET_ERROR, SECRET_ERROR_IS_LOCKED, "%s", kPromptRefused);
}

static GVariant* quiet_prompt_finish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

static void veltrani_quiet_service_init(VeltraniQuietService*) {}

static void veltrani_quiet_service_class_init(VeltraniQuietServiceClass* klass) {
  klass->parent_class.prompt_sync = quiet_prompt_sync;
  klass->parent_class.prompt_async = quiet_prompt_async;
  klass->parent_class.prompt_finish = quiet_prompt_finish;
}
}

namespace veltrani::platform::keychain {
namespace {

// Items are generic password items: found by service and account alone,
// whatever schema name another client wrote them with.
const SecretSchema kSchema = {
    "org.freedesktop.Secret.Generic",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

template <auto Free>
struct Release {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
void free_item_list(GList* items) { g_list_free_full(items, g_object_unref); }

using OwnedService = std::unique_ptr<SecretService, Release<g_object_unref>>;
using OwnedCollection = std::unique_ptr<SecretCollection, Release<g_object_unref>>;
using OwnedItem = std::unique_ptr<SecretItem, Release<g_object_unref>>;
using OwnedResult = std::unique_ptr<GAsyncResult, Release<g_object_unref>>;
using OwnedValue = std::unique_ptr<SecretValue, Release<secret_value_unref>>;
using OwnedTable = std::unique_ptr<GHashTable, Release<g_hash_table_unref>>;
using OwnedItems = std::unique_ptr<GList, Release<free_item_list>>;

// The GError out-parameter of one call.
class ErrorSlot {
 public:
  ErrorSlot() = default;
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  ~ErrorSlot() {
    if (error_ != nullptr) g_error_free(error_);
  }
  GError** out() { return &error_; }
  GError* get() const { return error_; }
  explicit operator bool() const { return error_ != nullptr; }

 private:
  GError* error_ = nullptr;
};

Error make_error(ErrorKind kind, std::string message = {}, std::string attribute = {}) {
  Error e;
  e.kind = kind;
  e.message = std::move(message);
  e.attribute = std::move(attribute);
  return e;
}

// One operation's private main context: async calls made while it lives
// complete on it, and a timer cancels whatever is still pending at the
// deadline. The sync libsecret calls cannot be bounded this way, so every
// call here is the async form run to completion.
class Operation {
 public:
  explicit Operation(std::chrono::milliseconds timeout)
      : timeout_(timeout), context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
    g_main_context_push_thread_default(context_);
    timer_ = g_timeout_source_new(static_cast<guint>(timeout.count()));
    g_source_set_callback(timer_, &Operation::on_deadline, this, nullptr);
    g_source_attach(timer_, context_);
  }
  ~Operation() {
    g_source_destroy(timer_);
    g_source_unref(timer_);
    // Let finished calls release what they still hold on this context.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
    g_object_unref(cancellable_);
  }
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  // Starts an async call with `start(cancellable, callback, data)` and runs
  // the context until it completes (cancellation completes it too).
  template <typename Start>
  OwnedResult run(Start&& start) {
    GAsyncResult* result = nullptr;
    start(cancellable_, &Operation::on_ready, &result);
    while (result == nullptr) g_main_context_iteration(context_, TRUE);
    return OwnedResult(result);
  }

  Error failure(GError* error) const;

 private:
  static gboolean on_deadline(gpointer self) {
    auto* op = static_cast<Operation*>(self);
    op->expired_ = true;
    g_cancellable_cancel(op->cancellable_);
    return G_SOURCE_REMOVE;
  }
  static void on_ready(GObject*, GAsyncResult* result, gpointer slot) {
    *static_cast<GAsyncResult**>(slot) = G_ASYNC_RESULT(g_object_ref(result));
  }

  std::chrono::milliseconds timeout_;
  GMainContext* context_;
  GCancellable* cancellable_;
  GSource* timer_ = nullptr;
  bool expired_ = false;
};

Error platform_failure(std::string message) { return make_error(ErrorKind::PlatformFailure, std::move(message)); }

Error Operation::failure(GError* error) const {
  if (error == nullptr) return platform_failure("the Secret Service failed without saying why");
  if (expired_ && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    return platform_failure(fmt::format("the Secret Service did not answer within {} ms", timeout_.count()));
  }
  std::string text = error->message ? error->message : "";
  if (error->domain == SECRET_ERROR) {
    switch (error->code) {
      case SECRET_ERROR_IS_LOCKED:
        return make_error(ErrorKind::NoStorageAccess, text);
      case SECRET_ERROR_NO_SUCH_OBJECT:
        return make_error(ErrorKind::NoEntry, text);
      default:
        break;
    }
  }
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED:
        return make_error(ErrorKind::NoStorageAccess, text);
      case G_DBUS_ERROR_UNKNOWN_OBJECT:
        return make_error(ErrorKind::NoEntry, text);
      default:
        break;
    }
  }
  return platform_failure(text);
}

// The process's connection to the service. libsecret's own shared service
// would show prompts, and the bus connection under it would end the
// process when the bus goes away; this one does neither.
class ServiceCache {
 public:
  std::expected<OwnedService, Error> acquire(Operation& op) {
    {
      std::lock_guard lock(mutex_);
      if (service_ != nullptr && !closed(service_)) return OwnedService(SECRET_SERVICE(g_object_ref(service_)));
    }
    OwnedResult result = op.run([](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
      secret_service_open(veltrani_quiet_service_get_type(), nullptr, SECRET_SERVICE_NONE, c, cb, data);
    });
    ErrorSlot error;
    SecretService* opened = secret_service_open_finish(result.get(), error.out());
    if (opened == nullptr) return std::unexpected(op.failure(error.get()));
    g_dbus_connection_set_exit_on_close(g_dbus_proxy_get_connection(G_DBUS_PROXY(opened)), FALSE);
    std::lock_guard lock(mutex_);
    if (service_ != nullptr) g_object_unref(service_);
    service_ = SECRET_SERVICE(g_object_ref(opened));
    return OwnedService(opened);
  }

 private:
  static bool closed(SecretService* service) {
    return g_dbus_connection_is_closed(g_dbus_proxy_get_connection(G_DBUS_PROXY(service)));
  }

  std::mutex mutex_;
  SecretService* service_ = nullptr;  // kept for the life of the process
};

ServiceCache& service_cache() {
  static auto* cache = new ServiceCache();  // never destroyed: outlives every caller
  return *cache;
}

// D-Bus strings must be UTF-8 without NUL; glib aborts on anything else, so
// the attributes are checked before they get near the bus.
std::expected<void, Error> check_attribute(std::string_view name, std::string_view value) {
  if (value.find('\0') != std::string_view::npos) {
    return std::unexpected(make_error(ErrorKind::InvalidAttribute, "it holds a NUL byte", std::string(name)));
  }
  if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr)) {
    return std::unexpected(make_error(ErrorKind::InvalidAttribute, "it is not UTF-8", std::string(name)));
  }
  return {};
}

OwnedTable attributes_for(const std::string& service, const std::string& account) {
  OwnedTable table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(table.get(), g_strdup("service"), g_strdup(service.c_str()));
  g_hash_table_insert(table.get(), g_strdup("account"), g_strdup(account.c_str()));
  return table;
}

// What every operation starts with: a bus, valid attributes, the service
// and the items that match.
struct Prepared {
  std::string service_name;
  std::string account;
  OwnedService service;
  OwnedItems items;
  std::size_t count = 0;
};

std::expected<Prepared, Error> prepare(Operation& op, std::string_view service, std::string_view account,
                                       SecretSearchFlags flags) {
  if (!session_bus_configured()) {
    return std::unexpected(platform_failure("no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)"));
  }
  if (auto ok = check_attribute("service", service); !ok) return std::unexpected(ok.error());
  if (auto ok = check_attribute("account", account); !ok) return std::unexpected(ok.error());
  Prepared p;
  p.service_name.assign(service);
  p.account.assign(account);
  auto acquired = service_cache().acquire(op);
  if (!acquired) return std::unexpected(acquired.error());
  p.service = std::move(*acquired);

  OwnedTable attributes = attributes_for(p.service_name, p.account);
  SecretService* svc = p.service.get();
  OwnedResult result = op.run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
    secret_service_search(svc, &kSchema, attributes.get(), static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_ALL),
                          c, cb, data);
  });
  ErrorSlot error;
  p.items = OwnedItems(secret_service_search_finish(svc, result.get(), error.out()));
  if (error) return std::unexpected(op.failure(error.get()));
  p.count = g_list_length(p.items.get());
  return p;
}

Error locked_error() {
  return make_error(ErrorKind::NoStorageAccess, "the keyring that holds the item is locked");
}

Error ambiguous(std::size_t count) {
  Error e = make_error(ErrorKind::Ambiguous);
  e.count = count;
  return e;
}

}  // namespace

bool session_bus_configured() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0') {
    return true;
  }
  // The systemd user bus, which glib finds without the variable.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat st {};
  std::string socket = std::string(runtime) + "/bus";
  return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

Client::Client(Options options) : options_(options) {}

std::expected<std::optional<std::string>, Error> Client::get(std::string_view service,
                                                             std::string_view account) const {
  Operation op(options_.timeout);
  auto found = prepare(op, service, account, SECRET_SEARCH_LOAD_SECRETS);
  if (!found) return std::unexpected(found.error());
  if (found->count == 0) return std::optional<std::string>();
  if (found->count > 1) return std::unexpected(ambiguous(found->count));
  auto* item = SECRET_ITEM(found->items.get()->data);
  if (secret_item_get_locked(item)) return std::unexpected(locked_error());
  OwnedValue value(secret_item_get_secret(item));
  if (!value) return std::unexpected(platform_failure("the Secret Service returned no secret for the item"));
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  if (!g_utf8_validate(bytes, static_cast<gssize>(length), nullptr)) {
    return std::unexpected(make_error(ErrorKind::NotUtf8));
  }
  return std::optional<std::string>(std::string(bytes, length));
}

std::expected<void, Error> Client::set(std::string_view service, std::string_view account,
                                       std::string_view value) const {
  Operation op(options_.timeout);
  auto found = prepare(op, service, account, SECRET_SEARCH_NONE);
  if (!found) return std::unexpected(found.error());
  if (found->count > 1) return std::unexpected(ambiguous(found->count));
  OwnedValue secret(secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
  ErrorSlot error;

  if (found->count == 1) {
    auto* item = SECRET_ITEM(found->items.get()->data);
    if (secret_item_get_locked(item)) return std::unexpected(locked_error());
    OwnedResult result = op.run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
      secret_item_set_secret(item, secret.get(), c, cb, data);
    });
    if (!secret_item_set_secret_finish(item, result.get(), error.out())) return std::unexpected(op.failure(error.get()));
    return {};
  }

  SecretService* svc = found->service.get();
  OwnedResult alias = op.run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
    secret_collection_for_alias(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c, cb, data);
  });
  OwnedCollection collection(secret_collection_for_alias_finish(alias.get(), error.out()));
  if (error) return std::unexpected(op.failure(error.get()));
  if (!collection) return std::unexpected(make_error(ErrorKind::NoStorageAccess, "there is no default keyring"));
  if (secret_collection_get_locked(collection.get())) {
    return std::unexpected(make_error(ErrorKind::NoStorageAccess, "the default keyring is locked"));
  }
  OwnedTable attributes = attributes_for(found->service_name, found->account);
  std::string label = fmt::format("{} ({})", found->account, found->service_name);
  OwnedResult created = op.run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
    secret_item_create(collection.get(), &kSchema, attributes.get(), label.c_str(), secret.get(),
                       SECRET_ITEM_CREATE_REPLACE, c, cb, data);
  });
  OwnedItem item(secret_item_create_finish(created.get(), error.out()));
  if (!item) return std::unexpected(op.failure(error.get()));
  return {};
}

std::expected<void, Error> Client::remove(std::string_view service, std::string_view account) const {
  Operation op(options_.timeout);
  auto found = prepare(op, service, account, SECRET_SEARCH_NONE);
  if (!found) return std::unexpected(found.error());
  for (GList* node = found->items.get(); node != nullptr; node = node->next) {
    auto* item = SECRET_ITEM(node->data);
    if (secret_item_get_locked(item)) return std::unexpected(locked_error());
    OwnedResult result = op.run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
      secret_item_delete(item, c, cb, data);
    });
    ErrorSlot error;
    if (!secret_item_delete_finish(item, result.get(), error.out())) {
      // Gone already (another process deleted it): that is what was asked.
      Error e = op.failure(error.get());
      if (e.kind != ErrorKind::NoEntry) return std::unexpected(std::move(e));
    }
  }
  return {};
}

}  // namespace veltrani::platform::keychain
