#pragma once
// DriveUpdater: the work on disk for an update. It keeps a work folder in the user's data home,
// downloads the release's archive, extracts the application out of it, checks the copy's signature
// and version, and starts an installer script that outlives the application: the script waits for
// it to end, swaps the new copy in with a backup of the old one, restores the old one when the swap
// fails (recording why in a marker file) and starts the application.
//
// Failures are thrown: UpdateError for the update's own conditions, DriveAPIError::http for a
// refused download, and the file system's and the transport's own errors as they come.
#include "Platform/Http.h"
#include "VelmoraDrive/Update/CodeSignature.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace DriveUpdater {

class UpdateError : public std::exception {
public:
    enum class Case { badArchive, signature, versionMismatch, install, permission, previousInstallFailed, noDownloadURL };

    static UpdateError badArchive(std::string detail) { return UpdateError(Case::badArchive, std::move(detail)); }
    static UpdateError signature(std::string detail) { return UpdateError(Case::signature, std::move(detail)); }
    static UpdateError versionMismatch(std::string expected, std::string actual) {
        return UpdateError(Case::versionMismatch, std::move(expected), std::move(actual));
    }
    static UpdateError install(std::string detail) { return UpdateError(Case::install, std::move(detail)); }
    static UpdateError permission(std::string path) { return UpdateError(Case::permission, std::move(path)); }
    static UpdateError previousInstallFailed(std::string reason) {
        return UpdateError(Case::previousInstallFailed, std::move(reason));
    }
    static UpdateError noDownloadURL() { return UpdateError(Case::noDownloadURL); }

    Case kind() const { return case_; }
    // The detail, path or reason; the expected version of versionMismatch.
    const std::string& payload() const { return payload_; }
    // The actual version of versionMismatch; empty otherwise.
    const std::string& actual() const { return actual_; }

    // The Japanese text shown to the user.
    std::string localizedDescription() const;
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const UpdateError& other) const {
        return case_ == other.case_ && payload_ == other.payload_ && actual_ == other.actual_;
    }

private:
    explicit UpdateError(Case c, std::string payload = {}, std::string actual = {});

    Case case_;
    std::string payload_;
    std::string actual_;
    std::string description_;
};

inline constexpr const char* bundleName = "VelmoraDrive.app";
inline constexpr const char* fallbackArchiveName = "VelmoraDrive.tar.gz";
inline constexpr const char* failureMarkerName = "update-failed.txt";

// $XDG_DATA_HOME/VelmoraDrive (the data home is created when missing; this folder is not).
std::filesystem::path appSupportDirectory();

// Reads and deletes the failure marker (default: appSupportDirectory()/"update-failed.txt"). None
// when there is none or it is not UTF-8 (then it stays); blank text reads as "理由不明".
std::optional<std::string> takeFailureMarker(const std::optional<std::filesystem::path>& marker = std::nullopt);

// appSupportDirectory()/"update", emptied and created afresh.
std::filesystem::path prepareWorkDirectory();

// Streams the archive into the work folder with a 120 s idle limit and no headers of its own.
// Redirects are followed (at most 10) only to https addresses (http only on loopback hosts). A
// status outside 2xx throws DriveAPIError::http(status, "") and leaves no file. The file is named
// after the address's decoded last path component, or "VelmoraDrive.tar.gz" when that is empty or
// not a safe name.
// The archive may hold at most `maximumBytes` (a reply announcing more is refused at once, one
// that runs past it is cut off): TransportError tooLarge, and no file is left.
inline constexpr std::uint64_t maximumArchiveBytes = 2ull << 30;
std::filesystem::path download(const std::string& url, const std::filesystem::path& workFolder,
                               Platform::Http::Session& session, std::stop_token stop = {},
                               std::uint64_t maximumBytes = maximumArchiveBytes);

// Extracts the archive into work folder/"mount" (BundleArchive::extract), copies
// "VelmoraDrive.app" from there to work folder/"extracted" with `/bin/cp -a`, removes "mount" on
// every path once extraction began, and answers the copy. Throws badArchive.
std::filesystem::path extractApp(const std::filesystem::path& archive, const std::filesystem::path& workFolder);
// Removes the extraction folder with whatever it holds (failures ignored).
void detachDiskImage(const std::filesystem::path& mountPoint);

// The copy's signature (against the configured trust, or the one given), then its version against
// the announced one: versionMismatch(announced, actual) unless they compare equal; a copy without a
// short version is "0.0.0".
void verify(const std::filesystem::path& app, const std::string& announcedVersion);
void verify(const std::filesystem::path& app, const std::string& announcedVersion, const CodeSignature::Trust& trust);

// CFBundleShortVersionString of the bundle's Contents/Info.plist (Platform::Bundle reads it) when it is
// a text; else none.
std::optional<std::string> bundleShortVersion(const std::filesystem::path& bundle);

// The installed application for the shell's install-location setting: <folder>/VelmoraDrive.app.
std::filesystem::path installLocation(const std::filesystem::path& installFolder);
// Before anything is downloaded: the location must be absolute without "." or ".." components
// (install(path) otherwise: the script removes it), its parent writable (permission(parent)) and,
// when something is there, the location itself (permission(location)), both asked with the
// effective ids.
void checkWritable(const std::filesystem::path& installLocation);

// Writes work folder/"install.sh" (0755) and starts it with nohup in the background, its output in
// work folder/"install.log". The script waits for `waitFor` (this process by default) to end.
// Throws install when the shell cannot be started or fails.
void launchInstaller(const std::filesystem::path& app, const std::filesystem::path& workFolder,
                     const std::filesystem::path& installLocation, pid_t waitFor = ::getpid());

// Q(x): the text as one word for the shell, in single quotes.
std::string shellQuoted(std::string_view text);
// The installer script's text (see launchInstaller).
std::string installScript(const std::filesystem::path& app, const std::filesystem::path& installLocation, pid_t pid,
                          const std::filesystem::path& marker);

struct ProcessResult {
    int status = -1;     // the exit status; 128 + the signal when killed; -1 when it could not start
    std::string output;  // standard output and error together, trimmed; the start error when -1
    bool operator==(const ProcessResult&) const = default;
};
// Runs a tool (stdin from /dev/null), reading its output to the end, then waits for it.
ProcessResult runProcess(const std::string& executable, const std::vector<std::string>& arguments);

}  // namespace DriveUpdater

// Bytes as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string decodeUTF8Repairing(std::string_view bytes);
