// The keychain on the desktop Secret Service. libsecret stores an item under attributes and replaces
// an item whose attributes are equal, so "add" and "update" are told apart here by looking first.
// Between that look and the store another program may write the same item; the store then
// replaces it, which is what its own update would have done.
#include "Platform/Keychain.h"
#include "Platform/KeychainSecretServiceBus.h"

#include <libsecret/secret.h>

namespace Platform::Keychain {

namespace {

const SecretSchema* schema() {
    static const SecretSchema instance = [] {
        // The zeroed struct leaves the name after the third attribute null, which is how libsecret
        // finds the end of the list.
        SecretSchema s{};
        s.name = "org.velmora.platform.GenericPassword";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[2] = {"access_group", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    // The static instance lives until the process ends, so the pointer and the name in it stay
    // valid for every caller.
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
    // Created without destroy functions, the table frees no keys or values, so the borrowed texts
    // are left alone. The casts only fit GLib's non-const parameters.
    Attributes table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(query.service.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("access_group"), const_cast<char*>(query.accessGroup.c_str()));
    // Leaving the attribute out, rather than setting it empty, makes a search match every account.
    if (query.account) {
        g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(query.account->c_str()));
    }
    return table;
}

// Frees the error and answers the status the programs understand.
Status statusOf(GError* error) {
    // Errors from other domains, such as a bus that cannot be reached, keep this value.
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

// success with the item's secret, itemNotFound, or the failure.
Status lookup(const Query& query, std::optional<std::string>& secret) {
    Attributes attributes = attributesOf(query);
    GError* error = nullptr;
    Value value(secret_password_lookupv_binary_sync(schema(), attributes.get(), nullptr, &error));
    if (error) return statusOf(error);
    // libsecret reports no match as a null value without an error, so the error has to be tested
    // first.
    if (!value) return itemNotFound;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    // Built with the length, so a secret may hold zero bytes; an empty one may come as a null
    // pointer.
    secret = std::string(bytes ? bytes : "", bytes ? length : 0);
    return success;
}

Status store(const Query& query, std::string_view data) {
    Attributes attributes = attributesOf(query);
    // The explicit size keeps zero bytes in the secret; a size of -1 would make libsecret measure
    // the text up to the first one.
    Value value(secret_value_new(data.data(), static_cast<gssize>(data.size()), "application/octet-stream"));
    std::string label = query.service + " " + query.account.value_or("");
    GError* error = nullptr;
    gboolean stored = secret_password_storev_binary_sync(schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                                         label.c_str(), value.get(), nullptr, &error);
    // A false result without an error still counts as a failure and becomes ioError.
    if (error) return statusOf(error);
    return stored ? success : ioError;
}

}  // namespace

const char* SecretServiceBackend::schemaName() { return schema()->name; }

// Leaves bus_ null, which sends each operation through libsecret's own connection.
SecretServiceBackend::SecretServiceBackend() = default;

// busAddress_ is declared before bus_ and so is set first. Bus must be given the member, because
// the parameter has already been moved from.
SecretServiceBackend::SecretServiceBackend(std::string busAddress, std::chrono::milliseconds bound)
    : busAddress_(std::move(busAddress)), bus_(std::make_unique<Bus>(busAddress_, bound)) {}

// Defined here because the unique_ptr needs the complete Bus type to delete it, and the class
// declaration only names that type.
SecretServiceBackend::~SecretServiceBackend() = default;

Status SecretServiceBackend::lookupItem(const Query& query, std::optional<std::string>& secret) {
    return bus_ ? bus_->lookup(query, secret) : lookup(query, secret);
}

Status SecretServiceBackend::storeItem(const Query& query, std::string_view data) {
    return bus_ ? bus_->store(query, data) : store(query, data);
}

Status SecretServiceBackend::add(const Query& query, std::string_view data) {
    if (!query.account) return parameterError;
    std::optional<std::string> existing;
    Status found = lookupItem(query, existing);
    if (found == success) return duplicateItem;
    // Only a clear itemNotFound allows the store. Any other status, such as interactionNotAllowed
    // for a locked item, is passed on with nothing written.
    if (found != itemNotFound) return found;
    return storeItem(query, data);
}

Status SecretServiceBackend::copyMatching(const Query& query, std::string& data) {
    std::optional<std::string> secret;
    Status status = lookupItem(query, secret);
    // Both lookups fill the secret before they answer success, so it can be dereferenced here. On
    // any other status the caller's data stays as it was.
    if (status == success) data = std::move(*secret);
    return status;
}

Status SecretServiceBackend::update(const Query& query, std::string_view data) {
    if (!query.account) return parameterError;
    std::optional<std::string> existing;
    Status found = lookupItem(query, existing);
    // A missing item ends here with itemNotFound; without this check the store would create it.
    if (found != success) return found;
    return storeItem(query, data);
}

// No account is required: without one, the items of every account in the service and group are
// cleared.
Status SecretServiceBackend::remove(const Query& query) {
    if (bus_) return bus_->clear(query);
    Attributes attributes = attributesOf(query);
    GError* error = nullptr;
    gboolean removed = secret_password_clearv_sync(schema(), attributes.get(), nullptr, &error);
    if (error) return statusOf(error);
    // False without an error means that nothing matched.
    return removed ? success : itemNotFound;
}

}  // namespace Platform::Keychain
