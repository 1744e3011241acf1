#pragma once
// The framework's errors: a domain and a code, as the extension answers the system with them and the
// system reports them to the application. Completions carry errors as std::exception_ptr, so an
// error that is not the framework's (a service error, a store error) passes through unchanged.
#include "Platform/FileProvider/Item.h"

#include <exception>
#include <optional>
#include <string>

namespace Platform::FileProvider {

class Error : public std::exception {
public:
    // The file provider's own errors.
    static constexpr const char* fileProviderDomain = "FileProviderErrorDomain";
    // General errors of the platform that the extension answers with too.
    static constexpr const char* coreDomain = "CoreErrorDomain";

    enum class Code : int {
        notAuthenticated = -1000,
        filenameCollision = -1001,
        syncAnchorExpired = -1002,
        serverUnreachable = -1004,
        noSuchItem = -1005,
        cannotSynchronize = -2005,
        excludedFromSync = -2010,
        // The host's answers to manager calls.
        domainNotFound = -2100,
        domainDisconnected = -2101,
        invalidDomain = -2102,
    };
    // Codes of the core domain.
    static constexpr int fileReadNoPermission = 257;
    static constexpr int featureUnsupported = 3328;
    // A file could not be written for want of room on its disk (or of the user's quota there).
    static constexpr int fileWriteOutOfSpace = 640;

    Error(std::string domain, int code, std::optional<std::string> localizedDescription = std::nullopt);
    // A file provider error with an empty user info.
    static Error fileProvider(Code code);
    // No such item, naming the item that does not exist.
    static Error nonExistentItem(const ItemIdentifier& identifier);
    static Error featureUnsupportedError();
    static Error fileReadNoPermissionError(std::string localizedDescription);
    static Error fileWriteOutOfSpaceError();

    const std::string& domain() const { return domain_; }
    int code() const { return code_; }
    // A file provider error of that code.
    bool is(Code code) const;
    bool isCore(int code) const { return domain_ == coreDomain && code_ == code; }
    // The description given in the user info, else the code's own text.
    std::string localizedDescription() const;
    // Whether the error carries a user info (a description or an item).
    bool hasUserInfo() const { return description_.has_value() || item_.has_value(); }
    const std::optional<ItemIdentifier>& itemIdentifier() const { return item_; }
    const char* what() const noexcept override { return what_.c_str(); }

    std::exception_ptr pointer() const { return std::make_exception_ptr(*this); }
    // The framework error a pointer holds; nothing for a null pointer or any other error.
    static std::optional<Error> from(const std::exception_ptr& error);

private:
    std::string domain_;
    int code_;
    std::optional<std::string> description_;
    std::optional<ItemIdentifier> item_;
    std::string what_;
};

inline std::exception_ptr makeError(Error::Code code) { return Error::fileProvider(code).pointer(); }

// The text of any error for a log line or a message: a framework error's localized description, an
// exception's what(), or a fixed text for anything else.
std::string describe(const std::exception_ptr& error);

}  // namespace Platform::FileProvider
