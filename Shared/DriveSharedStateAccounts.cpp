/*
 * Tracks which account the process works for and gives each account a directory of its own. An
 * account becomes a key, the key a path under accounts/, and the account.json there leads from the
 * key back to the account. currentAccount() decides for the rest: a scope open on the thread wins
 * over the process-wide selection, which a mutex guards together with its unresolved flag. The old
 * layout is moved into the same directories and its account then made active.
 */
#include "Shared/DriveSharedStateAccounts.h"

#include "Platform/Files.h"
#include "Platform/SafePath.h"
#include "Platform/Unicode.h"
#include "Shared/DriveAccountKey.h"
#include "Shared/DriveLogMessages.h"
#include "Shared/DriveSharedState.h"
#include "Shared/DriveSharedStateFiles.h"
#include "Shared/JSONCoding.h"

#include <mutex>

namespace fs = std::filesystem;

namespace DriveSharedState {

namespace {

std::mutex currentAccountMutex;
std::optional<Account>& currentAccountStorage() {
    static std::optional<Account> account;
    return account;
}
bool selectionUnresolved = false;  // guarded by currentAccountMutex
// The account an AccountScope binds on this thread; none while no scope is open.
thread_local std::optional<std::optional<Account>> scopedAccount;

// The items of the old single-account layout that belong to the account, in the order they move.
const char* const legacyAccountItems[] = {
    "session.json",        "auth-expired.json", "metadata.sqlite", "metadata.sqlite-wal",
    "metadata.sqlite-shm", "Thumbnails",        "ConflictBackups", ".token-lock",
};

// The account fields of a session.json of older versions. The record must decode as a whole (its
// token fields present), but nothing beyond the account leaves this function: the session itself
// is imported into the keychain later, from the moved file.
std::optional<Account> accountOfLegacySession(const fs::path& file) {
    auto json = readJSON(file);
    if (!json) return std::nullopt;
    try {
        const auto& object = JSONCoding::requireObject(*json, "session");
        Account account;
        account.domain = JSONCoding::requiredString(object, "domain");
        account.loginId = JSONCoding::requiredString(object, "loginId");
        JSONCoding::requiredString(object, "accessToken");
        JSONCoding::requiredString(object, "refreshToken");
        account.userId = JSONCoding::optionalInt64(object, "userId");
        if (const auto* refreshedAt = JSONCoding::member(object, "refreshedAt"); refreshedAt && !refreshedAt->is_number()) {
            return std::nullopt;
        }
        // The result is dropped; the call is made only for what it may throw.
        JSONCoding::optionalInt64(object, "maxFolderDepth");
        return account;
    } catch (...) {
        return std::nullopt;
    }
}

fs::path accountsDirectory() { return stateDirectory() / "accounts"; }

}  // namespace

// MARK: Account

Account Account::fromJSON(const nlohmann::json& j) {
    const auto& object = JSONCoding::requireObject(j, "Account");
    Account account;
    account.domain = JSONCoding::requiredString(object, "domain");
    account.loginId = JSONCoding::requiredString(object, "loginId");
    account.userId = JSONCoding::optionalInt64(object, "userId");
    return account;
}

nlohmann::ordered_json Account::toJSON() const {
    nlohmann::ordered_json out;
    out["domain"] = domain;
    out["loginId"] = loginId;
    JSONCoding::put(out, "userId", userId);
    return out;
}

std::string accountKey(const Account& account) {
    // Domain "example.com" with user id 42 gives "example.com-42"; without an id, login "a@b"
    // gives "example.com-a_b". The replacement cannot be undone, so the account itself has to be
    // read back from account.json.
    std::string raw = account.domain + "-" + (account.userId ? std::to_string(*account.userId) : account.loginId);
    std::u32string scalars = Platform::Unicode::toScalars(raw);
    // Works on scalars, not bytes, so a letter of several bytes stays whole.
    for (char32_t& c : scalars) {
        bool kept = Platform::Unicode::isLetterMarkOrNumber(c) || c == U'-' || c == U'_' || c == U'.';
        if (!kept) c = U'_';
    }
    return Platform::Unicode::fromScalars(scalars);
}

// Accepts the characters accountKey() lets through, so "/" or "@" is refused here instead of
// replaced. The two dot names need their own test, as their characters alone would pass.
bool isAccountKey(std::string_view key) {
    if (key.empty() || key == "." || key == "..") return false;
    if (key.find('\0') != std::string_view::npos) return false;
    std::u32string scalars = Platform::Unicode::toScalars(std::string(key));
    if (Platform::Unicode::fromScalars(scalars) != key) return false;  // not valid UTF-8
    for (char32_t c : scalars) {
        if (!(Platform::Unicode::isLetterMarkOrNumber(c) || c == U'-' || c == U'_' || c == U'.')) return false;
    }
    return true;
}

// MARK: Directories

fs::path accountDirectory(const Account& account) {
    std::string key = accountKey(account);
    fs::path dir;
    try {
        dir = Platform::SafePath::join(accountsDirectory(), key);
    } catch (const Platform::SafePath::UnsafeComponent&) {
        // Every key holds "-", so it is never "." or ".."; should that ever change, its dots go too.
        for (char& c : key) {
            if (c == '.') c = '_';
        }
        dir = accountsDirectory() / key;
    }
    // After retirement the path is still answered, but the folders are not made.
    if (isBaseDirectoryRetired()) return dir;
    // accounts/ gets its own call, so that it is made private as well as the folder inside it.
    Platform::Files::makePrivateDirectory(dir.parent_path());
    Platform::Files::makePrivateDirectory(dir);
    return dir;
}

std::optional<fs::path> existingAccountDirectory(const std::string& key) {
    try {
        // Existence is not tested here; loadAccount() learns of a missing directory when it gets
        // no account.json.
        return Platform::SafePath::join(accountsDirectory(), key);
    } catch (const Platform::SafePath::UnsafeComponent&) {
        return std::nullopt;
    }
}

std::optional<Account> loadAccount(const std::string& key) {
    auto dir = existingAccountDirectory(key);
    if (!dir) return std::nullopt;
    auto json = readJSON(*dir / "account.json");
    if (!json) return std::nullopt;
    try {
        return Account::fromJSON(*json);
    } catch (...) {
        return std::nullopt;
    }
}

// MARK: Current account

std::optional<Account> currentAccount() {
    // The outer optional says whether a scope is open, the inner one whether it binds an account.
    // A scope opened with none therefore still hides the process's selection.
    if (scopedAccount) return *scopedAccount;
    std::lock_guard lock(currentAccountMutex);
    return currentAccountStorage();
}

AccountScope::AccountScope(std::optional<Account> account) : previous_(std::move(scopedAccount)) {
    // emplace gives the outer optional a value even when the account is empty, and that value
    // marks the scope as open.
    scopedAccount.emplace(std::move(account));
}

// Must run on the thread that opened the scope, as it writes that thread's own variable; nested
// scopes must close in reverse order.
AccountScope::~AccountScope() { scopedAccount = std::move(previous_); }

void setCurrentAccount(const std::optional<Account>& account) {
    // The account and its flag change under one lock. A scope open on the calling thread keeps
    // answering its own account.
    std::lock_guard lock(currentAccountMutex);
    currentAccountStorage() = account;
    selectionUnresolved = false;
}

bool selectAccount(const std::string& domainIdentifier) {
    const std::string prefix = domainIdentifierPrefix;
    // "VelmoraDrive.example.com-42" passes and leaves the key "example.com-42". "VelmoraDrive"
    // lacks the dot, fails the test and is recognised as the old domain below.
    if (domainIdentifier.compare(0, prefix.size(), prefix) != 0) {
        setCurrentAccount(std::nullopt);
        return domainIdentifier == legacyDomainIdentifier;
    }
    if (auto account = loadAccount(domainIdentifier.substr(prefix.size()))) {
        setCurrentAccount(*account);
        return true;
    }
    DriveLog::logAccountNotFound(domainIdentifier);
    // setCurrentAccount() will not do here: it would clear the flag that this branch has to set.
    std::lock_guard lock(currentAccountMutex);
    currentAccountStorage() = std::nullopt;
    selectionUnresolved = true;
    return false;
}

bool isAccountSelectionUnresolved() {
    if (scopedAccount) return false;
    std::lock_guard lock(currentAccountMutex);
    return selectionUnresolved;
}

fs::path currentAccountDirectory() {
    // Asking for the path also creates the account's folder, unless the base directory is retired.
    if (auto account = currentAccount()) return accountDirectory(*account);
    return stateDirectory();
}

void setActiveAccount(const Account& account) {
    setCurrentAccount(account);
    // selectAccount() later finds the account through this file, while loadActiveAccount() reads
    // the other one.
    writeJSON(account, accountDirectory(account) / "account.json");
    writeJSON(account, stateDirectory() / "active-account.json");
}

std::optional<Account> loadActiveAccount() {
    // Only reads the record; making the account current is left to the caller.
    auto json = readJSON(stateDirectory() / "active-account.json");
    if (!json) return std::nullopt;
    try {
        return Account::fromJSON(*json);
    } catch (...) {
        return std::nullopt;
    }
}

// MARK: Old single-account layout

std::optional<Account> migrateLegacyLayout() {
    fs::path state = stateDirectory();
    // session.json is also the first item moved, so once that has succeeded a further call finds
    // none and answers nothing.
    auto account = accountOfLegacySession(state / "session.json");
    if (!account) return std::nullopt;
    fs::path target = accountDirectory(*account);
    for (const char* name : legacyAccountItems) {
        std::error_code ec;
        fs::path from = state / name;
        // symlink_status looks at the link itself, so a link whose target is gone is still moved.
        if (!fs::exists(fs::symlink_status(from, ec))) continue;
        fs::path to = target / name;
        // Clears the destination first, because a rename onto a directory that is not empty fails;
        // the old layout's item replaces what was there. Errors land in ec and do not stop the
        // remaining items.
        fs::remove_all(to, ec);
        fs::rename(from, to, ec);
    }
    // Comes after the moves, so the account is not made current while its files are still being
    // put in place.
    setActiveAccount(*account);
    DriveLog::logAccountLayoutMigration(accountKey(*account));
    return account;
}

}  // namespace DriveSharedState
