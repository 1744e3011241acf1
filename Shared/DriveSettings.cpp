#include "Shared/DriveSettings.h"

#include "Shared/BuildConfig.h"
#include "Shared/DriveSharedState.h"

#include <limits>
#include <mutex>

namespace DriveSettings {

namespace {
std::mutex defaultsMutex;
std::shared_ptr<Platform::Defaults>& sharedDefaults() {
    static std::shared_ptr<Platform::Defaults> d;
    return d;
}

// A Bool that reads as true when the key is absent or holds something other than a Bool.
bool boolDefaultingToTrue(const char* key) {
    auto v = defaults().object(key);
    if (v && v->is_boolean()) return v->get<bool>();
    return true;
}
}  // namespace

std::string rawValue(LoginType type) { return type == LoginType::sso ? "sso" : "basic"; }

std::optional<LoginType> loginTypeFromRaw(const std::string& raw) {
    if (raw == "basic") return LoginType::basic;
    if (raw == "sso") return LoginType::sso;
    return std::nullopt;
}

Platform::Defaults& defaults() { return *sharedSuite(); }

void setDefaults(std::shared_ptr<Platform::Defaults> suite) {
    std::lock_guard lock(defaultsMutex);
    sharedDefaults() = std::move(suite);
}

std::shared_ptr<Platform::Defaults> sharedSuite() {
    std::lock_guard lock(defaultsMutex);
    auto& d = sharedDefaults();
    if (!d) {
        d = Platform::Defaults::suite(DriveSharedState::appGroupIdentifier());
        if (!d) d = Platform::Defaults::standard();
        // Nowhere to keep settings at all: a suite without a directory reads as empty and keeps nothing,
        // so every setting answers its default.
        if (!d) d = std::make_shared<Platform::Defaults>(std::filesystem::path());
    }
    return d;
}

bool verboseLogging() {
    if (isProductionBuild()) return false;
    return defaults().boolValue(Key::verboseLogging);
}

bool notificationsEnabled() { return boolDefaultingToTrue(Key::notificationsEnabled); }
bool openWindowOnStartup() { return boolDefaultingToTrue(Key::openWindowOnStartup); }

LoginType loginType() {
    return defaults().stringValue(Key::loginType).value_or("") == "sso" ? LoginType::sso : LoginType::basic;
}

void rememberLogin(const std::string& company, const std::string& loginId) {
    auto& d = defaults();
    if (d.boolValue(Key::keepLoginInfo)) {
        d.set(Key::company, company);
        d.set(Key::loginId, loginId);
    } else {
        d.remove(Key::company);
        d.remove(Key::loginId);
    }
}

std::int64_t maxUploadSizeBytes() {
    constexpr std::int64_t fallback = 107374182400;  // 100 GiB
    constexpr std::int64_t mebibyte = 1 << 20;
    std::int64_t mb = defaults().integerValue(Key::maxUploadSizeMB);
    if (mb < 1) return fallback;
    // Clamp before multiplying, so a huge setting cannot overflow.
    if (mb > std::numeric_limits<std::int64_t>::max() / mebibyte) return std::numeric_limits<std::int64_t>::max();
    return mb * mebibyte;
}

void resetForTesting() {
    std::lock_guard lock(defaultsMutex);
    sharedDefaults().reset();
}

}  // namespace DriveSettings
