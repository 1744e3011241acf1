/*
 * Decides who may sign in and which requests count as signed in, keeping its state in memory in
 * maps keyed mostly by random tokens. login, the two-factor calls and pollSSO each prove an
 * account in their own way and then meet in signedInAnswer, which either reports a device denial
 * or issues a token pair. An unregistered device goes through applyForDevice, is approved by
 * setDeviceState and then signs in again with its device token. Later requests pass authenticate,
 * and refresh swaps one pair for the next. Expiry is measured against clock_, and a token is
 * expired from the very instant of its expiresAt.
 */
#include "Emulator/Accounts.h"

#include "Platform/Files.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace Emulator {
namespace {

using nlohmann::json;

// A missing key, a value of another JSON type and a body that is no object all give nullopt, so
// callers need one check. An empty string counts as present.
std::optional<std::string> text(const json& body, const char* key) {
    if (!body.is_object()) return std::nullopt;
    auto found = body.find(key);
    if (found == body.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

bool equalIgnoringASCIICase(const std::string& a, const std::string& b) {
    // The sizes are compared first because std::equal reads as many characters of b as a has. The
    // lambda takes unsigned char since std::tolower is undefined for negative values, which bytes
    // above 0x7F would be as plain char.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// Characters outside the Basic Multilingual Plane (emoji and the like) are four bytes in UTF-8;
// the service's store refuses them in free text.
bool hasCharacterBeyondBMP(const std::string& s) {
    // Only the lead byte of a four-byte sequence reaches 0xF0: U+1F600 is F0 9F 98 80 and is
    // caught, while a Japanese character such as E3 81 82 passes. Without the cast a signed char
    // would never compare as that large.
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0xF0; });
}

Reply invalidInput() { return Reply::error(422, "The given data was invalid."); }
Reply unauthenticated() { return Reply::error(401, "Unauthenticated."); }

// Turns a code of deviceRefusalCode into the wording of the sign-in answer. The last line takes
// whatever is left, which is DEVICE_STOPPED.
const char* deviceStatusText(const std::string& code) {
    if (code == "DEVICE_NOT_REGISTERED") return "not_registered";
    if (code == "DEVICE_APPROVAL_PENDING") return "pending";
    if (code == "DEVICE_REJECTED") return "rejected";
    return "stopped";
}

std::optional<std::string> bearer(const std::string& authorization) {
    static const std::string prefix = "Bearer ";
    // The prefix is matched exactly, case and space included, and something must follow it:
    // "Bearer abc" gives "abc", while "Bearer " alone gives nullopt.
    if (authorization.size() <= prefix.size() || authorization.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    return authorization.substr(prefix.size());
}

}  // namespace

Accounts::Accounts(std::shared_ptr<Platform::Clock> clock) : clock_(std::move(clock)) {}

// Both ways of finding an account must stay unambiguous, so either clash throws before anything is
// stored. With "acme" and "ann" present, "ACME" and "ann" is refused too.
void Accounts::add(const Account& account) {
    if (find(account.userId) || find(account.company, account.loginId))
        throw std::invalid_argument("an account with this user id or login already exists");
    accounts_.push_back(account);
}

// The pointer leads into accounts_, so a later add may invalidate it; use it within the call and
// don't store it.
const Account* Accounts::find(std::int64_t userId) const {
    auto it = std::find_if(accounts_.begin(), accounts_.end(), [&](const Account& a) { return a.userId == userId; });
    return it == accounts_.end() ? nullptr : &*it;
}

const Account* Accounts::find(const std::string& company, const std::string& loginId) const {
    auto it = std::find_if(accounts_.begin(), accounts_.end(), [&](const Account& a) {
        return equalIgnoringASCIICase(a.company, company) && a.loginId == loginId;
    });
    return it == accounts_.end() ? nullptr : &*it;
}

// Every kind of token comes from here. What a token is good for depends on the map it is filed in,
// so an access token presented as a refresh token is simply not found.
std::string Accounts::newToken() { return Platform::Files::randomHex(20); }

// nullopt means that the device may proceed. A missing token, an unknown one and one that belongs
// to another user give the same code, so a device approved for one account does not count for
// another.
std::optional<std::string> Accounts::deviceRefusalCode(const Account& account,
                                                       const std::optional<std::string>& deviceToken) const {
    if (!account.requiresDeviceApproval) return std::nullopt;
    auto device = deviceToken ? devices_.find(*deviceToken) : devices_.end();
    if (device == devices_.end() || device->second.userId != account.userId) return "DEVICE_NOT_REGISTERED";
    switch (device->second.state) {
    case DeviceState::approved: return std::nullopt;
    case DeviceState::pending: return "DEVICE_APPROVAL_PENDING";
    case DeviceState::rejected: return "DEVICE_REJECTED";
    case DeviceState::stopped: return "DEVICE_STOPPED";
    }
    return "DEVICE_NOT_REGISTERED";
}

// Files both tokens under one reading of the clock. With the default lifetimes a pair issued at
// 12:00 has an access token that ends at 13:00 and a refresh token that lasts thirty days. The
// refresh entry remembers its access token so that refresh and logout can end the two together.
TokenPair Accounts::issueTokens(std::int64_t userId) {
    TokenPair pair{newToken(), newToken()};
    auto now = clock_->now();
    access_[pair.accessToken] = Access{userId, now + accessLifetime_};
    refresh_[pair.refreshToken] = Refresh{userId, now + refreshLifetime_, pair.accessToken, false};
    return pair;
}

json Accounts::signedInAnswer(const Account& account, const std::optional<std::string>& deviceToken, bool* denied) {
    json answer = {{"userId", account.userId}, {"loginId", account.loginId}, {"two_factor", false}};
    *denied = false;
    // A denial is still a successful answer for the client to act on: it carries the device's
    // status but no access or refresh token.
    if (auto code = deviceRefusalCode(account, deviceToken)) {
        *denied = true;
        answer["device_status"] = deviceStatusText(*code);
        // Only these two states let the device apply, so only they get an application token. A
        // pending or stopped device receives its status alone.
        if (*code == "DEVICE_NOT_REGISTERED" || *code == "DEVICE_REJECTED") {
            std::string applicationToken = newToken();
            applicationTokens_[applicationToken] = account.userId;
            answer["device_application_token"] = applicationToken;
        }
        if (*code == "DEVICE_REJECTED") {
            // The lookup cannot fail: DEVICE_REJECTED arises only when deviceToken was given and
            // found in devices_. A rejection without a reason is sent as JSON null.
            const auto& reason = devices_.at(*deviceToken).rejectionReason;
            answer["rejection_reason"] = reason ? json(*reason) : json(nullptr);
        }
        return answer;
    }
    if (account.requiresDeviceApproval) answer["device_status"] = "approved";
    TokenPair pair = issueTokens(account.userId);
    answer["userAccessToken"] = pair.accessToken;
    answer["refreshToken"] = pair.refreshToken;
    answer["size"] = 0;
    answer["max_folder_depth"] = account.maxFolderDepth;
    return answer;
}

// The order of the checks decides what a caller learns: an unknown login gives 404, a wrong
// password 401, and the account's pending set-up steps show only after the right password.
Reply Accounts::login(const json& body, const std::optional<std::string>& deviceToken) {
    auto domain = text(body, "domain"), loginId = text(body, "loginId"), password = text(body, "password");
    if (!domain || !loginId || !password) return invalidInput();
    const Account* account = find(*domain, *loginId);
    if (!account) return Reply::error(404, "The company domain or login id was not found.");
    if (account->password != *password) return Reply::error(401, "The login id or password is incorrect.", "INVALID_CREDENTIALS");
    if (account->firstTimeLogin) return Reply::error(403, "The initial password has not been set.", "FIRST_TIME_LOGIN");
    if (account->twoFactorSetupRequired) return Reply::error(412, "Two-factor authentication must be set up first.");
    // The right password alone earns a challenge lasting ten minutes. The device is not looked at
    // until the challenge is passed.
    if (account->totpCode) {
        std::string token = newToken();
        challenges_[token] = Challenge{account->userId, clock_->now() + std::chrono::minutes(10)};
        return Reply::json(200, {{"two_factor", true}, {"totp_token", token}});
    }
    bool denied;
    return Reply::json(200, signedInAnswer(*account, deviceToken, &denied));
}

// Shared end of both second-factor calls, which differ only in check. The check runs after the
// challenge and account are known to be good, because the recovery check uses up a code when it
// succeeds.
Reply Accounts::challengeAnswer(const std::string& totpToken, const std::optional<std::string>& deviceToken,
                                const std::function<bool(const Account&)>& check) {
    auto challenge = challenges_.find(totpToken);
    if (challenge == challenges_.end() || clock_->now() >= challenge->second.expiresAt)
        return Reply::error(401, "The two-factor challenge has expired.", "TWO_FACTOR_EXPIRED");
    const Account* account = find(challenge->second.userId);
    if (!account) return Reply::error(404, "The account no longer exists.");
    // A wrong code leaves the challenge open for another try.
    if (!check(*account)) return Reply::error(401, "The code is incorrect.", "TWO_FACTOR_INVALID");
    // A passed challenge is gone even when signedInAnswer then denies the device, so that device
    // has to begin again with login.
    challenges_.erase(challenge);
    bool denied;
    return Reply::json(200, signedInAnswer(*account, deviceToken, &denied));
}

Reply Accounts::twoFactorCode(const json& body, const std::optional<std::string>& deviceToken) {
    auto token = text(body, "totp_token"), code = text(body, "totp_code");
    if (!token || !code) return invalidInput();
    return challengeAnswer(*token, deviceToken, [&](const Account& a) { return a.totpCode && *a.totpCode == *code; });
}

Reply Accounts::twoFactorRecovery(const json& body, const std::optional<std::string>& deviceToken) {
    auto token = text(body, "totp_token"), code = text(body, "recovery_code");
    if (!token || !code) return invalidInput();
    return challengeAnswer(*token, deviceToken, [&](const Account& a) {
        // Used codes are kept per user rather than per challenge, so a code spent in one sign-in
        // is refused in the next. It is recorded here because a true result leads straight on to
        // success.
        auto& used = usedRecoveryCodes_[a.userId];
        bool known = std::find(a.recoveryCodes.begin(), a.recoveryCodes.end(), *code) != a.recoveryCodes.end();
        if (!known || std::find(used.begin(), used.end(), *code) != used.end()) return false;
        used.push_back(*code);
        return true;
    });
}

// The message is checked before the application token is taken, so a refused message leaves the
// token usable for another try.
Reply Accounts::applyForDevice(const json& body) {
    auto token = text(body, "device_application_token");
    if (!token) return invalidInput();
    // The message may be left out, but when the key is there it must hold a string; null or a
    // number gives 422.
    if (body.contains("message") && !body["message"].is_string()) return invalidInput();
    if (auto message = text(body, "message"); message && hasCharacterBeyondBMP(*message)) return invalidInput();
    auto application = applicationTokens_.find(*token);
    if (application == applicationTokens_.end())
        return Reply::error(400, "The device application token is not valid.", "INVALID_APPLICATION_TOKEN");
    std::int64_t userId = application->second;
    applicationTokens_.erase(application);
    std::string deviceToken = newToken();
    // The device starts as pending under a new token, which the client sends from now on. Until
    // setDeviceState approves it, signing in answers with the pending status.
    devices_[deviceToken] = Device{userId, DeviceState::pending, std::nullopt};
    return Reply::json(200, {{"device_status", "pending"}, {"device_token", deviceToken}});
}

Reply Accounts::pollSSO(const json& body, const std::optional<std::string>& deviceToken) {
    auto sessionId = text(body, "sessionId");
    if (!sessionId) return invalidInput();
    auto session = ssoSessions_.find(*sessionId);
    // The browser has not reached the service yet, or is still signing in.
    if (session == ssoSessions_.end() || (!session->second.userId && !session->second.failed))
        return Reply::json(200, {{"result", 0}});
    // The result is 0 while the browser is busy, 1 with the sign-in answer and 2 on failure. A
    // failed session stays in the map, so polling again repeats the 2.
    if (session->second.failed) return Reply::json(200, {{"result", 2}});
    const Account* account = find(*session->second.userId);
    if (!account) return Reply::json(200, {{"result", 2}});
    bool denied;
    json answer = signedInAnswer(*account, deviceToken, &denied);
    answer.erase("two_factor");
    answer["result"] = 1;
    // The tokens are handed out once; a denied device may poll again after its approval.
    if (!denied) ssoSessions_.erase(session);
    return Reply::json(200, answer);
}

// Unlike the sign-in calls, a missing token answers 401 here. The device is checked before
// anything is spent, so a refusal with 403 leaves the refresh token good for use after approval.
Reply Accounts::refresh(const json& body, const std::optional<std::string>& deviceToken) {
    auto token = text(body, "refreshToken");
    if (!token) return Reply::error(401, "The refresh token is invalid.");
    auto found = refresh_.find(*token);
    if (found == refresh_.end() || found->second.spent || clock_->now() >= found->second.expiresAt)
        return Reply::error(401, "The refresh token is invalid.", "INVALID_REFRESH_TOKEN");
    const Account* account = find(found->second.userId);
    if (!account) return Reply::error(401, "The refresh token is invalid.");
    if (auto code = deviceRefusalCode(*account, deviceToken)) return Reply::error(403, "This device is not allowed.", *code);
    // Single use: the spent token and the access token issued with it stop working.
    found->second.spent = true;
    access_.erase(found->second.accessToken);
    TokenPair pair = issueTokens(account->userId);
    return Reply::json(200, {{"userId", account->userId},
                             {"loginId", account->loginId},
                             {"userAccessToken", pair.accessToken},
                             {"refreshToken", pair.refreshToken},
                             {"max_folder_depth", account->maxFolderDepth}});
}

// Ends one sign-in: the access token is erased and the refresh token issued with it is spent.
// Other pairs of the same user go on working.
Reply Accounts::logout(const std::string& authorization) {
    auto token = bearer(authorization);
    auto found = token ? access_.find(*token) : access_.end();
    if (found == access_.end() || clock_->now() >= found->second.expiresAt) return unauthenticated();
    for (auto& [refreshToken, refresh] : refresh_)
        if (refresh.accessToken == *token) refresh.spent = true;
    access_.erase(found);
    return Reply::json(200, json::object());
}

// A 401 means the access token no longer works; a 403 means that it does but the device is
// refused. The Caller is a copy, so it stays valid when accounts_ changes.
std::variant<Caller, Reply> Accounts::authenticate(const std::string& authorization,
                                                   const std::optional<std::string>& deviceToken) {
    auto token = bearer(authorization);
    auto found = token ? access_.find(*token) : access_.end();
    if (found == access_.end() || clock_->now() >= found->second.expiresAt) return unauthenticated();
    const Account* account = find(found->second.userId);
    if (!account) return unauthenticated();
    if (auto code = deviceRefusalCode(*account, deviceToken)) return Reply::error(403, "This device is not allowed.", *code);
    return Caller{account->userId, account->userName, account->maxFolderDepth};
}

// Replaces whatever was stored for the session, an earlier failure included. The next poll with
// this session id then receives the result.
void Accounts::completeSSO(const std::string& sessionId, std::int64_t userId) {
    if (!find(userId)) throw std::invalid_argument("no account with this user id");
    ssoSessions_[sessionId] = SSOSession{userId, false};
}

void Accounts::failSSO(const std::string& sessionId) { ssoSessions_[sessionId] = SSOSession{std::nullopt, true}; }

std::string Accounts::registerDevice(std::int64_t userId, DeviceState state) {
    std::string token = newToken();
    devices_[token] = Device{userId, state, std::nullopt};
    return token;
}

void Accounts::setDeviceState(const std::string& deviceToken, DeviceState state, const std::optional<std::string>& reason) {
    auto device = devices_.find(deviceToken);
    if (device == devices_.end()) throw std::invalid_argument("unknown device token");
    device->second.state = state;
    // A reason is kept only with a rejection, so approving a device that was rejected clears the
    // old one.
    device->second.rejectionReason = state == DeviceState::rejected ? reason : std::nullopt;
}

std::optional<DeviceState> Accounts::deviceState(const std::string& deviceToken) const {
    auto device = devices_.find(deviceToken);
    if (device == devices_.end()) return std::nullopt;
    return device->second.state;
}

std::vector<std::string> Accounts::deviceTokens(std::int64_t userId) const {
    std::vector<std::string> tokens;
    for (const auto& [token, device] : devices_)
        if (device.userId == userId) tokens.push_back(token);
    return tokens;
}

void Accounts::expireAccessTokens() {
    // The entries stay but end at the clock's epoch, so any present time counts as past it.
    // Refresh tokens are untouched, which leaves the client able to obtain a new pair.
    for (auto& [token, access] : access_) access.expiresAt = Platform::TimePoint{};
}

void Accounts::expireRefreshTokens() {
    for (auto& [token, refresh] : refresh_) refresh.expiresAt = Platform::TimePoint{};
}

// Applies to pairs issued from now on; tokens already handed out keep the expiry they were given.
void Accounts::setTokenLifetimes(std::chrono::seconds access, std::chrono::seconds refresh) {
    accessLifetime_ = access;
    refreshLifetime_ = refresh;
}

// Expired entries can still be in access_, so its size would be too high. Revoked tokens are
// erased and so never counted.
std::size_t Accounts::liveAccessTokens() const {
    auto now = clock_->now();
    return static_cast<std::size_t>(
        std::count_if(access_.begin(), access_.end(), [&](const auto& entry) { return now < entry.second.expiresAt; }));
}

}  // namespace Emulator
