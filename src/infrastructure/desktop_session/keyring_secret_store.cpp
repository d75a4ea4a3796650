// KeyringSecretStore over libsecret. Each operation opens its own handle on the Secret Service
// (a session with the daemon, so an absent daemon shows at once) and releases it before it
// returns; the item is addressed by the attributes (service, account) of our schema.
#include <libsecret/secret.h>

#include <memory>

#include "infrastructure/desktop_session/desktop_session_errors.hpp"
#include "infrastructure/desktop_session/secret_store.hpp"

namespace vellumry::infrastructure::desktop_session::secret_store {

namespace {

const SecretSchema kSessionSchema = {
    "com.vellumry.desktop.Session",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

struct GObjectDeleter {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct HashTableDeleter {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct SecretValueDeleter {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};

using ServiceHandle = std::unique_ptr<SecretService, GObjectDeleter>;
using Attributes = std::unique_ptr<GHashTable, HashTableDeleter>;

// Takes over a GError and describes it for classification.
KeyringError take_error(GError* error) {
  KeyringError out;
  if (error == nullptr) {
    out.text = "secret service request failed without a reason";
    return out;
  }
  if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_NO_SUCH_OBJECT) {
    out.kind = KeyringError::Kind::NoEntry;
  }
  out.text = error->message != nullptr ? error->message : "";
  g_error_free(error);
  return out;
}

std::expected<ServiceHandle, KeyringError> open_entry() {
  GError* error = nullptr;
  // The session bus first, on its own: without one ("Cannot autolaunch D-Bus without X11
  // $DISPLAY", a dead bus address) the keyring is not there at all, which its text does not say.
  // The connection is the process's shared one, which libsecret uses as well.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    KeyringError failure = take_error(error);
    failure.kind = KeyringError::Kind::NoBus;
    return std::unexpected(std::move(failure));
  }
  g_object_unref(bus);
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (service == nullptr) return std::unexpected(take_error(error));
  if (error != nullptr) g_error_free(error);
  return ServiceHandle(service);
}

Attributes entry_attributes(const std::string& service, const std::string& account) {
  // The table borrows the strings, which outlive every call it is used in.
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  return Attributes(table);
}

std::expected<std::string, KeyringError> read_secret(SecretService* service,
                                                     GHashTable* attributes) {
  GError* error = nullptr;
  SecretValue* raw =
      secret_service_lookup_sync(service, &kSessionSchema, attributes, nullptr, &error);
  if (raw == nullptr) {
    if (error != nullptr) return std::unexpected(take_error(error));
    return std::unexpected(KeyringError{KeyringError::Kind::NoEntry, "no entry"});
  }
  const std::unique_ptr<SecretValue, SecretValueDeleter> value(raw);
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  return std::string(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
}

}  // namespace

KeyringSecretStore KeyringSecretStore::production() {
  return KeyringSecretStore(std::string(kProductionService), std::string(kProductionAccount));
}

Result<void> KeyringSecretStore::probe() const {
  auto handle = open_entry();
  if (!handle) return std::unexpected(map_keyring_error(handle.error()));
  return {};
}

Result<std::optional<StoredSession>> KeyringSecretStore::load() {
  auto handle = open_entry();
  if (!handle) return std::unexpected(map_keyring_error(handle.error()));
  const Attributes attributes = entry_attributes(service_, account_);
  return interpret_loaded_secret(read_secret(handle->get(), attributes.get()));
}

Result<void> KeyringSecretStore::save(const StoredSession& session) {
  // The text is complete before the keyring is touched.
  const auto text = stored_session_to_json(session);
  if (!text) return std::unexpected(errors::secret_store_save_text_failed());
  auto handle = open_entry();
  if (!handle) return std::unexpected(map_keyring_error(handle.error()));
  const Attributes attributes = entry_attributes(service_, account_);
  const std::unique_ptr<SecretValue, SecretValueDeleter> value(
      secret_value_new(text->data(), static_cast<gssize>(text->size()), "text/plain"));
  GError* error = nullptr;
  const std::string label = service_ + " (" + account_ + ")";
  // Storing under the same attributes replaces the earlier item's secret.
  if (!secret_service_store_sync(handle->get(), &kSessionSchema, attributes.get(),
                                 SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr,
                                 &error)) {
    return std::unexpected(map_keyring_error(take_error(error)));
  }
  return {};
}

Result<void> KeyringSecretStore::remove() {
  auto handle = open_entry();
  if (!handle) return std::unexpected(map_keyring_error(handle.error()));
  const Attributes attributes = entry_attributes(service_, account_);
  GError* error = nullptr;
  // FALSE without an error means nothing matched: already deleted.
  if (!secret_service_clear_sync(handle->get(), &kSessionSchema, attributes.get(), nullptr,
                                 &error) &&
      error != nullptr) {
    const KeyringError failure = take_error(error);
    if (is_not_found(failure)) return {};
    return std::unexpected(map_keyring_error(failure));
  }
  return {};
}

}  // namespace vellumry::infrastructure::desktop_session::secret_store
