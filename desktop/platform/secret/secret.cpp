#include "platform/secret/secret.h"

#include <libsecret/secret.h>

#include <memory>

namespace platform::secret {

namespace {

// Entries are found by these two attributes whatever schema wrote them.
const SecretSchema SCHEMA = {
    "com.tandrel.quillory.Secret",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

struct GObjectFree {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};
template <class T>
using Ref = std::unique_ptr<T, GObjectFree>;

struct ErrorFree {
    void operator()(GError *error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

struct HashFree {
    void operator()(GHashTable *table) const { g_hash_table_unref(table); }
};

struct ItemsFree {
    void operator()(GList *list) const { g_list_free_full(list, g_object_unref); }
};

struct ValueFree {
    void operator()(SecretValue *value) const { secret_value_unref(value); }
};

std::string message_of(GError *error, std::string_view fallback) {
    return error && error->message ? std::string(error->message) : std::string(fallback);
}

std::unique_ptr<GHashTable, HashFree> attributes(const std::string &service, const std::string &account) {
    std::unique_ptr<GHashTable, HashFree> table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char *>("service"), const_cast<char *>(service.c_str()));
    g_hash_table_insert(table.get(), const_cast<char *>("account"), const_cast<char *>(account.c_str()));
    return table;
}

// A connection of our own for each call: the shared one would keep a
// session with a daemon that has since gone away.
std::expected<Ref<SecretService>, std::string> connect(SecretServiceFlags flags) {
    GError *raw = nullptr;
    Ref<SecretService> service(static_cast<SecretService *>(
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, flags, nullptr, &raw)));
    Error error(raw);
    if (!service) return std::unexpected("Secret Service unavailable: " + message_of(raw, "no connection"));
    return service;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> read(std::string_view service_name, std::string_view account) {
    auto service = connect(SECRET_SERVICE_OPEN_SESSION);
    if (!service) return std::unexpected(service.error());
    const std::string service_text(service_name), account_text(account);
    auto attrs = attributes(service_text, account_text);
    GError *raw = nullptr;
    // Locked items are listed but never unlocked: no prompt is ever shown.
    std::unique_ptr<GList, ItemsFree> items(secret_service_search_sync(
        service->get(), &SCHEMA, attrs.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &raw));
    Error error(raw);
    if (raw) return std::unexpected("Secret Service search failed: " + message_of(raw, "unknown error"));
    if (!items) return std::optional<std::string>();
    for (GList *node = items.get(); node; node = node->next) {
        auto *item = static_cast<SecretItem *>(node->data);
        if (secret_item_get_locked(item)) continue;
        std::unique_ptr<SecretValue, ValueFree> value(secret_item_get_secret(item));
        if (!value) continue;
        const gchar *text = secret_value_get_text(value.get());
        if (!text) return std::unexpected(std::string("the stored secret is not text"));
        return std::optional<std::string>(std::string(text));
    }
    return std::unexpected(std::string("the credential store is locked"));
}

std::expected<void, std::string> write(std::string_view service_name, std::string_view account, std::string_view label,
                                       std::string_view secret) {
    auto service = connect(static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION | SECRET_SERVICE_LOAD_COLLECTIONS));
    if (!service) return std::unexpected(service.error());
    GError *raw = nullptr;
    Ref<SecretCollection> collection(
        secret_collection_for_alias_sync(service->get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
    Error error(raw);
    if (raw) return std::unexpected("Secret Service collection lookup failed: " + message_of(raw, "unknown error"));
    if (!collection) return std::unexpected(std::string("the credential store has no default collection"));
    // Storing into a locked collection would ask the user to unlock it.
    if (secret_collection_get_locked(collection.get())) return std::unexpected(std::string("the credential store is locked"));

    const std::string service_text(service_name), account_text(account), label_text(label);
    auto attrs = attributes(service_text, account_text);
    std::unique_ptr<SecretValue, ValueFree> value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    raw = nullptr;
    const gboolean stored = secret_service_store_sync(service->get(), &SCHEMA, attrs.get(), SECRET_COLLECTION_DEFAULT,
                                                      label_text.c_str(), value.get(), nullptr, &raw);
    Error store_error(raw);
    if (!stored) return std::unexpected("Secret Service store failed: " + message_of(raw, "unknown error"));
    return {};
}

}  // namespace platform::secret
