#pragma once
// DriveDeviceStatus: how far the drive owner's approval of this device has come, as the service
// reports it in a 403 error code or in the sign-in answers' "device_status". An approved device has
// no case.
#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

enum class DriveDeviceStatus { notRegistered, pending, rejected, stopped };

inline constexpr std::array<DriveDeviceStatus, 4> allDriveDeviceStatuses = {
    DriveDeviceStatus::notRegistered, DriveDeviceStatus::pending, DriveDeviceStatus::rejected,
    DriveDeviceStatus::stopped};

// "not_registered", "pending", "rejected", "stopped".
std::string rawValue(DriveDeviceStatus status);
// Exact match of a raw value (case matters, no trimming); nothing for any other text.
std::optional<DriveDeviceStatus> deviceStatusFromRaw(const std::string& raw);
// The `code` of the service's error body: "DEVICE_NOT_REGISTERED", "DEVICE_APPROVAL_PENDING",
// "DEVICE_REJECTED" or "DEVICE_STOPPED", compared exactly; nothing for any other code or none.
std::optional<DriveDeviceStatus> deviceStatusFromServerErrorCode(const std::optional<std::string>& code);

// JSON form: the raw value as a single string. Decoding throws DecodingError for any other value.
nlohmann::json toJSON(DriveDeviceStatus status);
DriveDeviceStatus deviceStatusFromJSON(const nlohmann::json& value);

// The notice that explains a status to the user; its message is also the text of the error
// deviceRestricted and of the sign-in error message.
struct DriveDeviceNotice {
    std::string title;
    std::string message;
};
DriveDeviceNotice noticeText(DriveDeviceStatus status);
