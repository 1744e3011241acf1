/*
 * Speaks the Secret Service's D-Bus protocol directly on a connection to a given bus, so that
 * waiting can be bounded. Each of lookup, store and clear fixes one deadline at its start, takes a
 * reference to the shared connection, opening it if needed, and gives every method call only the
 * time still left. Reading or writing a secret also needs a Session opened first. Where the
 * service would prompt the user, the operation answers interactionNotAllowed instead.
 * checkSessionBus runs the same opening steps on a connection it then drops.
 */
#include "Platform/KeychainSecretServiceBus.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Platform::Keychain {

namespace {

constexpr const char* serviceName = "org.freedesktop.secrets";
constexpr const char* servicePath = "/org/freedesktop/secrets";
constexpr const char* serviceInterface = "org.freedesktop.Secret.Service";
constexpr const char* itemInterface = "org.freedesktop.Secret.Item";
// The object path that stands for none: no prompt in a reply to a change, and no collection in the
// reply to ReadAlias.
constexpr const char* noPrompt = "/";

struct VariantRelease {
    void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using Variant = std::unique_ptr<GVariant, VariantRelease>;
// Drops one reference without closing, so the connection kept by Bus stays open when an operation
// ends.
struct ConnectionRelease {
    void operator()(GDBusConnection* connection) const { g_object_unref(connection); }
};
using Connection = std::unique_ptr<GDBusConnection, ConnectionRelease>;

using Clock = std::chrono::steady_clock;
using Deadline = SecretServiceBackend::Bus::Deadline;

// Frees the error and answers the status the programs understand, as libsecret's errors map. The
// only cancellation here is the one at an operation's deadline.
Status statusOf(GError* error) {
    Status status = notAvailable;
    // Remote errors are told apart by their D-Bus name. A name outside the bus's own prefix, other
    // than the two mapped ones, becomes ioError; a name with that prefix keeps notAvailable.
    if (g_dbus_error_is_remote_error(error)) {
        gchar* remote = g_dbus_error_get_remote_error(error);
        const std::string name = remote ? remote : "";
        g_free(remote);
        if (name == "org.freedesktop.Secret.Error.IsLocked") status = interactionNotAllowed;
        else if (name == "org.freedesktop.Secret.Error.NoSuchObject") status = itemNotFound;
        // The bus answers for a service that is not there (ServiceUnknown, NoReply…).
        else if (name.rfind("org.freedesktop.DBus.Error.", 0) != 0) status = ioError;
    } else if (error->domain == G_IO_ERROR && (error->code == G_IO_ERROR_TIMED_OUT || error->code == G_IO_ERROR_CANCELLED)) {
        status = timedOut;
    }
    g_error_free(error);
    return status;
}

// What is left until the deadline, for a call's own time-out; none once it has passed.
std::optional<int> millisecondsUntil(Deadline deadline) {
    // Rounding up keeps a fraction of a millisecond usable: 0.3 ms left gives 1, where rounding
    // down would give 0 and count as expired.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    // The cap of 3600000 ms, one hour, keeps the value within an int however far away the deadline
    // is.
    return static_cast<int>(std::min<std::int64_t>(left, 3600000));
}

// One method call of `service`, answered by the deadline; its reply, or none with the status. Takes
// the floating parameters.
Variant call(GDBusConnection* connection, const char* service, const std::string& path, const char* interface,
             const char* method, GVariant* parameters, const char* replyType, Deadline deadline, Status& status) {
    auto timeout = millisecondsUntil(deadline);
    if (!timeout) {
        // No call is made to consume the floating parameters, so they are sunk into an owned
        // reference and released; otherwise they would leak.
        if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
        status = timedOut;
        return nullptr;
    }
    GError* error = nullptr;
    // GDBus checks the reply against the expected type and turns a mismatch into an error, so
    // callers can read the children by position without checking types again.
    GVariant* reply = g_dbus_connection_call_sync(connection, service, path.c_str(), interface, method, parameters,
                                                  G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, *timeout, nullptr, &error);
    if (error) {
        status = statusOf(error);
        return nullptr;
    }
    status = success;
    return Variant(reply);
}

// The same call addressed to the Secret Service, for its service, collection, item and session
// objects.
Variant call(GDBusConnection* connection, const std::string& path, const char* interface, const char* method,
             GVariant* parameters, const char* replyType, Deadline deadline, Status& status) {
    return call(connection, serviceName, path, interface, method, parameters, replyType, deadline, status);
}

// Cancels at the deadline unless it is gone first: GDBus waits without a time-out of its own while it
// connects and authenticates, on a peer that may take the connection and never answer.
class CancelAtDeadline {
public:
    CancelAtDeadline(GCancellable* cancellable, Deadline deadline)
        : thread_([this, cancellable, deadline] {
              std::unique_lock lock(mutex_);
              // The wait answers the predicate: false means that the deadline came with done_
              // still unset. If done_ was set before the wait began, it returns at once without
              // cancelling.
              if (!ended_.wait_until(lock, deadline, [&] { return done_; })) g_cancellable_cancel(cancellable);
          }) {}
    ~CancelAtDeadline() {
        {
            // Set under the mutex, so the change cannot fall between the thread's check of done_
            // and its going to sleep, which would lose the wake-up.
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        ended_.notify_all();
        // After the join the thread can no longer touch the cancellable, so its owner may release
        // it once this object is gone.
        thread_.join();
    }
    // The running thread holds a pointer to this object, so it must not be copied.
    CancelAtDeadline(const CancelAtDeadline&) = delete;
    CancelAtDeadline& operator=(const CancelAtDeadline&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    // Declared last so that the mutex, the condition and the flag exist before the thread starts
    // using them.
    std::thread thread_;
};

// Whether the other end of the connection runs as this process's user: the secrets go through it.
bool peerIsThisUser(GDBusConnection* connection) {
    GIOStream* stream = g_dbus_connection_get_stream(connection);
    // Credentials are read from a socket, so a stream of another kind is refused, as is a peer
    // whose credentials cannot be had.
    if (!G_IS_SOCKET_CONNECTION(stream)) return false;
    GCredentials* credentials = g_socket_get_credentials(g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream)), nullptr);
    if (!credentials) return false;
    // On failure this answers -1 as a uid, which does not equal the effective user and so counts
    // as a mismatch.
    const uid_t uid = g_credentials_get_unix_user(credentials, nullptr);
    g_object_unref(credentials);
    return uid == ::geteuid();
}

void discard(GDBusConnection* connection) {
    // Without a callback the close is only started, not waited for, so this needs no deadline.
    g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
    g_object_unref(connection);
}

// A connection to the bus at the address that has answered Hello, made by the deadline; none with
// the status and why when not.
GDBusConnection* openConnection(const std::string& address, Deadline deadline, Status& status, std::string& why) {
    GError* error = nullptr;
    GCancellable* cancellable = g_cancellable_new();
    GDBusConnection* connection = nullptr;
    {
        // The block ends the watching thread before the cancellable is released below. Time left
        // over is not lost: Hello runs against the same deadline.
        CancelAtDeadline bound(cancellable, deadline);
        // Not as a message bus connection: GDBus would then say Hello itself, waiting without a bound.
        connection = g_dbus_connection_new_for_address_sync(address.c_str(), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT,
                                                            nullptr, cancellable, &error);
    }
    g_object_unref(cancellable);
    if (!connection) {
        // The message must be read before statusOf, which frees the error.
        why = error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED ? "it did not answer in time"
                                                                                 : std::string("it cannot be reached: ") + error->message;
        status = statusOf(error);
        return nullptr;
    }
    // That bus ending (a logout) must not end this process.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    // Checked before Hello, so no method call is sent to a peer of another user.
    if (!peerIsThisUser(connection)) {
        discard(connection);
        why = "it is not this user's";
        status = notAvailable;
        return nullptr;
    }
    // A message bus expects Hello before any other call. GDBus does not send it here, as the
    // connection was not opened as a message bus one.
    auto hello = call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello", nullptr, "(s)",
                      deadline, status);
    if (!hello) {
        discard(connection);
        why = status == timedOut ? "it did not answer as a bus in time" : "it does not answer as a bus";
        return nullptr;
    }
    return connection;
}

// The query's attributes as libsecret stores them, with the schema's name (floating).
GVariant* attributesOf(const Query& query) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&builder, "{ss}", "service", query.service.c_str());
    g_variant_builder_add(&builder, "{ss}", "access_group", query.accessGroup.c_str());
    if (query.account) g_variant_builder_add(&builder, "{ss}", "account", query.account->c_str());
    // Searches through libsecret include this attribute, so items stored here can also be found by
    // a backend that was given no address.
    g_variant_builder_add(&builder, "{ss}", "xdg:schema", SecretServiceBackend::schemaName());
    return g_variant_builder_end(&builder);
}

// The paths are borrowed from the array while iterating and copied into the result, which may
// therefore outlive the reply.
std::vector<std::string> pathsIn(GVariant* array) {
    std::vector<std::string> paths;
    GVariantIter iter;
    g_variant_iter_init(&iter, array);
    const gchar* path = nullptr;
    while (g_variant_iter_next(&iter, "&o", &path)) paths.emplace_back(path);
    return paths;
}

// The matching items, unlocked and locked.
Status search(GDBusConnection* connection, const Query& query, Deadline deadline, std::vector<std::string>& unlocked,
              std::vector<std::string>& locked) {
    Status status = success;
    // The reply holds two path lists, unlocked items first and locked ones second. Both outputs
    // are left alone when the call fails.
    auto reply = call(connection, servicePath, serviceInterface, "SearchItems", g_variant_new("(@a{ss})", attributesOf(query)),
                      "(aoao)", deadline, status);
    if (!reply) return status;
    Variant first(g_variant_get_child_value(reply.get(), 0)), second(g_variant_get_child_value(reply.get(), 1));
    unlocked = pathsIn(first.get());
    locked = pathsIn(second.get());
    return success;
}

// A session whose secrets travel as they are (the bus is private to this user's session).
class Session {
public:
    Session(GDBusConnection* connection, Deadline deadline) : connection_(connection), deadline_(deadline) {
        auto reply = call(connection, servicePath, serviceInterface, "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")),
                          "(vo)", deadline, status_);
        // A failed opening leaves path_ empty, which is what callers test; status() then holds the
        // cause.
        if (!reply) return;
        const gchar* path = nullptr;
        // Child 0 is the algorithm's output, which a plain session does not use; child 1 is the
        // session's path, borrowed from the reply and copied into path_.
        g_variant_get_child(reply.get(), 1, "&o", &path);
        path_ = path;
    }
    ~Session() {
        if (path_.empty()) return;
        // The operation's result is already settled, so a failed close does not change it. Past
        // the deadline the call is not sent at all.
        Status ignored = success;
        call(connection_, path_, "org.freedesktop.Secret.Session", "Close", nullptr, "()", deadline_, ignored);
    }
    // A copy would close the same session a second time.
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    Status status() const { return status_; }
    const std::string& path() const { return path_; }

private:
    // Borrowed: the connection must outlive the session. lookup and store declare their Connection
    // first, so it is released after the session has closed.
    GDBusConnection* connection_;
    Deadline deadline_;
    Status status_ = success;
    std::string path_;
};

}  // namespace

SecretServiceBackend::Bus::~Bus() {
    if (connection_) g_object_unref(connection_);
}

GDBusConnection* SecretServiceBackend::Bus::connection(Deadline deadline, Status& status) {
    // Held while connecting as well, so callers that arrive together share one connection instead
    // of each opening their own.
    std::lock_guard lock(mutex_);
    // A bus that has ended leaves a closed connection behind; dropping it lets this operation try
    // the same address again.
    if (connection_ && g_dbus_connection_is_closed(connection_)) {
        g_object_unref(connection_);
        connection_ = nullptr;
    }
    if (!connection_) {
        std::string why;
        connection_ = openConnection(address_, deadline, status, why);
        if (!connection_) return nullptr;
    }
    status = success;
    // The caller gets a reference of its own, so its connection stays valid if another thread
    // replaces the shared one meanwhile.
    return static_cast<GDBusConnection*>(g_object_ref(connection_));
}

Status SecretServiceBackend::Bus::lookup(const Query& query, std::optional<std::string>& secret) {
    // One deadline covers connecting, searching, opening the session and reading. With a bound of
    // 5000 ms, if the first steps take 1200 ms, the rest have 3800 ms between them.
    const Deadline deadline = Clock::now() + bound_;
    Status status = success;
    Connection connection(this->connection(deadline, status));
    if (!connection) return status;
    std::vector<std::string> unlocked, locked;
    if (Status found = search(connection.get(), query, deadline, unlocked, locked); found != success) return found;
    // Unlocking would prompt, and nobody may be there to answer.
    if (unlocked.empty()) return locked.empty() ? itemNotFound : interactionNotAllowed;
    Session session(connection.get(), deadline);
    if (session.path().empty()) return session.status();
    // When several items match, as they can without an account, the first unlocked one is read.
    auto reply = call(connection.get(), unlocked.front(), itemInterface, "GetSecret", g_variant_new("(o)", session.path().c_str()),
                      "((oayays))", deadline, status);
    if (!reply) return status;
    // The reply wraps one struct of session, parameters, value and content type, so the secret's
    // bytes are its child at index 2.
    Variant value(g_variant_get_child_value(reply.get(), 0));
    Variant bytes(g_variant_get_child_value(value.get(), 2));
    gsize length = 0;
    const auto* data = static_cast<const char*>(g_variant_get_fixed_array(bytes.get(), &length, 1));
    // GLib answers a null pointer for an array without elements, which becomes an empty secret.
    secret = std::string(data ? data : "", data ? length : 0);
    return success;
}

Status SecretServiceBackend::Bus::store(const Query& query, std::string_view data) {
    const Deadline deadline = Clock::now() + bound_;
    Status status = success;
    Connection connection(this->connection(deadline, status));
    if (!connection) return status;
    auto alias = call(connection.get(), servicePath, serviceInterface, "ReadAlias", g_variant_new("(s)", "default"), "(o)", deadline, status);
    if (!alias) return status;
    const gchar* collection = nullptr;
    // The path is borrowed from the alias reply, which must stay alive until CreateItem has been
    // called with it.
    g_variant_get_child(alias.get(), 0, "&o", &collection);
    // No default collection: making one would prompt.
    if (std::string(collection) == noPrompt) return interactionNotAllowed;
    Session session(connection.get(), deadline);
    if (session.path().empty()) return session.status();
    const std::string label = query.service + " " + query.account.value_or("");
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label", g_variant_new_string(label.c_str()));
    // The attributes are floating and the builder takes them over, so they are not released here.
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes", attributesOf(query));
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data.data(), data.size(), 1);
    // The same field order as GetSecret answers. A plain session has no cipher parameters, so that
    // array has no elements.
    GVariant* secret = g_variant_new("(o@ay@ays)", session.path().c_str(), g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                                     bytes, "application/octet-stream");
    // TRUE asks the service to replace an item with equal attributes, which is how update changes
    // a secret; add has already ruled such an item out by its lookup.
    auto created = call(connection.get(), collection, "org.freedesktop.Secret.Collection", "CreateItem",
                        g_variant_new("(a{sv}@(oayays)b)", &properties, secret, TRUE), "(oo)", deadline, status);
    if (!created) return status;
    const gchar* prompt = nullptr;
    g_variant_get_child(created.get(), 1, "&o", &prompt);
    // Any other path means that the service waits for a prompt before it stores the item, so this
    // is not reported as success.
    return std::string(prompt) == noPrompt ? success : interactionNotAllowed;
}

Status SecretServiceBackend::Bus::clear(const Query& query) {
    const Deadline deadline = Clock::now() + bound_;
    Status status = success;
    Connection connection(this->connection(deadline, status));
    if (!connection) return status;
    std::vector<std::string> unlocked, locked;
    if (Status found = search(connection.get(), query, deadline, unlocked, locked); found != success) return found;
    // Locked items are attempted too, but after the unlocked ones, so a prompt for one of them
    // cannot keep the unlocked ones from being deleted.
    unlocked.insert(unlocked.end(), locked.begin(), locked.end());
    if (unlocked.empty()) return itemNotFound;
    for (const auto& item : unlocked) {
        auto deleted = call(connection.get(), item, itemInterface, "Delete", nullptr, "(o)", deadline, status);
        // The first failure ends the loop and earlier deletions stay. With three items and a
        // prompt wanted for the second, the first is gone and the third is not tried.
        if (!deleted) return status;
        const gchar* prompt = nullptr;
        g_variant_get_child(deleted.get(), 0, "&o", &prompt);
        if (std::string(prompt) != noPrompt) return interactionNotAllowed;
    }
    return success;
}

std::optional<std::string> SecretServiceBackend::checkSessionBus(const std::string& address, std::chrono::milliseconds bound) {
    // A semicolon separates alternative addresses in D-Bus, so a second one could name another
    // transport. This is tested before connecting, since connecting alone could already start a
    // program.
    if (address.rfind("unix:", 0) != 0 || address.find(';') != std::string::npos) return "not one address of the unix transport";
    Status status = success;
    std::string why;
    GDBusConnection* connection = openConnection(address, Clock::now() + bound, status, why);
    // openConnection fills in the reason on each path that returns no connection.
    if (!connection) return why;
    discard(connection);
    return std::nullopt;
}

}  // namespace Platform::Keychain
