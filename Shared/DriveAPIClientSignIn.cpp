// The sign-in endpoints: password login, two-factor answers, device application, single sign-on
// poll and the renewal of a stored session, with the small helpers of the sign-in form.
#include "Shared/DriveAPIClient.h"

#include "Platform/Unicode.h"
#include "Shared/DriveLogMessages.h"
#include "Shared/DriveServiceConfiguration.h"

#include <chrono>

using Platform::Http::Request;
using Platform::Http::Response;

// ---- Outcomes ----

DriveLoginOutcome DriveLoginOutcome::make(const DriveLoginResponse& response) {
    // The order of the checks decides the outcome: two-factor first, then a device denial, then
    // the tokens. An answer that asks for the second factor is settled here, before the missing
    // user tokens could make it invalid. An absent flag counts as false.
    if (response.two_factor.value_or(false)) {
        // The caller has to hand this token back through verifyTwoFactorCode or
        // verifyTwoFactorRecovery, so a challenge without one could not be answered and is refused
        // at once.
        if (!response.totp_token || response.totp_token->empty()) throw DriveAPIError::invalidResponse();
        return DriveLoginOutcome{TwoFactorRequired{*response.totp_token}};
    }
    // This must stay ahead of the token check: a denial that carries no tokens would otherwise be
    // reported as an invalid response, and the application token that applyForDevice needs would
    // be lost.
    if (auto denial = DriveDeviceDenial::make(response.device_status, response.device_application_token,
                                              response.rejection_reason))
        return DriveLoginOutcome{DeviceDenied{*denial}};
    // Only presence is checked here, so whoever receives Success may dereference both tokens.
    if (!response.userAccessToken || !response.refreshToken) throw DriveAPIError::invalidResponse();
    return DriveLoginOutcome{Success{response}};
}

// Sorts one poll answer by its result number: 0 means still processing, 2 means failed. Every
// other value goes on to the denial and token checks, so an unknown number ends as Success only if
// both tokens are there.
DriveSSOOutcome DriveSSOOutcome::make(const DriveSSOResponse& response) {
    if (response.result == 0) return DriveSSOOutcome{Processing{}};
    if (response.result == 2) return DriveSSOOutcome{Failed{}};
    if (auto denial = DriveDeviceDenial::make(response.device_status, response.device_application_token,
                                              response.rejection_reason))
        return DriveSSOOutcome{DeviceDenied{*denial}};
    if (!response.userAccessToken || !response.refreshToken) throw DriveAPIError::invalidResponse();
    // The fields are carried over into a login response so that both ways of signing in end in the
    // same Success type. Fields not assigned here keep their defaults, so a new field that callers
    // need must be copied here too.
    DriveLoginResponse signedIn;
    signedIn.userId = response.userId;
    signedIn.loginId = response.loginId;
    signedIn.userAccessToken = response.userAccessToken;
    signedIn.refreshToken = response.refreshToken;
    signedIn.size = response.size;
    signedIn.max_folder_depth = response.max_folder_depth;
    return DriveSSOOutcome{Success{std::move(signedIn)}};
}

// ---- Framing ----

Request DriveAPIClient::makeAuthRequest(std::string_view path, std::string jsonBody,
                                        const std::optional<std::string>& deviceToken) {
    Request request;
    request.method = "POST";
    request.url = Platform::Http::joinURL(baseURL(), path);
    request.timeout = std::chrono::seconds(60);
    request.addHeader("Content-Type", "application/json");
    request.addHeader("Accept", "application/json");
    // Like baseURL() above, this reads the configuration on each call and throws when it cannot be
    // loaded, so that failure comes up before anything is sent.
    request.addHeader("X-V4-Api-Token", configuredAPIKey());
    addDeviceToken(request, deviceToken);
    request.setBody(std::move(jsonBody));
    return request;
}

Response DriveAPIClient::sendAuthRequest(const Request& request, std::stop_token stop) {
    // No 401 rule and no resend: each operation reads every status its own way.
    return sharedSession()->perform(request, stop);
}

// Shared by the password login and both two-factor answers, so a 404 to any of them becomes
// loginTargetNotFound. Other statuses keep their number in the error, which loginErrorMessage
// needs to tell 412 and 403 apart.
DriveLoginOutcome DriveAPIClient::loginOutcome(const Response& response) {
    if (response.status == 200) return DriveLoginOutcome::make(DriveLoginResponse::decode(response.body));
    if (response.status == 404) throw DriveAPIError::loginTargetNotFound();
    throw DriveAPIError::http(static_cast<int>(response.status), response.body);
}

// ---- Endpoints ----

DriveLoginOutcome DriveAPIClient::login(const std::string& domain, const std::string& loginId, const std::string& password,
                                        const std::optional<std::string>& deviceToken, std::stop_token stop) {
    auto body = DriveLoginRequest{domain, loginId, password}.encode();
    return loginOutcome(sendAuthRequest(makeAuthRequest("drive/auth/login", std::move(body), deviceToken), stop));
}

DriveLoginOutcome DriveAPIClient::verifyTwoFactorCode(const std::string& totpToken, const std::string& totpCode,
                                                      const std::optional<std::string>& deviceToken,
                                                      std::stop_token stop) {
    auto body = DriveTwoFactorCodeRequest{totpToken, totpCode}.encode();
    return loginOutcome(
        sendAuthRequest(makeAuthRequest("drive/auth/two-factor-challenge/code", std::move(body), deviceToken), stop));
}

DriveLoginOutcome DriveAPIClient::verifyTwoFactorRecovery(const std::string& totpToken, const std::string& recoveryCode,
                                                          const std::optional<std::string>& deviceToken,
                                                          std::stop_token stop) {
    auto body = DriveTwoFactorRecoveryRequest{totpToken, recoveryCode}.encode();
    return loginOutcome(
        sendAuthRequest(makeAuthRequest("drive/auth/two-factor-challenge/recovery", std::move(body), deviceToken), stop));
}

std::string DriveAPIClient::applyForDevice(const std::string& applicationToken, const std::string& message,
                                           const std::optional<std::string>& deviceToken, std::stop_token stop) {
    DriveDeviceApplicationRequest record{applicationToken, std::nullopt};
    // A message that is empty or only whitespace leaves the field as nullopt instead of sending a
    // blank text.
    if (auto trimmed = Platform::Unicode::trimmingWhitespace(message); !trimmed.empty()) record.message = trimmed;
    Response response =
        sendAuthRequest(makeAuthRequest("drive/device-applications", record.encode(), deviceToken), stop);
    if (response.status == 200) {
        // Declared outside the try so that an undecodable answer and one without a token both
        // arrive at the same log entry and error below. Exceptions other than DecodingError still
        // pass through.
        std::optional<std::string> token;
        try {
            token = DriveDeviceApplicationResponse::decode(response.body).resolvedDeviceToken();
        } catch (const DecodingError&) {
            // An unreadable answer is the same failure as one without a token.
        }
        if (token) return *token;
        DriveLog::logDeviceTokenMissing();
        throw DriveAPIError::deviceApplicationFailed();
    }
    DriveLog::logDeviceApplicationFailed(static_cast<int>(response.status), response.body);
    // Only 422 is told apart, as input the user can correct; every other status gives the general
    // failure.
    if (response.status == 422) throw DriveAPIError::deviceApplicationInvalidInput();
    throw DriveAPIError::deviceApplicationFailed();
}

// Asks once and returns; it neither waits nor repeats, so on Processing the caller decides when to
// poll again.
DriveSSOOutcome DriveAPIClient::pollSSO(const std::string& sessionId, const std::optional<std::string>& deviceToken,
                                        std::stop_token stop) {
    Response response =
        sendAuthRequest(makeAuthRequest("drive/auth/sso", DriveSSORequest{sessionId}.encode(), deviceToken), stop);
    if (response.status != 200) throw DriveAPIError::http(static_cast<int>(response.status), response.body);
    return DriveSSOOutcome::make(DriveSSOResponse::decode(response.body));
}

// ---- Sign-in form helpers ----

namespace {

// Plain range checks keep the answer independent of the locale, and they are defined for negative
// char values, which std::isalnum is not.
bool isASCIIAlphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// One host label: 1 to 63 ASCII letters, digits and hyphens, neither end a hyphen.
bool isHostLabel(const std::string& text) {
    // The empty check also protects front() and back() below, which are undefined on an empty
    // string.
    if (text.empty() || text.size() > 63) return false;
    for (char c : text)
        if (!isASCIIAlphanumeric(c) && c != '-') return false;
    return text.front() != '-' && text.back() != '-';
}

}  // namespace

std::optional<std::string> DriveAPIClient::ssoLoginURL(const std::string& company, const std::string& sessionId) {
    // The company becomes part of the host name, so a dot or slash in it would change where the
    // URL points: "acme-1" passes, "acme.x" and "-acme" give nullopt.
    if (!isHostLabel(company)) return std::nullopt;
    auto config = DriveServiceConfiguration::shared();
    if (!config || config->ssoWebDomain.empty()) return std::nullopt;
    return Platform::Http::withQuery("https://" + company + "." + config->ssoWebDomain + "/saml/login",
                                     {{"sessionId", sessionId}});
}

bool DriveAPIClient::isAllowedPassword(std::string_view text) {
    if (text.empty()) return false;
    // Accepts '!' (0x21) to '~' (0x7E), so a space (0x20) and DEL (0x7F) are refused. "é" in UTF-8
    // starts with 0xC3 and fails on its first byte.
    for (unsigned char c : text)
        if (c < 0x21 || c > 0x7E) return false;  // a byte beyond ASCII belongs to a non-ASCII scalar
    return true;
}

std::string DriveAPIClient::loginErrorMessage(const std::exception& error) {
    static const std::string failed = "ログインに失敗しました";
    // The pointer form of dynamic_cast gives null on a mismatch, so each type is tried in turn.
    // The caller must pass the exception as caught by reference; a sliced copy would match none of
    // them.
    if (auto* api = dynamic_cast<const DriveAPIError*>(&error)) {
        switch (api->kind()) {
            case DriveAPIError::Case::http:
                if (api->status() == 412)
                    return "法人設定により、二要素認証の設定が必須となりました。Web版でログインし、二要素認証の設定を行ってください。";
                if (api->status() == 403)
                    return "このアカウントはまだ初期登録が完了していません。Web版で初期登録を済ませた後、再度ログインしてください。";
                return failed;
            case DriveAPIError::Case::invalidResponse: return failed;
            default: return api->localizedDescription();  // deviceRestricted gives its notice message
        }
    }
    if (auto* transport = dynamic_cast<const Platform::TransportError*>(&error)) return userMessage(*transport);
    if (auto* decoding = dynamic_cast<const DecodingError*>(&error)) return userMessage(*decoding);
    // Anything else, such as a std::runtime_error, gets the general text, so its what() is not
    // shown to the user.
    return failed;
}
