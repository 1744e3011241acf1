/*
 * Forwards the keychain calls to one process-wide backend and implements the in-memory one. The
 * backend is created on first use and can be swapped under a lock. Each MemoryBackend operation
 * takes the object's own mutex, then lets begin count the call and supply a preset status before
 * any item is touched.
 */
#include "Platform/Keychain.h"

namespace Platform::Keychain {

namespace {
std::mutex backendMutex;
std::shared_ptr<Backend>& installedBackend() {
    static std::shared_ptr<Backend> installed;
    return installed;
}
}  // namespace

// The lock covers only the pointer, not the keychain call made through it. The returned share
// keeps the backend alive if setBackend swaps it during that call.
std::shared_ptr<Backend> backend() {
    std::lock_guard lock(backendMutex);
    auto& installed = installedBackend();
    if (!installed) installed = std::make_shared<SecretServiceBackend>();
    return installed;
}

void setBackend(std::shared_ptr<Backend> replacement) {
    std::lock_guard lock(backendMutex);
    // A null is stored as it is; the next backend() call then creates a fresh
    // SecretServiceBackend.
    installedBackend() = std::move(replacement);
}

Status add(const Query& query, std::string_view data) { return backend()->add(query, data); }
Status copyMatching(const Query& query, std::string& data) { return backend()->copyMatching(query, data); }
Status update(const Query& query, std::string_view data) { return backend()->update(query, data); }
Status remove(const Query& query) { return backend()->remove(query); }

// MARK: MemoryBackend

std::optional<Status> MemoryBackend::begin(Operation operation) {
    // The caller must hold mutex_. A first access through [] creates a zero count here and an
    // empty status below, which means no failure.
    ++calls_[operation];
    return failures_[operation];
}

bool MemoryBackend::matches(const Key& key, const Query& query) {
    return std::get<0>(key) == query.service && std::get<2>(key) == query.accessGroup &&
           (!query.account || std::get<1>(key) == *query.account);
}

Status MemoryBackend::add(const Query& query, std::string_view data) {
    std::lock_guard lock(mutex_);
    // This comes before the account check, so calls with bad parameters are counted too and a
    // preset status wins.
    if (auto failure = begin(Operation::add)) return *failure;
    if (!query.account) return parameterError;
    Key key{query.service, *query.account, query.accessGroup};
    if (items_.contains(key)) return duplicateItem;
    items_.emplace(std::move(key), std::string(data));
    return success;
}

Status MemoryBackend::copyMatching(const Query& query, std::string& data) {
    std::lock_guard lock(mutex_);
    if (auto failure = begin(Operation::copyMatching)) return *failure;
    // The map is ordered by service, account and group, so without an account the one that sorts
    // first is answered. The output stays untouched when nothing matches.
    for (const auto& [key, secret] : items_) {
        if (!matches(key, query)) continue;
        data = secret;
        return success;
    }
    return itemNotFound;
}

Status MemoryBackend::update(const Query& query, std::string_view data) {
    std::lock_guard lock(mutex_);
    if (auto failure = begin(Operation::update)) return *failure;
    // With an account named, the query gives a complete key and at most one item can match.
    if (!query.account) return parameterError;
    bool found = false;
    for (auto& [key, secret] : items_) {
        if (!matches(key, query)) continue;
        secret = std::string(data);
        found = true;
    }
    return found ? success : itemNotFound;
}

Status MemoryBackend::remove(const Query& query) {
    std::lock_guard lock(mutex_);
    if (auto failure = begin(Operation::remove)) return *failure;
    // A query without an account removes the items of every account in the service and group.
    std::size_t removed = std::erase_if(items_, [&](const auto& entry) { return matches(entry.first, query); });
    return removed > 0 ? success : itemNotFound;
}

void MemoryBackend::setFailure(Operation operation, std::optional<Status> status) {
    std::lock_guard lock(mutex_);
    failures_[operation] = status;
}

int MemoryBackend::calls(Operation operation) const {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(operation);
    return it == calls_.end() ? 0 : it->second;
}

std::optional<std::string> MemoryBackend::item(const std::string& service, const std::string& account,
                                               const std::string& accessGroup) const {
    std::lock_guard lock(mutex_);
    // Reading here bypasses begin, so it neither counts as a call nor meets a preset failure.
    auto it = items_.find(Key{service, account, accessGroup});
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

std::size_t MemoryBackend::itemCount() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

}  // namespace Platform::Keychain
