// The keychain on the desktop Secret Service. libsecret stores an item under attributes and replaces
// an item whose attributes are equal, so "add" and "update" are told apart here by looking first.
// Between that look and the store another program may write the same item; the store then
// replaces it, which is what its own update would have done.
#include "Platform/Keychain.h"

#include <libsecret/secret.h>

#include <mutex>

namespace Platform::Keychain {

// The service proxy the calls go through: none (libsecret's own, on the bus this process was started
// on), or one on a connection of its own to the given bus, opened again once that connection closes.
struct SecretServiceBackend::Connection {
    std::mutex mutex;
    std::string address;
    SecretService* service = nullptr;

    ~Connection() {
        if (service) g_object_unref(service);
    }

    // A reference to the proxy, or none with the error set; none without an error for libsecret's own.
    SecretService* acquire(GError** error) {
        if (address.empty()) return nullptr;
        std::lock_guard lock(mutex);
        if (service && g_dbus_connection_is_closed(g_dbus_proxy_get_connection(G_DBUS_PROXY(service)))) {
            g_object_unref(service);
            service = nullptr;
        }
        if (!service) {
            GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
                address.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, error);
            if (!bus) return nullptr;
            // The bus ending (a logout) must not end this process.
            g_dbus_connection_set_exit_on_close(bus, FALSE);
            service = static_cast<SecretService*>(g_initable_new(
                SECRET_TYPE_SERVICE, nullptr, error, "g-flags", G_DBUS_PROXY_FLAGS_NONE, "g-name", "org.freedesktop.secrets",
                "g-connection", bus, "g-object-path", "/org/freedesktop/secrets", "g-interface-name",
                "org.freedesktop.Secret.Service", "flags", SECRET_SERVICE_NONE, nullptr));
            g_object_unref(bus);
            if (!service) return nullptr;
        }
        return static_cast<SecretService*>(g_object_ref(service));
    }
};

namespace {

const SecretSchema* schema() {
    static const SecretSchema instance = [] {
        SecretSchema s{};
        s.name = "org.velmora.platform.GenericPassword";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[2] = {"access_group", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &instance;
}

struct HashTableRelease {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ValueRelease {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableRelease>;
using Value = std::unique_ptr<SecretValue, ValueRelease>;

// The attribute table borrows the query's texts; it must not outlive the query.
Attributes attributesOf(const Query& query) {
    Attributes table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(query.service.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("access_group"), const_cast<char*>(query.accessGroup.c_str()));
    if (query.account) {
        g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(query.account->c_str()));
    }
    return table;
}

// Frees the error and answers the status the programs understand.
Status statusOf(GError* error) {
    Status status = notAvailable;
    if (error->domain == SECRET_ERROR) {
        switch (error->code) {
            case SECRET_ERROR_IS_LOCKED: status = interactionNotAllowed; break;
            case SECRET_ERROR_NO_SUCH_OBJECT: status = itemNotFound; break;
            case SECRET_ERROR_ALREADY_EXISTS: status = duplicateItem; break;
            default: status = ioError; break;
        }
    } else if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED) {
        status = userCanceled;
    }
    g_error_free(error);
    return status;
}

// A reference to the connection's proxy for one call (none: libsecret's own).
struct ServiceRelease {
    void operator()(SecretService* service) const { g_object_unref(service); }
};
using Service = std::unique_ptr<SecretService, ServiceRelease>;

// success with the item's secret, itemNotFound, or the failure.
Status lookup(SecretServiceBackend::Connection& connection, const Query& query, std::optional<std::string>& secret) {
    Attributes attributes = attributesOf(query);
    GError* error = nullptr;
    Service service(connection.acquire(&error));
    if (error) return statusOf(error);
    Value value(service ? secret_service_lookup_sync(service.get(), schema(), attributes.get(), nullptr, &error)
                        : secret_password_lookupv_binary_sync(schema(), attributes.get(), nullptr, &error));
    if (error) return statusOf(error);
    if (!value) return itemNotFound;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    secret = std::string(bytes ? bytes : "", bytes ? length : 0);
    return success;
}

Status store(SecretServiceBackend::Connection& connection, const Query& query, std::string_view data) {
    Attributes attributes = attributesOf(query);
    Value value(secret_value_new(data.data(), static_cast<gssize>(data.size()), "application/octet-stream"));
    std::string label = query.service + " " + query.account.value_or("");
    GError* error = nullptr;
    Service service(connection.acquire(&error));
    if (error) return statusOf(error);
    gboolean stored = service ? secret_service_store_sync(service.get(), schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                                          label.c_str(), value.get(), nullptr, &error)
                              : secret_password_storev_binary_sync(schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                                                   label.c_str(), value.get(), nullptr, &error);
    if (error) return statusOf(error);
    return stored ? success : ioError;
}

}  // namespace

SecretServiceBackend::SecretServiceBackend() : connection_(std::make_unique<Connection>()) {}

SecretServiceBackend::SecretServiceBackend(std::string busAddress)
    : busAddress_(std::move(busAddress)), connection_(std::make_unique<Connection>()) {
    connection_->address = busAddress_;
}

SecretServiceBackend::~SecretServiceBackend() = default;

Status SecretServiceBackend::add(const Query& query, std::string_view data) {
    if (!query.account) return parameterError;
    std::optional<std::string> existing;
    Status found = lookup(*connection_, query, existing);
    if (found == success) return duplicateItem;
    if (found != itemNotFound) return found;
    return store(*connection_, query, data);
}

Status SecretServiceBackend::copyMatching(const Query& query, std::string& data) {
    std::optional<std::string> secret;
    Status status = lookup(*connection_, query, secret);
    if (status == success) data = std::move(*secret);
    return status;
}

Status SecretServiceBackend::update(const Query& query, std::string_view data) {
    if (!query.account) return parameterError;
    std::optional<std::string> existing;
    Status found = lookup(*connection_, query, existing);
    if (found != success) return found;
    return store(*connection_, query, data);
}

Status SecretServiceBackend::remove(const Query& query) {
    Attributes attributes = attributesOf(query);
    GError* error = nullptr;
    Service service(connection_->acquire(&error));
    if (error) return statusOf(error);
    gboolean removed = service ? secret_service_clear_sync(service.get(), schema(), attributes.get(), nullptr, &error)
                               : secret_password_clearv_sync(schema(), attributes.get(), nullptr, &error);
    if (error) return statusOf(error);
    return removed ? success : itemNotFound;
}

}  // namespace Platform::Keychain
