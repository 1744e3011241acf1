#pragma once
// The sign-in side of the emulated service: accounts with passwords, two-factor challenges, single
// sign-on sessions, device applications and their approval, access and refresh tokens with expiry
// and single-use rotation. Not thread-safe: the Service serialises every call.
#include "Emulator/Reply.h"
#include "Platform/Clock.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace Emulator {

struct Account {
    std::string company;  // company domain; compared without regard to ASCII case
    std::string loginId;
    std::string password;
    std::int64_t userId = 0;
    std::string userName;
    std::int64_t maxFolderDepth = 10;
    std::optional<std::string> totpCode;     // set: the account must pass a two-factor challenge
    std::vector<std::string> recoveryCodes;  // each usable once
    // Data requests and refreshes need an approved device (X-Device-Token); as on the service, this
    // is the usual case, and accounts without it are the exception.
    bool requiresDeviceApproval = true;
    bool firstTimeLogin = false;          // password never set on the web: 403 FIRST_TIME_LOGIN
    bool twoFactorSetupRequired = false;  // the company demands two-factor set-up first: 412
};

enum class DeviceState { pending, approved, rejected, stopped };

// Who sent a data request, once its access token and device passed.
struct Caller {
    std::int64_t userId = 0;
    std::string userName;
    std::int64_t maxFolderDepth = 0;
};

struct TokenPair {
    std::string accessToken;
    std::string refreshToken;
};

class Accounts {
public:
    explicit Accounts(std::shared_ptr<Platform::Clock> clock);

    void add(const Account& account);
    const Account* find(std::int64_t userId) const;
    const Account* find(const std::string& company, const std::string& loginId) const;

    // The sign-in endpoints. `deviceToken` is the request's X-Device-Token, absent when not sent.
    Reply login(const nlohmann::json& body, const std::optional<std::string>& deviceToken);
    Reply twoFactorCode(const nlohmann::json& body, const std::optional<std::string>& deviceToken);
    Reply twoFactorRecovery(const nlohmann::json& body, const std::optional<std::string>& deviceToken);
    Reply applyForDevice(const nlohmann::json& body);
    Reply pollSSO(const nlohmann::json& body, const std::optional<std::string>& deviceToken);
    Reply refresh(const nlohmann::json& body, const std::optional<std::string>& deviceToken);
    Reply logout(const std::string& authorization);
    // A data request's Authorization header and device token: the caller, or the refusal to send.
    std::variant<Caller, Reply> authenticate(const std::string& authorization, const std::optional<std::string>& deviceToken);

    // Control.
    void completeSSO(const std::string& sessionId, std::int64_t userId);
    void failSSO(const std::string& sessionId);
    std::string registerDevice(std::int64_t userId, DeviceState state);
    void setDeviceState(const std::string& deviceToken, DeviceState state, const std::optional<std::string>& reason = {});
    std::optional<DeviceState> deviceState(const std::string& deviceToken) const;
    std::vector<std::string> deviceTokens(std::int64_t userId) const;
    TokenPair issueTokens(std::int64_t userId);
    void expireAccessTokens();
    void expireRefreshTokens();
    void setTokenLifetimes(std::chrono::seconds access, std::chrono::seconds refresh);
    std::size_t liveAccessTokens() const;

private:
    struct Device {
        std::int64_t userId;
        DeviceState state;
        std::optional<std::string> rejectionReason;
    };
    struct Access {
        std::int64_t userId;
        Platform::TimePoint expiresAt;
    };
    struct Refresh {
        std::int64_t userId;
        Platform::TimePoint expiresAt;
        std::string accessToken;  // the access token issued with it, revoked when it is spent
        bool spent = false;
    };
    struct Challenge {
        std::int64_t userId;
        Platform::TimePoint expiresAt;
    };
    struct SSOSession {
        std::optional<std::int64_t> userId;
        bool failed = false;
    };

    // The answer of a password, code or single sign-on success: a device denial or the tokens.
    nlohmann::json signedInAnswer(const Account& account, const std::optional<std::string>& deviceToken, bool* denied);
    // The device code that refuses this user's device, when the account requires approval.
    std::optional<std::string> deviceRefusalCode(const Account& account, const std::optional<std::string>& deviceToken) const;
    Reply challengeAnswer(const std::string& totpToken, const std::optional<std::string>& deviceToken,
                          const std::function<bool(const Account&)>& check);
    std::string newToken();

    std::shared_ptr<Platform::Clock> clock_;
    std::chrono::seconds accessLifetime_{3600};
    std::chrono::seconds refreshLifetime_{30 * 24 * 3600};
    std::vector<Account> accounts_;
    std::map<std::string, Device> devices_;                  // by device token
    std::map<std::string, std::int64_t> applicationTokens_;  // single use
    std::map<std::string, Access> access_;
    std::map<std::string, Refresh> refresh_;
    std::map<std::string, Challenge> challenges_;
    std::map<std::string, SSOSession> ssoSessions_;
    std::map<std::int64_t, std::vector<std::string>> usedRecoveryCodes_;
};

}  // namespace Emulator
