#pragma once
// The desktop's notification centre as the program expects it: banners posted with a title, a body,
// an optional category and whether they sound; a click on a banner comes back as a response that
// carries the banner's identifier and category. Linux has no permission model for notifications:
// authorization reads as granted, with alerts on. QtNotificationCenter speaks
// org.freedesktop.Notifications; ScriptedNotificationCenter stands in for it in tests. Every
// completion and response arrives on the main thread; each completion exactly once.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Platform {

// The numeric values are the ones the program logs.
enum class NotificationAuthorizationStatus : int {
    notDetermined = 0,
    denied = 1,
    authorized = 2,
    provisional = 3,
    ephemeral = 4,
};
enum class NotificationAlertSetting : int { notSupported = 0, disabled = 1, enabled = 2 };

struct NotificationSettings {
    NotificationAuthorizationStatus authorizationStatus = NotificationAuthorizationStatus::authorized;
    NotificationAlertSetting alertSetting = NotificationAlertSetting::enabled;
};

struct NotificationRequest {
    std::string identifier;  // newNotificationIdentifier() unless the caller needs a fixed one
    std::string title;
    std::string body;  // plain text
    std::optional<std::string> categoryIdentifier;
    bool sound = false;
};

// The action of a click on the banner itself.
inline constexpr const char* defaultNotificationAction = "default";

struct NotificationResponse {
    std::string requestIdentifier;
    std::optional<std::string> categoryIdentifier;
    std::string actionIdentifier = defaultNotificationAction;
};

class NotificationCenter {
public:
    virtual ~NotificationCenter() = default;
    virtual void requestAuthorization(std::function<void(bool granted)> completion) = 0;
    virtual void getNotificationSettings(std::function<void(NotificationSettings)> completion) = 0;
    // Posts the banner at once; the completion gets the failure's description, none when shown.
    virtual void add(const NotificationRequest& request,
                     std::function<void(std::optional<std::string> error)> completion = {}) = 0;
    // Receives the responses to clicked banners from now on.
    virtual void setResponseHandler(std::function<void(const NotificationResponse&)> handler) = 0;
};

// A new identifier in the standard text form of a UUID ("E621E1F8-C36C-495A-93FC-0C247A3E6E5F").
std::string newNotificationIdentifier();

// For tests: keeps the posted requests, answers at once, and plays a click with click().
class ScriptedNotificationCenter final : public NotificationCenter {
public:
    void requestAuthorization(std::function<void(bool granted)> completion) override;
    void getNotificationSettings(std::function<void(NotificationSettings)> completion) override;
    void add(const NotificationRequest& request,
             std::function<void(std::optional<std::string> error)> completion = {}) override;
    void setResponseHandler(std::function<void(const NotificationResponse&)> handler) override;

    // A click on the banner with that identifier; false when no such banner was posted.
    bool click(const std::string& requestIdentifier);

    std::vector<NotificationRequest> posted;
    NotificationSettings settings;
    bool authorizationGranted = true;
    std::optional<std::string> addFailure;  // set: add() answers this error and shows nothing
    int authorizationRequests = 0;

private:
    std::function<void(const NotificationResponse&)> handler_;
};

}  // namespace Platform
