#pragma once
// DriveAPIError: the error of every service call and of the operations built on them. One class
// holds the case and its payload; localizedDescription() is the Japanese text shown to the user,
// textualForm() the form for log lines (it never prints a node's name).
#include "Platform/TransportError.h"
#include "Shared/DriveDeviceStatus.h"
#include "Shared/DriveNode.h"
#include "Shared/JSONCoding.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

class DriveAPIError : public std::exception {
public:
    enum class Case {
        http,
        deviceRestricted,
        syncFailed,
        conflict,
        invalidResponse,
        notLoggedIn,
        loginTargetNotFound,
        twoFactorRequired,
        deviceApplicationInvalidInput,
        deviceApplicationFailed,
        contentUnavailable,
        folderDepthLimit,
        deletionProtected,
    };

    // A refused response. The body is kept as text: bytes that are not valid UTF-8 become "".
    static DriveAPIError http(int status, const std::string& body);
    static DriveAPIError deviceRestricted(DriveDeviceStatus status);
    static DriveAPIError syncFailed(std::int64_t status);
    static DriveAPIError conflict(std::optional<DriveNode> serverNode);
    // The cases without a payload.
    static DriveAPIError invalidResponse() { return DriveAPIError(Case::invalidResponse); }
    static DriveAPIError notLoggedIn() { return DriveAPIError(Case::notLoggedIn); }
    static DriveAPIError loginTargetNotFound() { return DriveAPIError(Case::loginTargetNotFound); }
    static DriveAPIError twoFactorRequired() { return DriveAPIError(Case::twoFactorRequired); }
    static DriveAPIError deviceApplicationInvalidInput() { return DriveAPIError(Case::deviceApplicationInvalidInput); }
    static DriveAPIError deviceApplicationFailed() { return DriveAPIError(Case::deviceApplicationFailed); }
    static DriveAPIError contentUnavailable() { return DriveAPIError(Case::contentUnavailable); }
    static DriveAPIError folderDepthLimit() { return DriveAPIError(Case::folderDepthLimit); }
    static DriveAPIError deletionProtected() { return DriveAPIError(Case::deletionProtected); }

    Case kind() const { return case_; }
    // The HTTP status of `http`, the node result's status of `syncFailed`; 0 otherwise.
    std::int64_t status() const { return status_; }
    // The body text of `http`; empty otherwise.
    const std::string& body() const { return body_; }
    // The status of `deviceRestricted`; nothing otherwise.
    std::optional<DriveDeviceStatus> deviceStatus() const { return deviceStatus_; }
    // The service's node of `conflict` (it may have sent none).
    const std::optional<DriveNode>& serverNode() const { return serverNode_; }

    // The Japanese user message of the case (what the service client's callers show).
    std::string localizedDescription() const;
    // The case name with its labelled values, e.g. "syncFailed(status: 2)" or
    // "http(status: 500, body: \"…\")"; a conflict names only the node's id.
    std::string textualForm() const;
    // The textual form, so an error that escapes to a log line stays free of names.
    const char* what() const noexcept override { return textual_.c_str(); }

private:
    explicit DriveAPIError(Case c);

    Case case_;
    std::int64_t status_ = 0;
    std::string body_;
    std::optional<DriveDeviceStatus> deviceStatus_;
    std::optional<DriveNode> serverNode_;
    std::string textual_;
};

// The case name ("http", "deviceRestricted"…).
const char* caseName(DriveAPIError::Case c);

// User texts for failures below the service's answers, for the sign-in error line and the like.
// They never include the failure's detail, which may hold a URL.
std::string userMessage(const Platform::TransportError& error);
std::string userMessage(const DecodingError& error);
