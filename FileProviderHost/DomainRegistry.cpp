/*
 * Holds the domain records in memory and mirrors them in one JSON file. The constructor reads the
 * file once; afterwards all and find answer copies from the vector, and put and remove change the
 * vector and rewrite the whole file, each under mutex_.
 */
#include "FileProviderHost/DomainRegistry.h"

#include "Platform/Files.h"

#include <nlohmann/json.hpp>

namespace FileProviderHost {

namespace {

const char* stateText(DomainRecord::State state) {
    switch (state) {
        case DomainRecord::State::active: return "active";
        case DomainRecord::State::paused: return "paused";
        case DomainRecord::State::disconnected: return "disconnected";
    }
    return "active";
}

// A text that is not recognised counts as active, so a missing or unknown state does not park a
// domain.
DomainRecord::State stateFrom(const std::string& text) {
    if (text == "paused") return DomainRecord::State::paused;
    if (text == "disconnected") return DomainRecord::State::disconnected;
    return DomainRecord::State::active;
}

}  // namespace

DomainRegistry::DomainRegistry(std::filesystem::path file) : file_(std::move(file)) { load(); }

// Runs from the constructor, before another thread can have the object, so it takes no lock.
void DomainRegistry::load() {
    auto bytes = Platform::Files::readAll(file_);
    if (!bytes) return;
    // With exceptions turned off, broken JSON gives a discarded value, which is not an array: the
    // registry then starts empty.
    auto j = nlohmann::json::parse(*bytes, nullptr, false);
    if (!j.is_array()) return;
    for (const auto& entry : j) {
        // Guarded per entry: a missing identifier or a value of the wrong type throws and costs
        // that one record, not those after it.
        try {
            DomainRecord record;
            record.domain.identifier = entry.at("identifier").get<std::string>();
            record.domain.displayName = entry.value("displayName", "");
            record.state = stateFrom(entry.value("state", "active"));
            record.disconnectReason = entry.value("disconnectReason", "");
            // A file edited by hand must not make a domain folder out of a hostile identifier.
            if (Platform::FileProvider::isValidDomainIdentifier(record.domain.identifier)) records_.push_back(record);
        } catch (...) {
        }
    }
}

// The caller holds mutex_; locking it here as well would deadlock.
void DomainRegistry::save() const {
    nlohmann::json j = nlohmann::json::array();
    for (const auto& record : records_) {
        j.push_back({{"identifier", record.domain.identifier},
                     {"displayName", record.domain.displayName},
                     {"state", stateText(record.state)},
                     {"disconnectReason", record.disconnectReason}});
    }
    Platform::Files::writeAtomically(file_, j.dump(2));
}

std::vector<DomainRecord> DomainRegistry::all() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::optional<DomainRecord> DomainRegistry::find(const std::string& identifier) const {
    std::lock_guard lock(mutex_);
    for (const auto& record : records_) {
        if (record.domain.identifier == identifier) return record;
    }
    return std::nullopt;
}

void DomainRegistry::put(const DomainRecord& record) {
    std::lock_guard lock(mutex_);
    // A record that cannot be saved is not kept: the caller reports the failure, so the domain
    // must not show as registered either.
    std::vector<DomainRecord> before = records_;
    bool replaced = false;
    // Replaced in place, so an updated domain keeps its position in the list.
    for (auto& existing : records_) {
        if (existing.domain.identifier == record.domain.identifier) {
            existing = record;
            replaced = true;
        }
    }
    if (!replaced) records_.push_back(record);
    try {
        save();
    } catch (...) {
        // Memory goes back to what the file still says before the error travels on.
        records_ = std::move(before);
        throw;
    }
}

void DomainRegistry::remove(const std::string& identifier) {
    std::lock_guard lock(mutex_);
    std::erase_if(records_, [&](const DomainRecord& r) { return r.domain.identifier == identifier; });
    save();
}

}  // namespace FileProviderHost
