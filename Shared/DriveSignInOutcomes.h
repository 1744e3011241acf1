#pragma once
// What a sign-in request ended in when the service accepted it: signed in, a two-factor challenge,
// a device the drive's owner has not approved, or (single sign-on) still running or failed.
#include "Shared/DriveDeviceDenial.h"
#include "Shared/DriveSignInRecords.h"

#include <string>
#include <variant>

struct DriveLoginOutcome {
    struct Success {
        DriveLoginResponse response;  // carries both tokens (an empty text counts as present)
    };
    struct TwoFactorRequired {
        std::string totpToken;  // as sent, not trimmed
    };
    struct DeviceDenied {
        DriveDeviceDenial denial;
    };
    std::variant<Success, TwoFactorRequired, DeviceDenied> value;

    // The outcome of a decoded 200 answer: a challenge first, then a device denial, then the tokens.
    // A challenge without a token or an answer without both tokens throws invalidResponse; an
    // unknown device status or a missing application token is logged and throws invalidResponse.
    static DriveLoginOutcome make(const DriveLoginResponse& response);
};

struct DriveSSOOutcome {
    struct Success {
        DriveLoginResponse response;
    };
    struct DeviceDenied {
        DriveDeviceDenial denial;
    };
    struct Processing {};
    struct Failed {};
    std::variant<Success, DeviceDenied, Processing, Failed> value;

    // The outcome of a decoded 200 poll answer; failures as for DriveLoginOutcome::make.
    static DriveSSOOutcome make(const DriveSSOResponse& response);
};
