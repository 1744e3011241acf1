#include "Shared/DriveKeychain.h"

#include "Platform/Files.h"
#include "Shared/DriveLogMessages.h"
#include "Shared/DriveSharedState.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

namespace Keychain = Platform::Keychain;
namespace fs = std::filesystem;

namespace DriveKeychain {

namespace {

struct Copy {
    std::string stamp;
    std::string bytes;
};

// By stamp file and account: the items of another state directory (another home) are others.
std::mutex copiesLock;
std::map<std::pair<fs::path, std::string>, Copy>& copies() {
    static std::map<std::pair<fs::path, std::string>, Copy> kept;
    return kept;
}

// A fresh value after a change, so every program reads its items again. Where it cannot be written
// the old value must not stay: a program would keep a copy of what changed.
void renewStamp(const fs::path& file) {
    try {
        // An uninstall has retired the folder: nothing is made in it again.
        if (!DriveSharedState::isBaseDirectoryRetired()) {
            Platform::Files::writeAtomically(file, Platform::Files::randomUUID());
            return;
        }
    } catch (...) {
    }
    std::error_code ec;
    fs::remove(file, ec);
}

// After the keychain call, whatever it answered: the item may have changed all the same.
void changed(const std::optional<std::string>& account) {
    const fs::path file = stampFile();
    renewStamp(file);
    std::lock_guard lock(copiesLock);
    auto& kept = copies();
    for (auto it = kept.begin(); it != kept.end();) {
        if (it->first.first == file && (!account || it->first.second == *account)) {
            it = kept.erase(it);
        } else {
            ++it;
        }
    }
}

// Out of the statuses' range: no read yet.
constexpr std::int64_t noRead = std::numeric_limits<std::int64_t>::min();
std::atomic<std::int64_t> lastStatus{noRead};

// A read of the keychain itself; its status is kept for lastReadStatus.
Keychain::Status readInto(const std::string& account, std::string& bytes) {
    Keychain::Status status = Keychain::copyMatching(baseQuery(account), bytes);
    lastStatus = status;
    if (status != Keychain::success && status != Keychain::itemNotFound) DriveLog::logKeychainReadFailure(account, status);
    return status;
}

std::optional<std::string> readItem(const std::string& account) {
    std::string bytes;
    if (readInto(account, bytes) == Keychain::success) return bytes;
    return std::nullopt;
}

// Reads the item and keeps it under the stamp read before it.
std::optional<std::string> readAndKeep(const std::string& account, const fs::path& file, const std::string& seen) {
    auto bytes = readItem(account);
    std::lock_guard lock(copiesLock);
    if (bytes && !seen.empty()) {
        copies()[{file, account}] = Copy{seen, *bytes};
    } else {
        copies().erase({file, account});
    }
    return bytes;
}

std::string stampOf(const fs::path& file) {
    if (auto value = Platform::Files::readAll(file); value && !value->empty()) return *value;
    if (DriveSharedState::isBaseDirectoryRetired()) return {};
    // None yet (a keychain written before stamps were kept): one is made, before the item is read.
    try {
        Platform::Files::writeAtomically(file, Platform::Files::randomUUID());
    } catch (...) {
        return {};
    }
    return Platform::Files::readAll(file).value_or(std::string());
}

}  // namespace

Keychain::Query baseQuery(const std::string& account) {
    return Keychain::Query{service, account, DriveSharedState::appGroupIdentifier()};
}

fs::path stampFile() { return DriveSharedState::stateDirectory() / ".keychain-stamp"; }

std::string stamp() { return stampOf(stampFile()); }

std::optional<std::string> read(const std::string& account) {
    const fs::path file = stampFile();
    const std::string seen = stampOf(file);
    if (!seen.empty()) {
        std::lock_guard lock(copiesLock);
        auto it = copies().find({file, account});
        if (it != copies().end() && it->second.stamp == seen) return it->second.bytes;
    }
    return readAndKeep(account, file, seen);
}

std::optional<std::string> readFresh(const std::string& account) {
    const fs::path file = stampFile();
    return readAndKeep(account, file, stampOf(file));
}

Keychain::Status readStatus(const std::string& account) {
    std::string bytes;
    return readInto(account, bytes);
}

Keychain::Status readStatus(const std::string& account, Keychain::Backend& through) {
    std::string bytes;
    return through.copyMatching(baseQuery(account), bytes);
}

std::optional<Keychain::Status> lastReadStatus() {
    std::int64_t status = lastStatus;
    if (status == noRead) return std::nullopt;
    return static_cast<Keychain::Status>(status);
}

bool save(const std::string& bytes, const std::string& account) {
    Keychain::Query query = baseQuery(account);
    Keychain::Status status = Keychain::add(query, bytes);
    if (status == Keychain::duplicateItem) status = Keychain::update(query, bytes);
    changed(account);
    if (status == Keychain::success) return true;
    DriveLog::logKeychainSaveFailure(account, status);
    return false;
}

Keychain::Status deleteItem(const std::string& account) {
    Keychain::Status status = Keychain::remove(baseQuery(account));
    changed(account);
    return status;
}

void deleteAll() {
    Keychain::Query query = baseQuery("");
    query.account.reset();
    Keychain::Status status = Keychain::remove(query);
    changed(std::nullopt);
    if (status != Keychain::success && status != Keychain::itemNotFound) DriveLog::logKeychainDeleteFailure(status);
}

}  // namespace DriveKeychain
