/*
 * Keeps one provider's API key as an item of the desktop's Secret Service, through libsecret's
 * blocking calls. Reading, writing and removing each open the service afresh and address the item
 * by the same pair of attributes, built from the service name fixed at construction. A locked item
 * or collection is reported as an error instead of being unlocked, so no operation waits on a
 * prompt for it. Failures all become the same ApiKeyCredentialError, while a missing key is an
 * ordinary result.
 */
#include "platform/secrets/secret_service_store.h"

#include <libsecret/secret.h>

#include <memory>

namespace pellix::platform::secrets {
namespace {

using bridge::ApiKeyCredentialError;

// These names are stored with the item and searched for later: changing one leaves keys saved
// earlier unfound.
constexpr const char* kServiceAttribute = "service";
constexpr const char* kAccountAttribute = "account";

const SecretSchema* schema() {
  // Built once and kept for the life of the process, so callers may hold the pointer. The zeroed
  // remainder of the attributes array marks its end for libsecret.
  static const SecretSchema value = [] {
    SecretSchema made{};
    made.name = "app.pellix.ApiKey";
    // Without flags the schema's name is part of the match too, so renaming it also hides saved
    // keys.
    made.flags = SECRET_SCHEMA_NONE;
    made.attributes[0] = {kServiceAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    made.attributes[1] = {kAccountAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return made;
  }();
  return &value;
}

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
// Drops the list's reference to each item as well as its nodes; an item taken from the list must
// not outlive it.
struct ItemListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
struct SecretValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};

// A connection made for one exchange. The bus connection is shared by the process; it must not
// end the process when the bus goes away, which is GLib's default for a shared connection.
GObjectPtr<SecretService> open_service() {
  GError* error = nullptr;
  SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                                    SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  // The message is dropped: a null service alone tells callers of the failure.
  if (error != nullptr) g_error_free(error);
  if (service == nullptr) return nullptr;
  g_dbus_connection_set_exit_on_close(g_dbus_proxy_get_connection(G_DBUS_PROXY(service)), FALSE);
  return GObjectPtr<SecretService>(service);
}

std::unique_ptr<GHashTable, HashTableUnref> attributes_of(const std::string& service) {
  // The table holds copies of the strings, so the temporary account string may end with this
  // statement. The last nullptr closes the variable argument list.
  return std::unique_ptr<GHashTable, HashTableUnref>(
      secret_attributes_build(schema(), kServiceAttribute, service.c_str(), kAccountAttribute,
                              std::string(kAccount).c_str(), nullptr));
}

// The provider's items, locked ones included; none is unlocked (that would prompt).
std::expected<std::unique_ptr<GList, ItemListFree>, ApiKeyCredentialError> find_items(
    SecretService* service, const std::string& service_name) {
  const auto attributes = attributes_of(service_name);
  GError* error = nullptr;
  GList* items = secret_service_search_sync(
      service, schema(), attributes.get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &error);
  if (error != nullptr) {
    g_error_free(error);
    g_list_free_full(items, g_object_unref);
    return std::unexpected(ApiKeyCredentialError{});
  }
  // No match is a null list and still a success, which callers must tell apart from the error.
  return std::unique_ptr<GList, ItemListFree>(items);
}

// The collection a new item goes into, when it is there and open without a prompt.
bool default_collection_open(SecretService* service) {
  GError* error = nullptr;
  GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
  if (error != nullptr) g_error_free(error);
  // A missing default collection comes back as null and counts as not open, like a locked one.
  return collection != nullptr && !secret_collection_get_locked(collection.get());
}

// Shown to the user in keyring tools; lookups go by the attributes, not by this text.
std::string label_of(bridge::ApiKeyProvider provider, const std::string& service) {
  return "Pellix API key for " + std::string(bridge::raw_value(provider)) + " (" + service + ")";
}

}  // namespace

std::string service_name(bridge::ApiKeyProvider provider, bridge::AppEnvironment environment) {
  return bridge::scoped(environment,
                        "app.pellix.inference." + std::string(bridge::raw_value(provider)));
}

SecretServiceKeyStore::SecretServiceKeyStore(bridge::ApiKeyProvider provider,
                                             bridge::AppEnvironment environment)
    : provider_(provider), service_(service_name(provider, environment)) {}

std::expected<std::optional<std::string>, ApiKeyCredentialError> SecretServiceKeyStore::read() {
  const auto service = open_service();
  if (service == nullptr) return std::unexpected(ApiKeyCredentialError{});
  auto items = find_items(service.get(), service_);
  if (!items) return std::unexpected(items.error());
  if (*items == nullptr) return std::nullopt;
  // With several matches the first one is used.
  auto* item = static_cast<SecretItem*>((*items)->data);
  if (secret_item_get_locked(item)) return std::unexpected(ApiKeyCredentialError{});
  std::unique_ptr<SecretValue, SecretValueUnref> secret(secret_item_get_secret(item));
  if (secret == nullptr) return std::unexpected(ApiKeyCredentialError{});
  gsize length = 0;
  const gchar* bytes = secret_value_get(secret.get(), &length);
  if (bytes == nullptr && length > 0) return std::unexpected(ApiKeyCredentialError{});
  // The length is given, so a zero byte inside the secret fails this check as malformed UTF-8
  // does.
  if (length > 0 && !g_utf8_validate(bytes, static_cast<gssize>(length), nullptr)) {
    return std::unexpected(ApiKeyCredentialError{});
  }
  // An empty secret gives an empty string, distinct from the nullopt of no item.
  return std::string(bytes == nullptr ? "" : bytes, length);
}

std::expected<void, ApiKeyCredentialError> SecretServiceKeyStore::write(const std::string& key) {
  const auto service = open_service();
  // Checked before storing, since a store into a locked collection could raise a prompt.
  if (service == nullptr || !default_collection_open(service.get())) {
    return std::unexpected(ApiKeyCredentialError{});
  }
  const auto attributes = attributes_of(service_);
  std::unique_ptr<SecretValue, SecretValueUnref> value(
      secret_value_new(key.data(), static_cast<gssize>(key.size()), "text/plain"));
  GError* error = nullptr;
  // The Secret Service replaces an item with the same attributes instead of adding a second.
  const gboolean stored = secret_service_store_sync(
      service.get(), schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
      label_of(provider_, service_).c_str(), value.get(), nullptr, &error);
  if (error != nullptr) g_error_free(error);
  if (!stored) return std::unexpected(ApiKeyCredentialError{});
  return {};
}

std::expected<void, ApiKeyCredentialError> SecretServiceKeyStore::remove() {
  const auto service = open_service();
  if (service == nullptr) return std::unexpected(ApiKeyCredentialError{});
  auto items = find_items(service.get(), service_);
  if (!items) return std::unexpected(items.error());
  // Stops at the first item it cannot delete, without restoring earlier ones: of three items with
  // the second locked, the first is gone, the third remains and the caller gets an error. With no
  // items the loop is skipped and removal succeeds.
  for (GList* at = items->get(); at != nullptr; at = at->next) {
    auto* item = static_cast<SecretItem*>(at->data);
    if (secret_item_get_locked(item)) return std::unexpected(ApiKeyCredentialError{});
    GError* error = nullptr;
    const gboolean deleted = secret_item_delete_sync(item, nullptr, &error);
    if (error != nullptr) g_error_free(error);
    if (!deleted) return std::unexpected(ApiKeyCredentialError{});
  }
  return {};
}

// The same condition write() requires; it does not look at the stored items, so read() can still
// fail on a locked one.
bool SecretServiceKeyStore::available() {
  const auto service = open_service();
  return service != nullptr && default_collection_open(service.get());
}

}  // namespace pellix::platform::secrets
