/*
 * Follows an update from the check to the replaced application without showing a dialog. The
 * outcome of fetchOutcome goes into planCheck, whose plan selects an alert; the index of the
 * pressed button goes to answerPrompt or answerFailure. If the user accepts, startInstall yields
 * the address and version that prepareInstall, the download and finishInstall then use in that
 * order. The first tests fix the decisions, the user's texts and the log lines; the last two run
 * the chain against the emulator, once with a good release and once with a tampered one.
 */
#include "tests/Update/UpdateFixture.h"

#include "VelmoraDrive/Update/DriveUpdateFlow.h"

namespace UpdateTest {
namespace {

using DriveUpdateFlow::Alert;
using DriveUpdateFlow::CheckPlan;
using DriveUpdateFlow::InstallStart;
using DriveUpdateService::ReleaseInfo;

class UpdateFlowTest : public UpdateFixture {
protected:
    // Goes through JSON and decode, so these records are built by the same parser as fetched ones.
    ReleaseInfo release(const std::string& version, const std::optional<std::string>& minimum = {}) {
        return ReleaseInfo::decode(releaseRecord(version, url, minimum).dump());
    }
    // Only compared and displayed. The tests that download publish an archive on the emulator and
    // use its address.
    std::string url = "https://downloads.example.com/2.0/VelmoraDrive.tar.gz";
};

TEST_F(UpdateFlowTest, ALaunchCheckWithoutAReleaseShowsNothingAndLogsDashes) {
    // No release is set, so the service answers 404; that leaves the release empty but is not
    // recorded as a failure.
    auto fetched = DriveUpdateFlow::fetchOutcome();
    EXPECT_EQ(fetched.failure, std::nullopt);
    auto plan = DriveUpdateFlow::planCheck(false, std::nullopt, fetched, "1.0.0");
    EXPECT_EQ(plan.next, CheckPlan::Next::nothing);
    EXPECT_EQ(plan.logLine, "update: current=1.0.0 platform=- latest=- minimum=- → noUpdates");
    // The first argument tells whether the user asked for the check. The same outcome is silent at
    // launch but is answered with "up to date" on request.
    EXPECT_EQ(DriveUpdateFlow::planCheck(true, std::nullopt, fetched, "1.0.0").next, CheckPlan::Next::upToDate);
    EXPECT_EQ(DriveUpdateFlow::upToDateAlert("1.0.0"),
              (Alert{Alert::Style::informational, "最新のバージョンです", "Velmora Drive ver 1.0.0 は最新です。", {"OK"}}));
}

TEST_F(UpdateFlowTest, ACheckWhoseFetchFailedSaysSoOnlyWhenTheUserAskedForIt) {
    // With the service gone the request itself fails, and fetchOutcome returns that as text and
    // does not throw.
    service->stop();
    auto fetched = DriveUpdateFlow::fetchOutcome();
    ASSERT_TRUE(fetched.failure);
    auto asked = DriveUpdateFlow::planCheck(true, std::nullopt, fetched, "1.0.0");
    EXPECT_EQ(asked.next, CheckPlan::Next::checkFailed);
    EXPECT_EQ(asked.logLine, "update: 確認に失敗したため更新なしとして続行: " + *fetched.failure);
    // The alert shows the very text from the outcome, which the log line carries too, so what the
    // user reports can be found in the journal.
    auto alert = DriveUpdateFlow::checkFailedAlert(*asked.failure);
    EXPECT_EQ(alert.message, "更新を確認できませんでした");
    EXPECT_EQ(alert.informativeText, *fetched.failure);
    EXPECT_EQ(alert.buttons, std::vector<std::string>{"OK"});
    // At launch the same failure stays silent, so being offline does not greet the user with an
    // alert.
    EXPECT_EQ(DriveUpdateFlow::planCheck(false, std::nullopt, fetched, "1.0.0").next, CheckPlan::Next::nothing);
}

TEST_F(UpdateFlowTest, APreviousFailureIsShownAtLaunchInsteadOfThePrompt) {
    service->setRelease(releaseRecord("2.0", url));
    fs::path marker = DriveUpdater::appSupportDirectory() / "update-failed.txt";
    // The marker ends with a newline, which takeFailureMarker is expected to strip below.
    writeFile(marker, "新しいアプリを配置できません\n");

    // A check the user asks for neither reads nor deletes the marker.
    auto asked = DriveUpdateFlow::planCheck(true, std::nullopt, DriveUpdateFlow::fetchOutcome(), "1.0.0");
    EXPECT_EQ(asked.next, CheckPlan::Next::prompt);
    EXPECT_TRUE(fs::exists(marker));

    // Reads the marker and deletes it in one step, so a failure is reported at one launch and not
    // at each one after it.
    auto reason = DriveUpdater::takeFailureMarker();
    ASSERT_EQ(reason, "新しいアプリを配置できません");
    EXPECT_EQ(DriveUpdateFlow::previousFailureLogLine(*reason), "update: 前回の差し替えに失敗していました（新しいアプリを配置できません）");
    // planCheck receives the reason as an argument and does not read the marker itself, so the
    // caller must take it first, and only for a launch check.
    auto plan = DriveUpdateFlow::planCheck(false, reason, DriveUpdateFlow::fetchOutcome(), "1.0.0");
    EXPECT_FALSE(fs::exists(marker));
    // A newer version is available, as the log line shows, yet the reason takes precedence over
    // the prompt.
    ASSERT_EQ(plan.next, CheckPlan::Next::previousFailure);
    EXPECT_FALSE(plan.forced);
    EXPECT_EQ(plan.logLine, "update: current=1.0.0 platform=linux latest=2.0 minimum=- → newerVersion");
    auto alert = DriveUpdateFlow::failureAlert(plan.previousFailure->localizedDescription(), *plan.release, plan.forced);
    EXPECT_EQ(alert.message, "更新を適用できませんでした");
    EXPECT_TRUE(alert.informativeText.starts_with("前回の更新を適用できませんでした（新しいアプリを配置できません）。\n\n"))
        << alert.informativeText;
    EXPECT_EQ(alert.buttons, (std::vector<std::string>{"ブラウザでダウンロード", "閉じる"}));

    // A forced release with a reason: the failure alert, forced; no release: nothing at all.
    service->setRelease(releaseRecord("2.0", url, "1.5"));
    // The reason is a plain value, so it can be passed again although the marker is gone. The
    // minimum 1.5 is above the running 1.0.0, which sets forced.
    EXPECT_TRUE(DriveUpdateFlow::planCheck(false, reason, DriveUpdateFlow::fetchOutcome(), "1.0.0").forced);
    service->setRelease(std::nullopt);
    // The failure alert needs a release to offer for download; without one the reason is dropped.
    EXPECT_EQ(DriveUpdateFlow::planCheck(false, reason, DriveUpdateFlow::fetchOutcome(), "1.0.0").next, CheckPlan::Next::nothing);
}

TEST_F(UpdateFlowTest, PromptsAndTheirAnswers) {
    auto optional = DriveUpdateFlow::promptAlert(release("2.0"), false, "1.0.0");
    EXPECT_EQ(optional, (Alert{Alert::Style::informational, "新しいバージョンがあります",
                               "Velmora Drive ver 2.0 に更新できます（現在 ver 1.0.0）。更新するとアプリを再起動します。"
                               "同期中のファイルは、再起動後に続きから送られます。",
                               {"今すぐ更新", "後で"}}));
    auto forced = DriveUpdateFlow::promptAlert(release("2.0", "1.5"), true, "1.0.0");
    EXPECT_EQ(forced, (Alert{Alert::Style::critical, "アプリの更新が必要です",
                             "このバージョン（ver 1.0.0）は利用できなくなりました。ver 2.0 へ更新してください。"
                             "更新しない場合、アプリを終了します。",
                             {"更新する", "終了"}}));
    // A record without a version must still give a readable sentence, with "?" in its place.
    ReleaseInfo unnamed;
    EXPECT_NE(DriveUpdateFlow::promptAlert(unnamed, false, "1.0.0").informativeText.find("ver ? に更新できます"), std::string::npos);

    struct Case {
        // The index follows the order of the alert's buttons: 0 is the one that updates, 1 is
        // "later" or, when forced, "quit".
        std::size_t button;
        bool forced;
        bool install, quit;
        std::optional<std::string> logLine;
    };
    const std::vector<Case> cases = {
        {0, false, true, false, std::nullopt},
        {0, true, true, false, std::nullopt},
        {1, false, false, false, "update: 任意更新を見送り（ver 2.0）"},
        {1, true, false, true, "update: 強制更新を見送り（ver 2.0）"},
    };
    for (const auto& c : cases) {
        // Declining has two outcomes: an optional update is put off and the application goes on, a
        // forced one ends it. Only declining is logged here.
        auto answer = DriveUpdateFlow::answerPrompt(c.button, release("2.0"), c.forced);
        EXPECT_EQ(answer.install, c.install);
        EXPECT_EQ(answer.quit, c.quit);
        EXPECT_EQ(answer.logLine, c.logLine);
    }
}

TEST_F(UpdateFlowTest, AnInstallStartsOnlyWhenNothingElseHoldsTheApplication) {
    // The second argument is forced, the third says that something else is running. A forced
    // update that cannot start because of that quits the application, while an optional one is
    // merely put off.
    auto busy = DriveUpdateFlow::startInstall(release("2.0", "1.5"), true, true);
    EXPECT_EQ(busy.next, InstallStart::Next::busy);
    EXPECT_EQ(busy.logLine, "update: 他の処理の実行中のため更新を見送り（ver 2.0）");
    EXPECT_TRUE(busy.quit);
    EXPECT_FALSE(DriveUpdateFlow::startInstall(release("2.0"), false, true).quit);

    ReleaseInfo noAddress = release("2.0");
    // Without an address the install cannot begin, and the failure alert loses its browser button,
    // because there is nothing to open.
    noAddress.moduleUrl.reset();
    EXPECT_EQ(DriveUpdateFlow::startInstall(noAddress, false, false).next, InstallStart::Next::noDownloadURL);
    auto alert = DriveUpdateFlow::failureAlert(DriveUpdater::UpdateError::noDownloadURL().localizedDescription(), noAddress, false);
    EXPECT_EQ(alert.buttons, std::vector<std::string>{"閉じる"});

    auto start = DriveUpdateFlow::startInstall(release("2.0"), false, false);
    EXPECT_EQ(start.next, InstallStart::Next::proceed);
    EXPECT_EQ(start.url, url);
    EXPECT_EQ(start.version, "2.0");

    // The location is checked before anything is downloaded.
    auto error = updateError([&] { DriveUpdateFlow::prepareInstall(start, "relative/VelmoraDrive.app"); });
    // A relative location is refused, since it would depend on the current directory.
    EXPECT_EQ(error, DriveUpdater::UpdateError::install("relative/VelmoraDrive.app"));
    // The folder's absence shows that the refusal came before prepareInstall left anything on
    // disk.
    EXPECT_FALSE(fs::exists(root / "data" / "VelmoraDrive" / "update"));
}

TEST_F(UpdateFlowTest, AFailedForcedInstallOffersTheBrowserAndQuitsWhateverTheAnswer) {
    auto forced = release("2.0", "1.5");
    auto alert = DriveUpdateFlow::failureAlert("更新の適用を開始できません: exit 2", forced, true);
    EXPECT_EQ(alert.style, Alert::Style::warning);
    EXPECT_EQ(alert.informativeText,
              "更新の適用を開始できません: exit 2\n\nブラウザでダウンロードしたアーカイブを展開し、中のアプリでインストール先の "
              "VelmoraDrive.app を置き換えることでも更新できます。\n\n更新しない場合、アプリを終了します。");
    EXPECT_EQ(alert.buttons, (std::vector<std::string>{"ブラウザでダウンロード", "終了"}));
    // Button 0 opens the release's address and quits as well, because the forced version may not
    // go on running; button 1 only quits.
    auto browser = DriveUpdateFlow::answerFailure(0, forced, true);
    EXPECT_EQ(browser.open, url);
    EXPECT_TRUE(browser.quit);
    auto quit = DriveUpdateFlow::answerFailure(1, forced, true);
    EXPECT_EQ(quit.open, std::nullopt);
    EXPECT_TRUE(quit.quit);
    // After an optional update has failed, the application keeps running even when the browser is
    // opened.
    EXPECT_FALSE(DriveUpdateFlow::answerFailure(0, release("2.0"), false).quit);
    EXPECT_EQ(DriveUpdateFlow::installFailureLogLine("x"), "update: 失敗 x");
}

TEST_F(UpdateFlowTest, ErrorsAreDescribedForTheUser) {
    // describe takes an exception_ptr. The generic parameter keeps the concrete type, which
    // make_exception_ptr needs to store the whole object and not a base part.
    auto describe = [](auto error) { return DriveUpdateFlow::describe(std::make_exception_ptr(error)); };
    EXPECT_EQ(describe(DriveUpdater::UpdateError::noDownloadURL()), "ダウンロード先が案内されていません。");
    EXPECT_EQ(describe(DriveAPIError::http(404, "")), DriveAPIError::http(404, "").localizedDescription());
    Platform::TransportError transport(Platform::TransportError::Kind::timedOut, "detail with a URL");
    EXPECT_EQ(describe(transport), userMessage(transport));
    // Another exception's own text is never what the person reads.
    EXPECT_EQ(describe(std::bad_alloc()), "メモリが不足したため、処理を完了できませんでした。");
    EXPECT_EQ(describe(std::filesystem::filesystem_error("raw", std::make_error_code(std::errc::io_error))),
              "ファイルの読み書きに失敗しました。");
    // An exception that has no text of its own for the user falls back to a general phrase, so the
    // developer's wording does not reach the alert.
    EXPECT_EQ(describe(std::runtime_error("raw developer text")), "不明なエラー");
}

TEST_F(UpdateFlowTest, AReleaseCheckReplyWithoutEndFailsWithATextForThePerson) {
    auto session = DriveAPIClient::sharedSession();
    // The session is shared, so its limits are saved here and put back after the request.
    const auto limits = session->bodyLimits();
    // 64 << 10 is 65536 bytes, small enough for a reply without end to hit the limit quickly. The
    // other limit keeps its value.
    session->setBodyLimits({.inMemory = 64 << 10, .unannouncedDownload = limits.unannouncedDownload});
    // A release is set, so an empty outcome cannot be confused with the ordinary 404.
    service->setRelease(releaseRecord("2.0", service->releaseURL("2.0/VelmoraDrive.tar.gz")));
    Emulator::Fault endless;
    endless.endless = true;
    service->addFault("installers", endless);
    auto outcome = DriveUpdateFlow::fetchOutcome();
    // Restored straight after the request, before the checks, so the small limit applies to this
    // one fetch.
    session->setBodyLimits(limits);
    EXPECT_FALSE(outcome.release);
    EXPECT_EQ(outcome.failure, userMessage(Platform::TransportError(Platform::TransportError::Kind::tooLarge, "")));
    auto plan = DriveUpdateFlow::planCheck(true, std::nullopt, outcome, "1.0.0");
    EXPECT_EQ(plan.next, CheckPlan::Next::checkFailed);
}

// In process, end to end: the emulator offers a newer signed bundle; accepting it replaces the
// installed copy and the new bundle's program starts.
TEST_F(UpdateFlowTest, AnAcceptedUpdateReplacesTheInstalledCopy) {
    auto installFolder = root / "opt";
    // Names the bundle that the next line creates in this folder, the copy to be replaced.
    auto location = DriveUpdater::installLocation(installFolder);
    makeBundle(installFolder, "1.0.0", root / "old-started");
    auto archive = signedRelease("2.0", root / "new-started");
    service->releaseFiles().publish("2.0/VelmoraDrive.tar.gz", readFile(archive));
    service->setRelease(releaseRecord("2.0", service->releaseURL("2.0/VelmoraDrive.tar.gz")));

    // There is no marker in the fresh environment, so takeFailureMarker yields no reason and the
    // plan is a prompt.
    auto plan = DriveUpdateFlow::planCheck(false, DriveUpdater::takeFailureMarker(), DriveUpdateFlow::fetchOutcome(), "1.0.0");
    ASSERT_EQ(plan.next, CheckPlan::Next::prompt);
    auto answer = DriveUpdateFlow::answerPrompt(0, *plan.release, plan.forced);
    ASSERT_TRUE(answer.install);
    auto start = DriveUpdateFlow::startInstall(*plan.release, plan.forced, false);
    ASSERT_EQ(start.next, InstallStart::Next::proceed);

    // Plays the running application, whose pid finishInstall is given. It has to live until that
    // call returns and is ended afterwards, as the real application would quit.
    pid_t application = startStandIn();
    auto work = DriveUpdateFlow::prepareInstall(start, location);
    auto downloaded = DriveUpdater::download(start.url, work, *DriveAPIClient::sharedSession());
    DriveUpdateFlow::finishInstall(downloaded, work, start, location, CodeSignature::Trust::configured(), application);
    endStandIn(application);

    // The installer works on its own after finishInstall returns, so this wait must come before
    // the checks on the installed copy. The marker is written by the new program, which proves
    // that it was started too.
    ASSERT_TRUE(waitForFile(root / "new-started"));
    EXPECT_EQ(DriveUpdater::bundleShortVersion(location), "2.0");
    // The installed copy must still pass with the configured trust, so replacing it has kept
    // files, permissions and links intact.
    EXPECT_NO_THROW(DriveUpdater::verify(location, "2.0"));
    // The old program would have written this marker if it had been started instead.
    EXPECT_FALSE(fs::exists(root / "old-started"));
    std::vector<std::string> lines;
    // Gathers the messages so that each expected line can be searched for among whatever else was
    // logged.
    for (const auto& entry : journal.entries()) lines.push_back(entry.message);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "update: ダウンロード開始 ver 2.0 " + start.url), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "update: 署名と版を確認。差し替えて再起動します"), lines.end());
}

TEST_F(UpdateFlowTest, ATamperedReleaseIsNeverInstalled) {
    auto location = DriveUpdater::installLocation(root / "opt");
    makeBundle(root / "opt", "1.0.0", root / "old-started");
    fs::path folder = root / "tampered";
    auto bundle = makeBundle(folder, "2.0", root / "new-started");
    sign(bundle);
    // Changed after signing and before packing, so the archive is sound and the download succeeds;
    // only the comparison with the manifest can notice it.
    writeFile(bundle / "Contents" / "bin" / "VelmoraDrive", "#!/bin/sh\necho pwned > /dev/null\n");
    BundleArchive::write(bundle, folder / "VelmoraDrive.tar.gz");
    service->releaseFiles().publish("2.0/VelmoraDrive.tar.gz", readFile(folder / "VelmoraDrive.tar.gz"));
    service->setRelease(releaseRecord("2.0", service->releaseURL("2.0/VelmoraDrive.tar.gz")));

    auto plan = DriveUpdateFlow::planCheck(true, std::nullopt, DriveUpdateFlow::fetchOutcome(), "1.0.0");
    auto start = DriveUpdateFlow::startInstall(*plan.release, false, false);
    auto work = DriveUpdateFlow::prepareInstall(start, location);
    auto downloaded = DriveUpdater::download(start.url, work, *DriveAPIClient::sharedSession());
    // Called without trust and pid, so the defaults apply; the call is expected to throw during
    // verification.
    auto error = updateError([&] { DriveUpdateFlow::finishInstall(downloaded, work, start, location); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), DriveUpdater::UpdateError::Case::signature);
    // No install script exists, so the refusal came before there was anything to launch.
    EXPECT_FALSE(fs::exists(work / "install.sh"));
    // The installed copy still reports its old version, so a refused update leaves it in place.
    EXPECT_EQ(DriveUpdater::bundleShortVersion(location), "1.0.0");
}

}  // namespace
}  // namespace UpdateTest
