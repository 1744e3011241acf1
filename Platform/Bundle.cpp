#include "Platform/Bundle.h"

#include <mutex>

namespace Platform {

std::optional<std::string> BundleInfo::string(const std::string& key) const {
    if (!infoDictionary.is_object()) return std::nullopt;
    auto it = infoDictionary.find(key);
    if (it == infoDictionary.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string BundleInfo::shortVersion() const { return string("CFBundleShortVersionString").value_or(""); }
std::string BundleInfo::version() const { return string("CFBundleVersion").value_or(""); }

namespace {
std::mutex& bundleMutex() {
    static std::mutex m;
    return m;
}
BundleInfo& storedBundle() {
    static BundleInfo info;
    return info;
}
}  // namespace

namespace Bundle {

BundleInfo main() {
    std::lock_guard lock(bundleMutex());
    return storedBundle();
}

void setMain(BundleInfo info) {
    std::lock_guard lock(bundleMutex());
    storedBundle() = std::move(info);
}

BundleInfo make(std::string identifier, std::string shortVersion, std::string version, std::string appGroupId) {
    BundleInfo info;
    info.identifier = std::move(identifier);
    info.infoDictionary = {
        {"CFBundleIdentifier", *info.identifier},
        {"CFBundleShortVersionString", std::move(shortVersion)},
        {"CFBundleVersion", std::move(version)},
        {"VMAppGroupId", std::move(appGroupId)},
    };
    std::error_code ec;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) info.bundleURL = executable;
    return info;
}

}  // namespace Bundle
}  // namespace Platform
