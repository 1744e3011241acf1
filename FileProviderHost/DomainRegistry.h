#pragma once
// The registered domains, kept in domains.json of the host's folder so a registration lasts across
// launches, with the state each one is in.
#include "Platform/FileProvider/Domain.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace FileProviderHost {

struct DomainRecord {
    enum class State : std::uint8_t {
        active,
        paused,        // the extension answered "not authenticated": waits for the domain to be added again
        disconnected,  // the manager disconnected it: waits for a reconnection
    };
    Platform::FileProvider::Domain domain;
    State state = State::active;
    std::string disconnectReason;
    bool operator==(const DomainRecord&) const = default;
};

class DomainRegistry {
public:
    explicit DomainRegistry(std::filesystem::path file);

    std::vector<DomainRecord> all() const;
    std::optional<DomainRecord> find(const std::string& identifier) const;
    // Adds or replaces the record of its identifier, in registration order.
    void put(const DomainRecord& record);
    void remove(const std::string& identifier);

private:
    void load();
    void save() const;
    std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::vector<DomainRecord> records_;
};

}  // namespace FileProviderHost
