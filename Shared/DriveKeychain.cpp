#include "Shared/DriveKeychain.h"

#include "Shared/DriveLogMessages.h"
#include "Shared/DriveSharedState.h"

#include <atomic>
#include <cstdint>
#include <limits>

namespace Keychain = Platform::Keychain;

namespace DriveKeychain {

Keychain::Query baseQuery(const std::string& account) {
    return Keychain::Query{service, account, DriveSharedState::appGroupIdentifier()};
}

namespace {

// Out of the statuses' range: no read yet.
constexpr std::int64_t noRead = std::numeric_limits<std::int64_t>::min();
std::atomic<std::int64_t> lastStatus{noRead};

Keychain::Status readInto(const std::string& account, std::string& bytes) {
    Keychain::Status status = Keychain::copyMatching(baseQuery(account), bytes);
    lastStatus = status;
    if (status != Keychain::success && status != Keychain::itemNotFound) DriveLog::logKeychainReadFailure(account, status);
    return status;
}

}  // namespace

std::optional<std::string> read(const std::string& account) {
    std::string bytes;
    if (readInto(account, bytes) == Keychain::success) return bytes;
    return std::nullopt;
}

Keychain::Status readStatus(const std::string& account) {
    std::string bytes;
    return readInto(account, bytes);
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
    if (status == Keychain::success) return true;
    DriveLog::logKeychainSaveFailure(account, status);
    return false;
}

Keychain::Status deleteItem(const std::string& account) { return Keychain::remove(baseQuery(account)); }

void deleteAll() {
    Keychain::Query query = baseQuery("");
    query.account.reset();
    Keychain::Status status = Keychain::remove(query);
    if (status != Keychain::success && status != Keychain::itemNotFound) DriveLog::logKeychainDeleteFailure(status);
}

}  // namespace DriveKeychain
