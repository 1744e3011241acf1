#pragma once
// The JSON records of the sign-in endpoints: request bodies (encoded; the login and refresh
// requests also decode) and answers (decoded strictly; null means absent, unknown keys ignored).
#include "Shared/JSONCoding.h"

#include <cstdint>
#include <optional>
#include <string>

struct DriveLoginRequest {
    std::string domain;
    std::string loginId;
    std::string password;

    nlohmann::ordered_json toJSON() const;
    std::string encode() const;
    static DriveLoginRequest fromJSON(const nlohmann::json& j);  // every key required
};

struct DriveTwoFactorCodeRequest {
    std::string totpToken;  // "totp_token"
    std::string totpCode;   // "totp_code"

    nlohmann::ordered_json toJSON() const;
    std::string encode() const;
};

struct DriveTwoFactorRecoveryRequest {
    std::string totpToken;     // "totp_token"
    std::string recoveryCode;  // "recovery_code"

    nlohmann::ordered_json toJSON() const;
    std::string encode() const;
};

struct DriveDeviceApplicationRequest {
    std::string deviceApplicationToken;  // "device_application_token"
    std::optional<std::string> message;  // left out when absent

    nlohmann::ordered_json toJSON() const;
    std::string encode() const;
};

struct DriveSSORequest {
    std::string sessionId;

    nlohmann::ordered_json toJSON() const;
    std::string encode() const;
};

struct DriveRefreshRequest {
    std::string refreshToken;

    nlohmann::ordered_json toJSON() const;
    std::string encode() const;
    static DriveRefreshRequest fromJSON(const nlohmann::json& j);  // the key is required
};

// The answer of the login, the two-factor requests and every refresh; the payload of a finished
// single sign-on. Field names are the JSON keys.
struct DriveLoginResponse {
    std::optional<std::int64_t> userId;
    std::optional<std::string> loginId;
    std::optional<std::string> userAccessToken;
    std::optional<std::string> refreshToken;
    std::optional<std::int64_t> size;
    std::optional<bool> two_factor;
    std::optional<std::string> totp_token;
    std::optional<std::string> device_status;
    std::optional<std::string> device_application_token;
    std::optional<std::string> rejection_reason;
    std::optional<std::int64_t> max_folder_depth;

    static DriveLoginResponse fromJSON(const nlohmann::json& j);
    static DriveLoginResponse decode(const std::string& bytes);
    nlohmann::ordered_json toJSON() const;
    std::string encode() const;
    bool operator==(const DriveLoginResponse&) const = default;
};

// The answer of one single sign-on poll. `result`: 0 not finished, 2 failed, any other finished.
struct DriveSSOResponse {
    std::int64_t result = 0;
    std::optional<std::int64_t> userId;
    std::optional<std::string> loginId;
    std::optional<std::int64_t> size;
    std::optional<std::int64_t> max_folder_depth;
    std::optional<std::string> userAccessToken;
    std::optional<std::string> refreshToken;
    std::optional<std::string> device_status;
    std::optional<std::string> device_application_token;
    std::optional<std::string> rejection_reason;

    static DriveSSOResponse fromJSON(const nlohmann::json& j);  // `result` required
    static DriveSSOResponse decode(const std::string& bytes);
};

// The answer of a device application; the service may name the fields either way.
struct DriveDeviceApplicationResponse {
    std::optional<std::string> device_status;
    std::optional<std::string> device_token;
    std::optional<std::string> deviceStatus;
    std::optional<std::string> deviceToken;

    static DriveDeviceApplicationResponse fromJSON(const nlohmann::json& j);
    static DriveDeviceApplicationResponse decode(const std::string& bytes);

    // `device_token` when present (even blank), else `deviceToken`, trimmed of white space; nothing
    // when that is empty or neither is present.
    std::optional<std::string> resolvedDeviceToken() const;
};
