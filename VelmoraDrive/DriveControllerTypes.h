#pragma once
// The value types the controller publishes to the views: the sidebar sections, the sign-in step,
// the device notice and the rows of the sync status list.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace DriveControllerTypes {

// The sidebar sections, in sidebar order; the raw value is the title shown.
enum class Section { login, sync, notifications, settings, log };
inline constexpr std::array<Section, 5> allSections{Section::login, Section::sync, Section::notifications,
                                                     Section::settings, Section::log};
std::string rawValue(Section section);
// Exactly the five titles; nothing for any other text.
std::optional<Section> sectionFromRaw(const std::string& raw);

// The sign-in step in progress.
struct TwoFactorStep {
    std::string totpToken;
    bool operator==(const TwoFactorStep&) const = default;
};
struct DeviceRejectedStep {
    std::string applicationToken;
    std::optional<std::string> reason;
    bool operator==(const DeviceRejectedStep&) const = default;
};
struct DeviceApplicationStep {
    std::string applicationToken;
    bool reapply = false;
    bool operator==(const DeviceApplicationStep&) const = default;
};
struct SSOWaitingStep {
    std::string sessionId;
    std::string company;
    bool operator==(const SSOWaitingStep&) const = default;
};
struct NoStep {
    bool operator==(const NoStep&) const = default;
};
using AuthStep = std::variant<NoStep, TwoFactorStep, DeviceRejectedStep, DeviceApplicationStep, SSOWaitingStep>;

// An alert of the login page about this device; its identity is the title followed by the message.
struct DeviceNotice {
    std::string title;
    std::string message;
    std::string id() const { return title + message; }
    bool operator==(const DeviceNotice&) const = default;
};

// One row of the sync status list.
struct SyncItem {
    struct Uploading {
        std::int64_t sent = 0;
        std::int64_t total = 0;
        bool operator==(const Uploading&) const = default;
    };
    struct Failed {
        std::string reason;
        bool operator==(const Failed&) const = default;
    };
    struct Waiting {
        bool operator==(const Waiting&) const = default;
    };
    struct Done {
        bool operator==(const Done&) const = default;
    };
    using State = std::variant<Uploading, Failed, Waiting, Done>;

    std::string id;  // the file provider item identifier
    std::string name;
    std::optional<std::string> parentName;
    bool isFolder = false;
    std::optional<std::string> kind;  // "create", "update", "createFolder"
    State state = Waiting{};

    bool operator==(const SyncItem&) const = default;
};

// How many rows are in each state.
struct SyncStateCounts {
    std::int64_t uploading = 0;
    std::int64_t waiting = 0;
    std::int64_t failed = 0;
    std::int64_t done = 0;
    bool operator==(const SyncStateCounts&) const = default;
};

}  // namespace DriveControllerTypes
