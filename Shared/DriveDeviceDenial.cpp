/*
 * Turns the three raw fields of a sign-in answer into a checked denial, and builds the text shown
 * for a rejected device. make settles the status first, then the token that the status may need,
 * and logs before it throws. The rejection text starts from the shared notice and gains only the
 * trimmed reason.
 */
#include "Shared/DriveDeviceDenial.h"

#include "Platform/Unicode.h"
#include "Shared/DriveAPIError.h"
#include "Shared/DriveLogMessages.h"

namespace {

bool textEqual(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    // Both are present or both absent here, so testing a alone makes it valid to dereference b.
    return !a || Platform::Unicode::canonicallyEqual(*a, *b);
}

}  // namespace

bool DriveDeviceDenial::operator==(const DriveDeviceDenial& other) const {
    return status == other.status && textEqual(applicationToken, other.applicationToken) &&
           textEqual(rejectionReason, other.rejectionReason);
}

std::optional<DriveDeviceDenial> DriveDeviceDenial::make(const std::optional<std::string>& deviceStatus,
                                                         const std::optional<std::string>& applicationToken,
                                                         const std::optional<std::string>& rejectionReason) {
    // Compared exactly: "Approved" passes on to the lookup, matches no status and throws.
    if (!deviceStatus || *deviceStatus == "approved") return std::nullopt;
    auto status = deviceStatusFromRaw(*deviceStatus);
    if (!status) {
        DriveLog::logUnknownDeviceStatus(*deviceStatus);
        throw DriveAPIError::invalidResponse();
    }
    std::optional<std::string> token;
    // Trimmed before the check below, so "  " becomes "" and throws for rejected, while pending
    // keeps it as an empty token.
    if (applicationToken) token = Platform::Unicode::trimmingWhitespace(*applicationToken);
    switch (*status) {
        case DriveDeviceStatus::notRegistered:
        case DriveDeviceStatus::rejected:
            // Without a token the user could not apply, so such an answer is of no use.
            if (!token || token->empty()) {
                DriveLog::logMissingApplicationToken(*deviceStatus);
                throw DriveAPIError::invalidResponse();
            }
            return DriveDeviceDenial{*status, token,
                                     *status == DriveDeviceStatus::rejected ? rejectionReason : std::nullopt};
        case DriveDeviceStatus::pending:
        case DriveDeviceStatus::stopped: return DriveDeviceDenial{*status, token, std::nullopt};
    }
    return std::nullopt;
}

std::string DriveDeviceDenial::rejectionMessage(const std::optional<std::string>& reason) {
    std::string message = noticeText(DriveDeviceStatus::rejected).message;
    if (!reason) return message;
    // A reason of white space only gives the plain notice, without a heading that has nothing
    // under it.
    std::string trimmed = Platform::Unicode::trimmingWhitespace(*reason);
    if (trimmed.empty()) return message;
    return message + "\n\n却下理由\n" + trimmed;
}
