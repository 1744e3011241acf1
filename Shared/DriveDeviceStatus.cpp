/*
 * Converts a device status between the enum, the service's texts and the notices for the user.
 * rawValue holds the raw texts; deviceStatusFromRaw searches them in reverse and the JSON
 * functions build on both, so encoding and decoding stay in step. The server's error codes are a
 * separate table. Unknown text gives nothing from the lookups, and an exception from the JSON
 * decoding.
 */
#include "Shared/DriveDeviceStatus.h"

#include "Shared/JSONCoding.h"

std::string rawValue(DriveDeviceStatus status) {
    switch (status) {
        case DriveDeviceStatus::notRegistered: return "not_registered";
        case DriveDeviceStatus::pending: return "pending";
        case DriveDeviceStatus::rejected: return "rejected";
        case DriveDeviceStatus::stopped: return "stopped";
    }
    // Reached only by a value outside the cases above.
    return "not_registered";
}

std::optional<DriveDeviceStatus> deviceStatusFromRaw(const std::string& raw) {
    // A status missing from this array would still be written by rawValue but could not be read
    // back.
    for (DriveDeviceStatus s : allDriveDeviceStatuses) {
        if (rawValue(s) == raw) return s;
    }
    return std::nullopt;
}

std::optional<DriveDeviceStatus> deviceStatusFromServerErrorCode(const std::optional<std::string>& code) {
    if (!code) return std::nullopt;
    if (*code == "DEVICE_NOT_REGISTERED") return DriveDeviceStatus::notRegistered;
    if (*code == "DEVICE_APPROVAL_PENDING") return DriveDeviceStatus::pending;
    if (*code == "DEVICE_REJECTED") return DriveDeviceStatus::rejected;
    if (*code == "DEVICE_STOPPED") return DriveDeviceStatus::stopped;
    return std::nullopt;
}

nlohmann::json toJSON(DriveDeviceStatus status) { return rawValue(status); }

DriveDeviceStatus deviceStatusFromJSON(const nlohmann::json& value) {
    // Checked first, since get on a number or null would throw the JSON library's own exception
    // instead of DecodingError.
    if (!value.is_string()) throw DecodingError("the device status is not a string");
    if (auto s = deviceStatusFromRaw(value.get<std::string>())) return *s;
    throw DecodingError("unknown device status");
}

DriveDeviceNotice noticeText(DriveDeviceStatus status) {
    switch (status) {
        case DriveDeviceStatus::notRegistered:
            return {"デバイスの申請",
                    "Velmoraをご利用いただくには、デバイスの申請と、オーナーによる承認が必要です。"
                    "ログイン画面から申請を行ってください。"};
        case DriveDeviceStatus::pending:
            return {"デバイスの申請完了",
                    "デバイスの申請が完了しました。\n"
                    "現在、オーナーによる承認を待っています。承認が完了するまでしばらくお待ちください。"};
        // DriveDeviceDenial::rejectionMessage appends the reason to this message, so it must also
        // read well alone.
        case DriveDeviceStatus::rejected:
            return {"デバイスの申請が却下されました",
                    "デバイスの申請は、オーナーによって却下されました。\n"
                    "内容をご確認の上、必要に応じて再申請を行うか、オーナーにお問い合わせください。"};
        case DriveDeviceStatus::stopped:
            return {"この環境からはアクセスできません",
                    "現在お使いの環境からはアクセスが制限されています。\n"
                    "ご利用を再開したい場合は、オーナーへお問い合わせください。"};
    }
    return {};
}
