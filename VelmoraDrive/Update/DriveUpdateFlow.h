#pragma once
// DriveUpdateFlow: the decisions, texts and steps of an update check, as plain functions that the
// controller calls in order and whose answers it shows through its alert presenter. Nothing here
// shows an alert, touches the window, quits or sets the busy flag: the caller does, as each
// answer says.
//
// The controller's order (main thread unless said otherwise):
//   check:   [launch only] takeFailureMarker → previousFailureLogLine;
//            fetchOutcome (off the main thread) → planCheck → log its line → show what it says
//   prompt:  promptAlert → answerPrompt (log, quit, or go on to install)
//   install: startInstall(isBusy) → [busy: log, quit when forced] [no address: failureAlert]
//            set isBusy → prepareInstall → DriveUpdater::download (off the main thread)
//            → finishInstall → quit on the next turn, clear isBusy;
//            on any throw: log installFailureLogLine(describe(error)), failureAlert → answerFailure,
//            clear isBusy.
#include "VelmoraDrive/Update/DriveUpdateService.h"
#include "VelmoraDrive/Update/DriveUpdater.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace DriveUpdateFlow {

using DriveUpdateService::ReleaseInfo;

struct Alert {
    enum class Style { informational, warning, critical };
    Style style = Style::informational;
    std::string message;
    std::string informativeText;
    std::vector<std::string> buttons;  // in order; an answer is the index of the one chosen
    bool operator==(const Alert&) const = default;
};

// The localized description of anything the update throws.
std::string describe(const std::exception_ptr& error);

// ---- The check ----

// What the release fetch gave: the record (none for a 404), or the description of its failure.
struct FetchOutcome {
    std::optional<ReleaseInfo> release{};
    std::optional<std::string> failure{};
};
// fetchReleaseInfo with the configured key on the shared session, every failure caught and described.
FetchOutcome fetchOutcome(std::stop_token stop = {});

// "update: 前回の差し替えに失敗していました（reason）"
std::string previousFailureLogLine(const std::string& reason);

struct CheckPlan {
    enum class Next {
        nothing,          // a launch check with nothing to do
        upToDate,         // upToDateAlert
        checkFailed,      // checkFailedAlert(failure)
        prompt,           // promptAlert(release, forced)
        previousFailure,  // failureAlert(previousInstallFailed(reason), release, forced)
    };
    Next next = Next::nothing;
    std::string logLine;  // logged at info level before anything is shown
    std::optional<ReleaseInfo> release{};
    bool forced = false;
    std::optional<std::string> failure{};  // checkFailed: the fetch's failure
    std::optional<DriveUpdater::UpdateError> previousFailure{};
};
// The rest of a check once fetched. `previousFailureReason` is what the launch check read from the
// marker (a check the user asked for reads none).
CheckPlan planCheck(bool userInitiated, const std::optional<std::string>& previousFailureReason,
                    const FetchOutcome& fetched, const std::string& runningVersion);

// The window is brought forward for it, and hidden again afterwards when it was hidden.
Alert upToDateAlert(const std::string& runningVersion);
// A check the user asked for whose fetch failed; the window as for upToDateAlert.
Alert checkFailedAlert(const std::string& failure);

// ---- The prompt ----

Alert promptAlert(const ReleaseInfo& release, bool forced, const std::string& runningVersion);

struct PromptAnswer {
    bool install = false;             // accepted: go on with startInstall
    bool quit = false;                // declined a forced update: terminate on the next turn
    std::optional<std::string> logLine{};
};
PromptAnswer answerPrompt(std::size_t button, const ReleaseInfo& release, bool forced);

// ---- The installation ----

struct InstallStart {
    enum class Next { busy, noDownloadURL, proceed };
    Next next = Next::proceed;
    std::optional<std::string> logLine{};  // busy: logged at info level
    bool quit = false;                     // busy and forced: quit as a declined update does
    std::string url;                       // proceed
    std::string version;                   // proceed
};
InstallStart startInstall(const ReleaseInfo& release, bool forced, bool isBusy);

// checkWritable, the start's log line, a fresh work folder (answered). Throws.
std::filesystem::path prepareInstall(const InstallStart& start, const std::filesystem::path& installLocation);
// Extraction, verification, the log line and the installer's start; the caller then quits. Throws.
void finishInstall(const std::filesystem::path& archive, const std::filesystem::path& workFolder,
                   const InstallStart& start, const std::filesystem::path& installLocation);
void finishInstall(const std::filesystem::path& archive, const std::filesystem::path& workFolder,
                   const InstallStart& start, const std::filesystem::path& installLocation,
                   const CodeSignature::Trust& trust, pid_t waitFor);

// "update: 失敗 " + description
std::string installFailureLogLine(const std::string& description);

// ---- The failure ----

// Neither activates the application nor shows the window.
Alert failureAlert(const std::string& description, const ReleaseInfo& release, bool forced);

struct FailureAnswer {
    std::optional<std::string> open{};  // the address to open in the browser
    bool quit = false;                  // forced: terminate on the next turn, whichever button
};
FailureAnswer answerFailure(std::size_t button, const ReleaseInfo& release, bool forced);

}  // namespace DriveUpdateFlow
