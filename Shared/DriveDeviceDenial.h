#pragma once
// DriveDeviceDenial: a sign-in answer that refuses this device, and the texts that explain it.
#include "Shared/DriveDeviceStatus.h"

#include <optional>
#include <string>

struct DriveDeviceDenial {
    DriveDeviceStatus status = DriveDeviceStatus::notRegistered;
    // Trimmed of white space; present and not empty for notRegistered and rejected.
    std::optional<std::string> applicationToken;
    // As the service sent it; only with rejected.
    std::optional<std::string> rejectionReason;

    // All three fields; texts by canonical equivalence, an absent text equal only to an absent one.
    bool operator==(const DriveDeviceDenial& other) const;

    // The denial that the three answer fields describe: nothing when `deviceStatus` is absent or
    // "approved". An unknown status, or notRegistered / rejected without an application token, is
    // logged and throws DriveAPIError::invalidResponse.
    static std::optional<DriveDeviceDenial> make(const std::optional<std::string>& deviceStatus,
                                                 const std::optional<std::string>& applicationToken,
                                                 const std::optional<std::string>& rejectionReason);

    // The rejected notice, followed by "\n\n却下理由\n" and the trimmed reason when there is one.
    static std::string rejectionMessage(const std::optional<std::string>& reason);
};
