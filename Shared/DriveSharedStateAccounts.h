#pragma once
// DriveSharedState: accounts and the per-account layout of the state directory.
//
//   <state>/.lock, active-account.json, device.json, logs/
//   <state>/accounts/<account key>/account.json, auth-expired.json, device-restriction.json,
//       .token-lock, metadata.sqlite, Thumbnails/, ConflictBackups/
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace DriveSharedState {

struct Account {
    std::string domain;
    std::string loginId;
    std::optional<std::int64_t> userId;

    bool operator==(const Account&) const = default;
    // Strict decoding (throws DecodingError); userId left out when absent.
    static Account fromJSON(const nlohmann::json& j);
    nlohmann::ordered_json toJSON() const;
};

// domain + "-" + (user id, or login id when there is none), every scalar other than a letter, mark,
// number, "-", "_" or "." replaced by one "_".
std::string accountKey(const Account& account);

// <state>/accounts/<account key>, created when missing with mode 0700, as is accounts/; existing
// ones are closed to group and others (failures ignored).
std::filesystem::path accountDirectory(const Account& account);
// The directory of an account key that came from outside (a domain identifier), without creating
// it; nothing for a key that is not one safe path component ("", ".", "..", separators, NUL).
std::optional<std::filesystem::path> existingAccountDirectory(const std::string& accountKey);
// The account recorded in account.json of that key's directory; nothing when the key is unsafe or
// the file is missing or does not decode.
std::optional<Account> loadAccount(const std::string& accountKey);

// The process's current account (absent when the process starts).
std::optional<Account> currentAccount();
// Also ends an unresolved selection (below).
void setCurrentAccount(const std::optional<Account>& account);

// While it lives, this thread's current account is the one given (none: the state directory's own
// files), whatever the process selects meanwhile: work that began for one account, and runs on a
// worker while a sign-in may switch accounts, keeps reading and writing that account's files.
// Scopes nest; each restores what its thread had before.
class AccountScope {
public:
    explicit AccountScope(std::optional<Account> account);
    ~AccountScope();
    AccountScope(const AccountScope&) = delete;
    AccountScope& operator=(const AccountScope&) = delete;

private:
    std::optional<std::optional<Account>> previous_;
};

// The prefix of a File Provider domain identifier that names an account; "VelmoraDrive" alone is the
// single domain of older versions.
inline constexpr const char* domainIdentifierPrefix = "VelmoraDrive.";
inline constexpr const char* legacyDomainIdentifier = "VelmoraDrive";
// Selects the account a domain identifier names: the key behind the prefix (through the safe join)
// and its account.json. With the prefix and no such account (a missing or undecodable file, or a key
// that is not one safe path component) it logs, selects no account and leaves the selection
// unresolved; without the prefix it selects no account. True when an account was selected, or for
// the old single domain.
bool selectAccount(const std::string& domainIdentifier);
// True after a domain identifier named an account that cannot be found. The process then has no
// session at all: it never falls back to the state directory's own, so it acts as signed out.
bool isAccountSelectionUnresolved();
// The current account's directory, or the state directory when no account is current.
std::filesystem::path currentAccountDirectory();

// Makes the account current and records it in its account.json and in active-account.json.
void setActiveAccount(const Account& account);
// The account recorded in active-account.json, if any.
std::optional<Account> loadActiveAccount();

// Moves an old single-account layout (a decodable session.json in the state directory) into its
// account directory, makes that account active and answers it; nothing when there is none.
std::optional<Account> migrateLegacyLayout();

}  // namespace DriveSharedState
