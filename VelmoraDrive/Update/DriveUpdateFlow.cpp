/*
 * Turns the results of the update check, the user's button choices and the installation steps into
 * plain values: a plan, an alert, an answer or a log line. planCheck combines a FetchOutcome with
 * the verdict of DriveUpdateService::evaluate, and the release and forced flag in its plan feed
 * the prompt, the install start and the failure alert. No state is kept between calls, so an alert
 * and the function that reads its answer agree only when both get the same release and flag. On
 * disk, prepareInstall must come first, then the download into the folder it returns, then
 * finishInstall.
 */
#include "VelmoraDrive/Update/DriveUpdateFlow.h"

#include "Platform/TransportError.h"
#include "Shared/DriveAPIClient.h"
#include "Shared/DriveAPIError.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveServiceConfiguration.h"
#include "Shared/JSONCoding.h"

#include <new>
#include <system_error>

namespace fs = std::filesystem;

namespace DriveUpdateFlow {

namespace {

using DriveUpdateService::CheckResult;

// The leading blank line sets this hint apart from the failure text that failureAlert puts before
// it.
const char* const manualDownloadHint =
    "\n\nブラウザでダウンロードしたアーカイブを展開し、中のアプリでインストール先の VelmoraDrive.app "
    "を置き換えることでも更新できます。";

std::string orDash(const std::optional<std::string>& value) { return value ? *value : std::string("-"); }

// A missing record or field shows as "-", so the line keeps its shape: a 404 while 1.2.0 runs
// gives "update: current=1.2.0 platform=- latest=- minimum=- → noUpdates".
std::string evaluationLogLine(const std::string& running, const std::optional<ReleaseInfo>& release, CheckResult::Kind kind) {
    std::string platform = release ? orDash(release->platform) : "-";
    std::string latest = release ? orDash(release->version) : "-";
    std::string minimum = release ? orDash(release->minimumVersion) : "-";
    return "update: current=" + running + " platform=" + platform + " latest=" + latest + " minimum=" + minimum + " → " +
           DriveUpdateService::caseName(kind);
}

// evaluate offers only records with a valid version, so "?" can appear only for a record that did
// not pass through it.
std::string offeredVersion(const ReleaseInfo& release) { return release.version.value_or("?"); }

}  // namespace

// Rethrows the stored exception so that the catch clauses can choose a text by its type. The
// pointer must not be null.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const DriveUpdater::UpdateError& e) {
        return e.localizedDescription();
    } catch (const DriveAPIError& e) {
        return e.localizedDescription();
    } catch (const Platform::TransportError& e) {
        return userMessage(e);
    } catch (const DecodingError& e) {
        return userMessage(e);
    } catch (const std::bad_alloc&) {
        return "メモリが不足したため、処理を完了できませんでした。";
    } catch (const std::system_error&) {  // the file system's errors among them
        return "ファイルの読み書きに失敗しました。";
    } catch (...) {
        // Any other exception's own text is for developers, never for the person using the program.
        return "不明なエラー";
    }
}

// ---- The check ----

FetchOutcome fetchOutcome(std::stop_token stop) {
    // The session and the key are fetched inside the try too, so a throw from either becomes a
    // described failure. When both members are empty, the service answered that it has no release.
    try {
        auto session = DriveAPIClient::sharedSession();
        return {DriveUpdateService::fetchReleaseInfo(DriveAPIClient::configuredAPIKey(), *session, std::move(stop)),
                std::nullopt};
    } catch (...) {
        return {std::nullopt, describe(std::current_exception())};
    }
}

std::string previousFailureLogLine(const std::string& reason) { return "update: 前回の差し替えに失敗していました（" + reason + "）"; }

CheckPlan planCheck(bool userInitiated, const std::optional<std::string>& previousFailureReason, const FetchOutcome& fetched,
                    const std::string& runningVersion) {
    CheckPlan plan;
    // This has to come before evaluate: a failed fetch carries no release either and would
    // otherwise be taken for "no updates", telling the user that the version is current.
    if (fetched.failure) {
        plan.logLine = "update: 確認に失敗したため更新なしとして続行: " + *fetched.failure;
        if (userInitiated) {
            plan.next = CheckPlan::Next::checkFailed;
            plan.failure = fetched.failure;
        }
        return plan;
    }
    auto result = DriveUpdateService::evaluate(runningVersion, fetched.release);
    plan.logLine = evaluationLogLine(runningVersion, fetched.release, result.kind);
    if (result.kind == CheckResult::Kind::noUpdates) {
        // A launch check leaves next at nothing and so ends with the log line alone.
        if (userInitiated && !previousFailureReason) plan.next = CheckPlan::Next::upToDate;
        return plan;
    }
    plan.release = result.release;
    plan.forced = result.kind == CheckResult::Kind::force;
    // An earlier failed replacement only matters while an update is still on offer. It then takes
    // the place of the prompt, and forced still decides whether declining ends the application.
    if (previousFailureReason) {
        plan.next = CheckPlan::Next::previousFailure;
        plan.previousFailure = DriveUpdater::UpdateError::previousInstallFailed(*previousFailureReason);
    } else {
        plan.next = CheckPlan::Next::prompt;
    }
    return plan;
}

Alert upToDateAlert(const std::string& runningVersion) {
    return {Alert::Style::informational, "最新のバージョンです", "Velmora Drive ver " + runningVersion + " は最新です。", {"OK"}};
}

Alert checkFailedAlert(const std::string& failure) {
    return {Alert::Style::warning, "更新を確認できませんでした", failure, {"OK"}};
}

// ---- The prompt ----

Alert promptAlert(const ReleaseInfo& release, bool forced, const std::string& runningVersion) {
    // Both variants put the accepting button first, because answerPrompt treats index 0 as consent
    // and every other index as a refusal.
    std::string offered = offeredVersion(release);
    if (forced) {
        return {Alert::Style::critical,
                "アプリの更新が必要です",
                "このバージョン（ver " + runningVersion + "）は利用できなくなりました。ver " + offered +
                    " へ更新してください。更新しない場合、アプリを終了します。",
                {"更新する", "終了"}};
    }
    return {Alert::Style::informational,
            "新しいバージョンがあります",
            "Velmora Drive ver " + offered + " に更新できます（現在 ver " + runningVersion +
                "）。更新するとアプリを再起動します。同期中のファイルは、再起動後に続きから送られます。",
            {"今すぐ更新", "後で"}};
}

PromptAnswer answerPrompt(std::size_t button, const ReleaseInfo& release, bool forced) {
    if (button == 0) return {true, false, std::nullopt};
    // A refusal quits only when the update was forced; an optional one is just logged.
    return {false, forced,
            "update: " + std::string(forced ? "強制" : "任意") + "更新を見送り（ver " + offeredVersion(release) + "）"};
}

// ---- The installation ----

InstallStart startInstall(const ReleaseInfo& release, bool forced, bool isBusy) {
    InstallStart start;
    // Busy is tested before the address, so nothing about the release matters while another
    // operation runs. A forced update still quits here, since the running version may not go on
    // being used.
    if (isBusy) {
        // Another update, a sign-in or an uninstall holds the application; two installs never
        // share one work folder.
        start.next = InstallStart::Next::busy;
        start.logLine = "update: 他の処理の実行中のため更新を見送り（ver " + offeredVersion(release) + "）";
        start.quit = forced;
        return start;
    }
    // evaluate already required an address and a version, but both are optional in the record and
    // are dereferenced below, so they are checked again.
    auto url = release.downloadURL();
    if (!url || !release.version) {
        start.next = InstallStart::Next::noDownloadURL;
        return start;
    }
    start.url = *url;
    start.version = *release.version;
    return start;
}

fs::path prepareInstall(const InstallStart& start, const fs::path& installLocation) {
    // Checked first, so that a location that cannot be replaced fails before the old work folder
    // is cleared and before anything is downloaded.
    DriveUpdater::checkWritable(installLocation);
    DriveLog::log(DriveLog::Level::info, "update: ダウンロード開始 ver " + start.version + " " + start.url);
    return DriveUpdater::prepareWorkDirectory();
}

void finishInstall(const fs::path& archive, const fs::path& workFolder, const InstallStart& start,
                   const fs::path& installLocation) {
    // The installer script waits for this very process to end, so this overload belongs in the
    // application that is being replaced.
    finishInstall(archive, workFolder, start, installLocation, CodeSignature::Trust::configured(), ::getpid());
}

void finishInstall(const fs::path& archive, const fs::path& workFolder, const InstallStart& start,
                   const fs::path& installLocation, const CodeSignature::Trust& trust, pid_t waitFor) {
    // The order matters: the folder that passes verification is the same one the installer copies,
    // so nothing may change it in between. launchInstaller returns while its script is still
    // waiting for waitFor to exit.
    auto app = DriveUpdater::extractApp(archive, workFolder);
    DriveUpdater::verify(app, start.version, trust);
    DriveLog::log(DriveLog::Level::info, "update: 署名と版を確認。差し替えて再起動します");
    DriveUpdater::launchInstaller(app, workFolder, installLocation, waitFor);
}

std::string installFailureLogLine(const std::string& description) { return "update: 失敗 " + description; }

// ---- The failure ----

Alert failureAlert(const std::string& description, const ReleaseInfo& release, bool forced) {
    Alert alert{Alert::Style::warning, "更新を適用できませんでした", description + manualDownloadHint, {}};
    if (forced) alert.informativeText += "\n\n更新しない場合、アプリを終了します。";
    // The download button exists only when there is an address, which shifts the indexes: with
    // one, 0 opens the browser; without one, 0 is already the closing button.
    if (release.downloadURL()) alert.buttons.push_back("ブラウザでダウンロード");
    alert.buttons.push_back(forced ? "終了" : "閉じる");
    return alert;
}

FailureAnswer answerFailure(std::size_t button, const ReleaseInfo& release, bool forced) {
    FailureAnswer answer;
    auto url = release.downloadURL();
    // Asks for the address again to tell which layout failureAlert produced, so index 0 opens
    // something only if the download button was there.
    if (button == 0 && url) answer.open = *url;
    answer.quit = forced;
    return answer;
}

}  // namespace DriveUpdateFlow
