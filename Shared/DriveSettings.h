#pragma once
// DriveSettings: the user's settings in the defaults suite shared by the three programs.
#include "Platform/Defaults.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace DriveSettings {

// The keys of the shared suite.
namespace Key {
inline constexpr const char* keepLoginInfo = "keepLoginInfo";
inline constexpr const char* openWindowOnStartup = "openWindowOnStartup";
inline constexpr const char* autoLogin = "autoLogin";
inline constexpr const char* showDriveAtLogin = "showDriveAtLogin";
inline constexpr const char* loginType = "loginType";
inline constexpr const char* company = "company";
inline constexpr const char* loginId = "loginId";
inline constexpr const char* notificationsEnabled = "notificationsEnabled";
inline constexpr const char* verboseLogging = "verboseLogging";
inline constexpr const char* shareLogsOnCrash = "shareLogsOnCrash";
inline constexpr const char* maxUploadSizeMB = "MaxUploadSizeMB";
}  // namespace Key

enum class LoginType { basic, sso };
std::string rawValue(LoginType type);
std::optional<LoginType> loginTypeFromRaw(const std::string& raw);  // "basic" or "sso" only

// The shared suite, named by the application group; the process's own suite when it cannot be made.
Platform::Defaults& defaults();
// The suite defaults() answers from now on (the application hands in the one it was given);
// nullptr goes back to the suite of the application group.
void setDefaults(std::shared_ptr<Platform::Defaults> suite);
// The suite defaults() answers, shared.
std::shared_ptr<Platform::Defaults> sharedSuite();

// False while isProductionBuild() is true, whatever the suite holds.
bool verboseLogging();
// True when absent or not a Bool.
bool notificationsEnabled();
bool openWindowOnStartup();
// "sso" is sso; everything else, absent included, basic.
LoginType loginType();
// Stores company and login id when keepLoginInfo reads true; otherwise removes both.
void rememberLogin(const std::string& company, const std::string& loginId);
// The largest file the extension uploads: MaxUploadSizeMB × 2^20 bytes when 1 or more, else
// 100 GiB; values whose byte count would not fit 64 bits give the largest representable limit.
std::int64_t maxUploadSizeBytes();

void resetForTesting();

}  // namespace DriveSettings
