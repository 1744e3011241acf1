/*
 * Turns the sign-in records into JSON text and back. On the way out encode calls toJSON and hands
 * the result to dump; on the way in decode calls parse and hands the value to fromJSON, which
 * first makes sure it is an object. The optional readers give nothing for an absent key or a null,
 * but a value of the wrong type throws DecodingError and the whole record is refused. No state is
 * kept between calls.
 */
#include "Shared/DriveSignInRecords.h"

#include "Platform/Unicode.h"

using namespace JSONCoding;

ordered_json DriveLoginRequest::toJSON() const {
    // ordered_json keeps the keys in the order written here, so equal records give equal text.
    return ordered_json{{"domain", domain}, {"loginId", loginId}, {"password", password}};
}
// dump throws EncodingError when a field is not valid UTF-8, so a caller has to expect a failure
// here as well.
std::string DriveLoginRequest::encode() const { return dump(toJSON()); }
DriveLoginRequest DriveLoginRequest::fromJSON(const json& j) {
    requireObject(j, "login request");
    // The values are matched to the fields by position, and all three are strings: a changed order
    // here or in the struct would still compile and put the password in the wrong field.
    return {requiredString(j, "domain"), requiredString(j, "loginId"), requiredString(j, "password")};
}

ordered_json DriveTwoFactorCodeRequest::toJSON() const {
    return ordered_json{{"totp_token", totpToken}, {"totp_code", totpCode}};
}
std::string DriveTwoFactorCodeRequest::encode() const { return dump(toJSON()); }

ordered_json DriveTwoFactorRecoveryRequest::toJSON() const {
    return ordered_json{{"totp_token", totpToken}, {"recovery_code", recoveryCode}};
}
std::string DriveTwoFactorRecoveryRequest::encode() const { return dump(toJSON()); }

ordered_json DriveDeviceApplicationRequest::toJSON() const {
    ordered_json out = ordered_json::object();
    // Written even when empty, unlike the message, which goes through put so that an absent one
    // leaves no key.
    out["device_application_token"] = deviceApplicationToken;
    put(out, "message", message);
    return out;
}
std::string DriveDeviceApplicationRequest::encode() const { return dump(toJSON()); }

// The outer braces hold one pair that starts with a string, which nlohmann reads as an object with
// one key; a single pair of braces would give a two-element array instead.
ordered_json DriveSSORequest::toJSON() const { return ordered_json{{"sessionId", sessionId}}; }
std::string DriveSSORequest::encode() const { return dump(toJSON()); }

ordered_json DriveRefreshRequest::toJSON() const { return ordered_json{{"refreshToken", refreshToken}}; }
std::string DriveRefreshRequest::encode() const { return dump(toJSON()); }
DriveRefreshRequest DriveRefreshRequest::fromJSON(const json& j) {
    requireObject(j, "refresh request");
    // An empty text passes: only an absent key, a null or a non-string is refused.
    return {requiredString(j, "refreshToken")};
}

// No field is required, so "{}" decodes to a record with nothing set; which fields an answer must
// carry is decided later, by DriveLoginOutcome::make. A "userId" sent as the text "7" still
// throws.
DriveLoginResponse DriveLoginResponse::fromJSON(const json& j) {
    requireObject(j, "login answer");
    DriveLoginResponse r;
    r.userId = optionalInt64(j, "userId");
    r.loginId = optionalString(j, "loginId");
    r.userAccessToken = optionalString(j, "userAccessToken");
    r.refreshToken = optionalString(j, "refreshToken");
    r.size = optionalInt64(j, "size");
    r.two_factor = optionalBool(j, "two_factor");
    r.totp_token = optionalString(j, "totp_token");
    r.device_status = optionalString(j, "device_status");
    r.device_application_token = optionalString(j, "device_application_token");
    r.rejection_reason = optionalString(j, "rejection_reason");
    r.max_folder_depth = optionalInt64(j, "max_folder_depth");
    return r;
}

DriveLoginResponse DriveLoginResponse::decode(const std::string& bytes) { return fromJSON(parse(bytes)); }

// The keys must stay the same as those fromJSON reads. Unknown keys are ignored on reading, so a
// misspelt one would silently lose its field on the way back.
ordered_json DriveLoginResponse::toJSON() const {
    ordered_json out = ordered_json::object();
    put(out, "userId", userId);
    put(out, "loginId", loginId);
    put(out, "userAccessToken", userAccessToken);
    put(out, "refreshToken", refreshToken);
    put(out, "size", size);
    put(out, "two_factor", two_factor);
    put(out, "totp_token", totp_token);
    put(out, "device_status", device_status);
    put(out, "device_application_token", device_application_token);
    put(out, "rejection_reason", rejection_reason);
    put(out, "max_folder_depth", max_folder_depth);
    return out;
}

std::string DriveLoginResponse::encode() const { return dump(toJSON()); }

DriveSSOResponse DriveSSOResponse::fromJSON(const json& j) {
    requireObject(j, "single sign-on answer");
    DriveSSOResponse r;
    // The one field that must be there, since without it a poll answer could not be told apart as
    // running, failed or finished; absent or null throws.
    r.result = requiredInt64(j, "result");
    r.userId = optionalInt64(j, "userId");
    r.loginId = optionalString(j, "loginId");
    r.size = optionalInt64(j, "size");
    r.max_folder_depth = optionalInt64(j, "max_folder_depth");
    r.userAccessToken = optionalString(j, "userAccessToken");
    r.refreshToken = optionalString(j, "refreshToken");
    r.device_status = optionalString(j, "device_status");
    r.device_application_token = optionalString(j, "device_application_token");
    r.rejection_reason = optionalString(j, "rejection_reason");
    return r;
}

DriveSSOResponse DriveSSOResponse::decode(const std::string& bytes) { return fromJSON(parse(bytes)); }

DriveDeviceApplicationResponse DriveDeviceApplicationResponse::fromJSON(const json& j) {
    requireObject(j, "device application answer");
    // Filled by position in the order of the struct's fields; all four have the same type, so the
    // compiler would not notice a swap.
    return {optionalString(j, "device_status"), optionalString(j, "device_token"), optionalString(j, "deviceStatus"),
            optionalString(j, "deviceToken")};
}

DriveDeviceApplicationResponse DriveDeviceApplicationResponse::decode(const std::string& bytes) {
    return fromJSON(parse(bytes));
}

std::optional<std::string> DriveDeviceApplicationResponse::resolvedDeviceToken() const {
    // Chosen by presence and not by content: with "  " in device_token and "abc" in deviceToken
    // the blank one is taken, and the result is nothing.
    const auto& chosen = device_token ? device_token : deviceToken;
    if (!chosen) return std::nullopt;
    std::string trimmed = Platform::Unicode::trimmingWhitespace(*chosen);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}
