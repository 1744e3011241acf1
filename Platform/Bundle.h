#pragma once
// The running program's bundle information: its identifier and its information dictionary
// (CFBundleShortVersionString, CFBundleVersion, VMAppGroupId). Each executable installs its own at
// start: inside an installed bundle ("…/VelmoraDrive.app/Contents/bin/<program>") the bundle's
// Contents/Info.plist, elsewhere (a build tree) the values compiled into it. Tests install theirs.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace Platform {

struct BundleInfo {
    std::optional<std::string> identifier;
    nlohmann::json infoDictionary = nlohmann::json::object();
    // The bundle folder ("…/VelmoraDrive.app") when the program runs inside one.
    std::optional<std::filesystem::path> bundlePath;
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

// The running executable (/proc/self/exe), none when it cannot be read.
std::optional<std::filesystem::path> currentExecutable();
// The bundle that holds an executable at <bundle>.app/Contents/bin/<program>; none otherwise.
std::optional<std::filesystem::path> containing(const std::filesystem::path& executable);
// Contents/Info.plist of a bundle (an XML property list whose top is a dictionary) as JSON; none when
// missing or unreadable.
std::optional<nlohmann::json> readInfoDictionary(const std::filesystem::path& bundle);
// The information of an executable: inside a bundle whose Info.plist can be read, that dictionary
// (the identifier is the bundle's for its main executable, CFBundleExecutable, and the compiled-in
// one for the extensions that live beside it); otherwise `compiledIn` unchanged.
BundleInfo resolve(const std::filesystem::path& executable, BundleInfo compiledIn);
// resolve() for the running executable.
BundleInfo resolveRunning(BundleInfo compiledIn);
}  // namespace Bundle

}  // namespace Platform

// Installs the bundle information of the current executable (see cmake/Velmora.cmake).
#if defined(VM_BUNDLE_IDENTIFIER)
#define VELMORA_INSTALL_MAIN_BUNDLE()                                                                        \
    ::Platform::Bundle::setMain(::Platform::Bundle::resolveRunning(::Platform::Bundle::make(                \
        VM_BUNDLE_IDENTIFIER, VM_BUNDLE_SHORT_VERSION, VM_BUNDLE_VERSION, VM_APP_GROUP_ID)))
#endif
