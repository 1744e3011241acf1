#pragma once
// Whether the program runs from where it is installed. The program is installed as VelmoraDrive.app
// in an install location (a setting of the application's own defaults, ~/.local/opt by default); a
// copy started from anywhere else would register a second drive and updates would go astray, so
// such a launch is refused unless the application's own "AllowRunOutsideApplications" allows it.
#include <filesystem>
#include <memory>
#include <string>

namespace Platform {
class Defaults;
}

namespace AppLocationCheck {

enum class Result { ok, translocated, outsideApplications };

// The key of the application's own defaults that names the install location.
inline constexpr const char* installLocationKey = "InstallLocation";
inline constexpr const char* allowOutsideKey = "AllowRunOutsideApplications";

// "ok", "translocated", "outsideApplications".
const char* caseName(Result result);

// The path with "~" expanded and "." and ".." taken out lexically, no trailing separator.
std::filesystem::path standardized(const std::string& path);

// Pure: ok when allowed outside; translocated when the standardised path holds "/AppTranslocation/";
// ok when it begins with the standardised install location and "/"; else outsideApplications.
Result evaluate(const std::string& path, bool allowOutside, const std::filesystem::path& installLocation);

// The alert's informative text (empty for ok): the reason, the move instruction, the duplicate
// warning when the program is already installed, and the current location, one blank line apart.
std::string message(Result result, const std::string& path, bool alreadyInApplications);

// The install location of the application's own defaults ("~/.local/opt" when unset or blank).
std::filesystem::path installLocation(const Platform::Defaults* ownDefaults);
// The same setting as written, only "~" expanded: the update replaces what lies there and refuses a
// location with "." or ".." in it rather than reading such a path its own way.
std::filesystem::path configuredInstallLocation(const Platform::Defaults* ownDefaults);

struct Current {
    Result result = Result::ok;
    std::string bundlePath;
    bool alreadyInApplications = false;  // <install location>/VelmoraDrive.app exists
};
// The check of the running bundle (its folder, else the executable) with the application's defaults.
Current current(const Platform::Defaults* ownDefaults);

}  // namespace AppLocationCheck
