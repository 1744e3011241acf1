#pragma once
// The running program's bundle information: its identifier and its information dictionary
// (CFBundleShortVersionString, CFBundleVersion, VMAppGroupId). Each executable installs its own
// compiled-in values at start; tests install theirs.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace Platform {

struct BundleInfo {
    std::optional<std::string> identifier;
    nlohmann::json infoDictionary = nlohmann::json::object();
    // Where the program is installed: its own executable, whose third parent is the application bundle
    // (<bundle>.app/Contents/bin/<program>). Nothing when it cannot be found.
    std::optional<std::filesystem::path> bundleURL;

    // A string value of the information dictionary, or nothing when absent or not a string.
    std::optional<std::string> string(const std::string& key) const;
    std::string shortVersion() const;  // CFBundleShortVersionString, empty when absent
    std::string version() const;       // CFBundleVersion, empty when absent
};

namespace Bundle {
// The main bundle of this process. Empty until a program installs one.
BundleInfo main();
void setMain(BundleInfo info);
// Builds the information of an executable from the values compiled into it; the bundle URL is this
// process's executable (/proc/self/exe).
BundleInfo make(std::string identifier, std::string shortVersion, std::string version, std::string appGroupId);
}  // namespace Bundle

}  // namespace Platform

// Installs the bundle information compiled into the current executable (see cmake/Velmora.cmake).
#if defined(VM_BUNDLE_IDENTIFIER)
#define VELMORA_INSTALL_MAIN_BUNDLE()                                                          \
    ::Platform::Bundle::setMain(::Platform::Bundle::make(VM_BUNDLE_IDENTIFIER, VM_BUNDLE_SHORT_VERSION, \
                                                         VM_BUNDLE_VERSION, VM_APP_GROUP_ID))
#endif
