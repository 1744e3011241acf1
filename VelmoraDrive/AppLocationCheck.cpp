/*
 * Decides whether the running bundle lies inside the install location and words the alert for when
 * it does not. current gathers the bundle path and the settings, then hands them to evaluate,
 * which compares text without touching the disk. Both paths go through standardized first, so "~",
 * ".." and trailing separators cannot change the outcome. Symbolic links are not resolved.
 */
#include "VelmoraDrive/AppLocationCheck.h"

#include "Platform/Bundle.h"
#include "Platform/Defaults.h"
#include "Platform/PlatformWords.h"

#include <cstdlib>
#include <vector>

namespace AppLocationCheck {

namespace fs = std::filesystem;

const char* caseName(Result result) {
    switch (result) {
    case Result::ok: return "ok";
    case Result::translocated: return "translocated";
    case Result::outsideApplications: return "outsideApplications";
    }
    return "ok";
}

namespace {
std::string expandedTilde(const std::string& path) {
    // Expands "~" and "~/x" but leaves "~name/x" as it is. With HOME=/home/u, "~/x" becomes
    // "/home/u/x".
    if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/')) return path;
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + path.substr(1);
}
}  // namespace

fs::path standardized(const std::string& path) {
    // For example "/opt/a/../b/" becomes "/opt/b/" and then "/opt/b"; a lone "/" keeps its
    // separator.
    fs::path normal = fs::path(expandedTilde(path)).lexically_normal();
    std::string text = normal.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return fs::path(text);
}

Result evaluate(const std::string& path, bool allowOutside, const fs::path& installLocation) {
    if (allowOutside) return Result::ok;
    const std::string standard = standardized(path).string();
    // Tested before the prefix, so a translocated path is reported as such even below the install
    // location.
    if (standard.find("/AppTranslocation/") != std::string::npos) return Result::translocated;
    std::string prefix = standardized(installLocation.string()).string();
    // An empty or relative install location matches no path.
    if (prefix.empty() || prefix[0] != '/') return Result::outsideApplications;
    // The separator stops sibling folders from matching: with "/home/u/opt/" as prefix,
    // "/home/u/opt/VelmoraDrive.app" is ok and "/home/u/opt2/VelmoraDrive.app" is not. The root
    // already ends in one.
    if (prefix != "/") prefix += "/";
    // The path must be longer than the prefix, so the install location itself does not pass, not
    // even "/" against "/".
    return standard.compare(0, prefix.size(), prefix) == 0 && standard.size() > prefix.size() ? Result::ok
                                                                                                : Result::outsideApplications;
}

std::string message(Result result, const std::string& path, bool alreadyInApplications) {
    using Platform::PlatformWords::adapt;
    if (result == Result::ok) return "";
    std::vector<std::string> lines;
    lines.push_back(result == Result::translocated
                        ? adapt("ダウンロードした場所から直接起動されています。この状態では Finder との連携が動作しません。")
                        : adapt("Velmora Drive は「アプリケーション」フォルダ以外の場所からは起動できません。"));
    lines.push_back(adapt("Finder で VelmoraDrive を「アプリケーション」フォルダへ移動してから、もう一度起動してください。"));
    if (alreadyInApplications) {
        lines.push_back(adapt("「アプリケーション」フォルダには既に VelmoraDrive があります。新しいものに置き換える場合は、"
                              "古いほうを上書きしてください（2 つ同時に置くと正しく動作しません）。"));
    }
    lines.push_back("現在の場所: " + path);
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n\n" : "") + lines[i];
    return text;
}

fs::path installLocation(const Platform::Defaults* ownDefaults) {
    std::optional<std::string> configured;
    if (ownDefaults) configured = ownDefaults->stringValue(installLocationKey);
    if (configured && !configured->empty()) return standardized(*configured);
    return standardized("~/.local/opt");
}

fs::path configuredInstallLocation(const Platform::Defaults* ownDefaults) {
    std::optional<std::string> configured;
    if (ownDefaults) configured = ownDefaults->stringValue(installLocationKey);
    // Not normalised: "~/a/../b" stays "/home/u/a/../b" here, where installLocation gives
    // "/home/u/b".
    return fs::path(expandedTilde(configured && !configured->empty() ? *configured : "~/.local/opt"));
}

Current current(const Platform::Defaults* ownDefaults) {
    Current check;
    auto bundle = Platform::Bundle::main();
    // If neither the bundle nor the executable is known, the path stays empty and evaluate refuses
    // it unless running outside is allowed.
    if (bundle.bundlePath) check.bundlePath = bundle.bundlePath->string();
    else if (auto executable = Platform::Bundle::currentExecutable()) check.bundlePath = executable->string();
    const fs::path location = installLocation(ownDefaults);
    std::error_code ec;
    // The error_code overload does not throw on a file system error; such a failure counts as not
    // installed.
    check.alreadyInApplications = fs::exists(location / "VelmoraDrive.app", ec);
    const bool allow = ownDefaults && ownDefaults->boolValue(allowOutsideKey);
    check.result = evaluate(check.bundlePath, allow, location);
    return check;
}

}  // namespace AppLocationCheck
