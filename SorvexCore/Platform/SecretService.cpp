/*
 * Stores, finds, changes and deletes secrets in the desktop's Secret Service through libsecret,
 * keyed by a service and account pair. The public operations share one path: the texts are
 * checked, a short probe asks the session bus whether the service exists or can be started, and
 * then the real work runs on a connected service. Probe and work each have a deadline, enforced by
 * a watchdog thread that cancels the blocking call. Errors from GLib, D-Bus and libsecret are
 * folded into one set of status codes, for which a readable message can be fetched. Calls block
 * the calling thread, and unlocking may involve the user.
 */
#include "SorvexCore/Platform/SecretService.h"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace sorvex::secret_service {

namespace {

constexpr const char* kSecretsBusName = "org.freedesktop.secrets";
// Asking the bus whether a Secret Service is there must never hold a caller up for long.
constexpr auto kProbeDeadline = std::chrono::seconds(3);
// The probe makes up to two bus calls, so 2 x 1500 ms just fills the 3 second deadline; time spent
// connecting counts against that deadline as well.
constexpr int kProbeCallTimeoutMs = 1500;
// A real operation may wait for the user to unlock the keyring, but not forever.
constexpr auto kOperationDeadline = std::chrono::seconds(60);

// Stored items are found again by this schema's name as well as by their attributes, so changing
// the name or an attribute key would leave existing items unfound. The entry with a null name ends
// the attribute list. The value is static because libsecret is handed a pointer to it.
const SecretSchema* schema() {
  static const SecretSchema value = {
      "com.sorvex.Keychain",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &value;
}

// Runs `work` with a cancellable that is cancelled once `deadline` passes.
template <class Work>
auto withDeadline(std::chrono::milliseconds deadline, Work work) {
  // Shared by the watchdog and `work`, so it may be released only after the watchdog has been
  // joined.
  GCancellable* cancellable = g_cancellable_new();
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    // The predicate makes an early finish count even if `done` was set before this wait began, in
    // which case no notification would arrive. Cancelling does not end `work` by force: it makes
    // the blocking GLib call return with an error, which `work` then handles in its usual way.
    if (!finished.wait_for(lock, deadline, [&] { return done; })) g_cancellable_cancel(cancellable);
  });
  auto result = work(cancellable);
  {
    // Setting the flag under the mutex keeps the change from slipping in between the watchdog's
    // test of `done` and its going to sleep, which would lose the wakeup and make the join below
    // last until the deadline.
    std::lock_guard lock(mutex);
    done = true;
  }
  finished.notify_one();
  watchdog.join();
  g_object_unref(cancellable);
  return result;
}

// The session bus as GIO finds it, without ever starting one (no autolaunch).
std::optional<std::string> sessionBusAddress() {
  // An empty variable counts as unset. The fallback needs an absolute runtime folder with a real
  // socket in it: "/run/user/1000" gives "unix:path=/run/user/1000/bus" if that socket exists, and
  // no address otherwise.
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return std::string(address);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime != '/') return std::nullopt;
  std::string socket = std::string(runtime) + "/bus";
  struct stat info {};
  if (::stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
  // Some characters have a meaning of their own in a D-Bus address, such as the comma between
  // keys, so the path is escaped before it becomes a value.
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

// Puts one question to the bus daemon itself and reduces the answer to yes or no; an error, a
// timeout or a cancellation is a no. GLib checks the reply against `replyType`, so `inspect` can
// unpack it with a fixed format. A floating `parameters` variant is consumed by the call, so
// callers do not free it.
bool callReturnsTrue(GDBusConnection* bus, const char* method, GVariant* parameters, const GVariantType* replyType,
                     GCancellable* cancellable, bool (*inspect)(GVariant*)) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, parameters, replyType,
                                                G_DBUS_CALL_FLAGS_NONE, kProbeCallTimeoutMs, cancellable, &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  bool answer = inspect(reply);
  g_variant_unref(reply);
  return answer;
}

// True when a Secret Service runs on the session bus or the bus can start one.
bool secretServiceReachable() {
  auto address = sessionBusAddress();
  if (!address) return false;
  return withDeadline(kProbeDeadline, [&](GCancellable* cancellable) {
    GError* error = nullptr;
    // Opens a private connection instead of taking GIO's shared one, which is why it can be closed
    // below without disturbing other users of the bus. The message bus flag makes GLib send the
    // Hello call that a bus daemon expects first.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable, &error);
    if (bus == nullptr) {
      g_clear_error(&error);
      return false;
    }
    // A running service settles the matter with the first call. The list of activatable names is
    // fetched only if the name has no owner or that call failed, since a service not yet running
    // can still be started on demand.
    bool reachable =
        callReturnsTrue(bus, "NameHasOwner", g_variant_new("(s)", kSecretsBusName), G_VARIANT_TYPE("(b)"),
                        cancellable, [](GVariant* reply) {
                          gboolean owned = FALSE;
                          g_variant_get(reply, "(b)", &owned);
                          return owned == TRUE;
                        }) ||
        callReturnsTrue(bus, "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), cancellable,
                        [](GVariant* reply) {
                          GVariantIter* names = nullptr;
                          const gchar* name = nullptr;
                          bool found = false;
                          g_variant_get(reply, "(as)", &names);
                          // With "&s" the name points into the reply and is not freed here; the
                          // iterator is a separate allocation and is.
                          while (!found && g_variant_iter_next(names, "&s", &name)) {
                            found = g_strcmp0(name, kSecretsBusName) == 0;
                          }
                          g_variant_iter_free(names);
                          return found;
                        });
    // Takes no cancellable, so the connection is closed properly even when the deadline has
    // already cancelled the calls above.
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return reachable;
  });
}

// Only reads the error, which the caller still has to free. Codes must be compared within their
// domain, because the same number means different things in different domains. A missing error
// gives internalError, so a failed call that set none is not taken for a success.
Status statusOf(GError* error) {
  if (error == nullptr) return internalError;
  if (error->domain == SECRET_ERROR) {
    switch (error->code) {
      case SECRET_ERROR_IS_LOCKED: return interactionNotAllowed;
      case SECRET_ERROR_NO_SUCH_OBJECT: return itemNotFound;
      case SECRET_ERROR_ALREADY_EXISTS: return duplicateItem;
      default: return internalError;
    }
  }
  if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED) return notAvailable;  // deadline
  if (error->domain == G_DBUS_ERROR) {
    // A service that is absent, silent or unable to start counts as not available, whereas a
    // refused one is reported like a locked keyring.
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FAILED: return notAvailable;
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED: return interactionNotAllowed;
      default: return internalError;
    }
  }
  if (error->domain == G_IO_ERROR) return notAvailable;  // the bus connection itself failed
  return internalError;
}

// The table owns its keys and values and frees them with itself, hence the copies, the literal
// keys included. The views need not end in NUL, so their sizes are passed along.
GHashTable* attributesFor(std::string_view service, std::string_view account) {
  GHashTable* attributes = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(attributes, g_strdup("service"), g_strndup(service.data(), service.size()));
  g_hash_table_insert(attributes, g_strdup("account"), g_strndup(account.data(), account.size()));
  return attributes;
}

// Connects to the Secret Service and runs `work` with it, inside the operation deadline.
template <class Work>
Status withService(std::string_view service, std::string_view account, Work work) {
  // Texts with NUL bytes cannot be attributes; refuse them rather than match a shorter text.
  if (service.find('\0') != std::string_view::npos || account.find('\0') != std::string_view::npos) {
    return invalidParameter;
  }
  // The probe keeps its own, shorter deadline, so a missing service is reported within seconds
  // instead of using up the time meant for the user to unlock the keyring.
  if (!secretServiceReachable()) return notAvailable;
  return withDeadline(kOperationDeadline, [&](GCancellable* cancellable) {
    GError* error = nullptr;
    SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &error);
    if (secrets == nullptr) {
      Status status = statusOf(error);
      g_clear_error(&error);
      // No operation has begun at this point, so an error without a clearer meaning says that the
      // service could not be reached. More specific codes, such as the one for a refused access,
      // pass through.
      return status == internalError ? notAvailable : status;
    }
    GHashTable* attributes = attributesFor(service, account);
    // `work` borrows the service and the attributes, and both are released here whatever status it
    // returns.
    Status status = work(secrets, attributes, cancellable);
    g_hash_table_unref(attributes);
    g_object_unref(secrets);
    return status;
  });
}

// The items that carry both attributes, unlocked (which may ask the user).
Status findItems(SecretService* secrets, GHashTable* attributes, GCancellable* cancellable, GList** items) {
  // On success the caller owns the list and a reference to each item in it. SECRET_SEARCH_ALL asks
  // for all the matches, where libsecret would otherwise return a single one. An empty result is
  // no error to libsecret and is turned into itemNotFound here.
  GError* error = nullptr;
  *items = secret_service_search_sync(secrets, schema(), attributes,
                                      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
                                      cancellable, &error);
  if (error != nullptr) {
    Status status = statusOf(error);
    g_clear_error(&error);
    return status;
  }
  return *items == nullptr ? itemNotFound : success;
}

}  // namespace

std::optional<std::string> statusMessage(Status status) {
  switch (status) {
    case success: return "No error.";
    case itemNotFound: return "The specified item could not be found in the keychain.";
    case duplicateItem: return "The specified item already exists in the keychain.";
    case notAvailable: return "The keychain is not available: no Secret Service answered on the session bus.";
    case interactionNotAllowed: return "The keychain is locked and could not be unlocked.";
    case userCanceled: return "The user canceled the operation.";
    case invalidParameter: return "One or more parameters passed to a function were not valid.";
    case internalError: return "The Secret Service reported an internal error.";
    // Codes that are not listed get no text, leaving the caller to choose its own wording.
    default: return std::nullopt;
  }
}

Status lookup(std::string_view service, std::string_view account, std::optional<std::string>* data) {
  return withService(service, account, [&](SecretService* secrets, GHashTable* attributes, GCancellable* cancellable) {
    GError* error = nullptr;
    SecretValue* value = secret_service_lookup_sync(secrets, schema(), attributes, cancellable, &error);
    // A null value alone is ambiguous: with an error the lookup failed, without one nothing
    // matched. The error is therefore tested first.
    if (error != nullptr) {
      Status status = statusOf(error);
      g_clear_error(&error);
      return status;
    }
    if (value == nullptr) return itemNotFound;
    // Passing null for `data` turns the lookup into a test of whether the item exists. The length
    // is taken along so that NUL bytes inside the secret survive, and the bytes are copied because
    // they belong to `value`, released below.
    if (data != nullptr) {
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      *data = std::string(bytes, length);
    }
    secret_value_unref(value);
    return success;
  });
}

// Searches first because libsecret's store replaces an item with the same attributes, while this
// operation has to report a duplicate and leave the old secret as it was.
Status add(std::string_view service, std::string_view account, std::string_view data, std::string_view label) {
  return withService(service, account, [&](SecretService* secrets, GHashTable* attributes, GCancellable* cancellable) {
    GList* existing = nullptr;
    Status found = findItems(secrets, attributes, cancellable, &existing);
    g_list_free_full(existing, g_object_unref);
    if (found == success) return duplicateItem;
    // Only itemNotFound clears the way for storing. After another failure, such as a locked
    // keyring, it is unknown whether the item exists, so that status is returned.
    if (found != itemNotFound) return found;
    SecretValue* value = secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain");
    // libsecret expects a terminated label, which a string_view does not promise.
    std::string labelText(label);
    GError* error = nullptr;
    gboolean stored = secret_service_store_sync(secrets, schema(), attributes, SECRET_COLLECTION_DEFAULT,
                                                labelText.c_str(), value, cancellable, &error);
    secret_value_unref(value);
    if (!stored) {
      Status status = statusOf(error);
      g_clear_error(&error);
      return status;
    }
    return success;
  });
}

// Changes the secret inside the items found, so their labels and attributes stay, and creates
// nothing: without a match the result is itemNotFound.
Status update(std::string_view service, std::string_view account, std::string_view data) {
  return withService(service, account, [&](SecretService* secrets, GHashTable* attributes, GCancellable* cancellable) {
    GList* items = nullptr;
    Status found = findItems(secrets, attributes, cancellable, &items);
    if (found != success) return found;
    SecretValue* value = secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain");
    Status status = success;
    // More than one item can match, and all are given the new secret. The first failure ends the
    // loop and becomes the result; items handled before it keep the new value.
    for (GList* item = items; item != nullptr && status == success; item = item->next) {
      GError* error = nullptr;
      if (!secret_item_set_secret_sync(SECRET_ITEM(item->data), value, cancellable, &error)) {
        status = statusOf(error);
        g_clear_error(&error);
      }
    }
    secret_value_unref(value);
    g_list_free_full(items, g_object_unref);
    return status;
  });
}

Status remove(std::string_view service, std::string_view account) {
  return withService(service, account, [&](SecretService* secrets, GHashTable* attributes, GCancellable* cancellable) {
    GError* error = nullptr;
    gboolean removed = secret_service_clear_sync(secrets, schema(), attributes, cancellable, &error);
    if (error != nullptr) {
      Status status = statusOf(error);
      g_clear_error(&error);
      return status;
    }
    // With no error set, a false result means that nothing matched.
    return removed ? success : itemNotFound;
  });
}

}  // namespace sorvex::secret_service
