#pragma once
// The Secret Service's calls on a bus named by its address, for a process that outlived the desktop
// session it was started in: libsecret joins only the session bus of the process's start, which
// ends with that session. The items are the ones libsecret stores (same schema and attributes), read
// and written in a "plain" session over the private connection to the bus. Each operation ends
// within the bound given, connecting included.
#include "Platform/Keychain.h"

#include <chrono>
#include <gio/gio.h>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace Platform::Keychain {

class SecretServiceBackend::Bus {
public:
    Bus(std::string address, std::chrono::milliseconds bound) : address_(std::move(address)), bound_(bound) {}
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // success with the secret of one matching item, itemNotFound, or the failure.
    Status lookup(const Query& query, std::optional<std::string>& secret);
    // Stores the item in the default collection, replacing one of the same attributes.
    Status store(const Query& query, std::string_view data);
    // Deletes every matching item; itemNotFound when none matches.
    Status clear(const Query& query);

    using Deadline = std::chrono::steady_clock::time_point;

private:
    // A reference to the connection, made (again, once closed) on first use; none with the status
    // when the bus cannot be reached by the deadline.
    GDBusConnection* connection(Deadline deadline, Status& status);

    std::string address_;
    std::chrono::milliseconds bound_;
    std::mutex mutex_;
    GDBusConnection* connection_ = nullptr;
};

}  // namespace Platform::Keychain
