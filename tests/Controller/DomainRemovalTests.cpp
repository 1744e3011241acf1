// The domain's end: the unsent check before every removal, the launch's removal of legacy and stale
// domains, and the bounded disconnection at quit, against the in-process host (behind a manager that
// can hold answers back) on the manual clock.
#include "ControllerFixture.h"
#include "HoldingManager.h"

#include <sys/stat.h>

namespace ControllerTest {
namespace {

// The test signs in, then puts a HoldingManager between the controller and the host. The
// controller's calls can so be held or scripted, while the tests register domains and read the
// result on the host itself.
class DomainRemovalTest : public ControllerFixture {
protected:
    void SetUp() override {
        ControllerFixture::SetUp();
        signIn();
        holding = std::make_shared<HoldingManager>(host);
        states = std::make_shared<TableFileStates>();
        // makeController runs this after it has filled in its own parts, so these two replace the
        // defaults. It is read at that moment: a controller made before this assignment would talk
        // to the host directly.
        adjustParts = [this](DriveController::Parts& parts) {
            parts.fileProviderManager = holding;
            parts.fileStates = states;
        };
    }

    // The drive's folder as the user sees it, with the files given (path → uploaded or unknown).
    fs::path driveFolder() {
        // Setting the location makes the drive answer this folder in place of the host's own.
        // Files written here are seen by the walk, but the host knows nothing of them.
        fs::path folder = root / "drive";
        fs::create_directories(folder);
        holding->location = folder;
        return folder;
    }

    // Asks the host and not the holding manager, so these listings don't advance the manager's
    // count. The ids are read straight after the call, which needs the host to answer before
    // getDomains returns.
    std::vector<std::string> registered() {
        std::vector<std::string> ids;
        host->getDomains([&](std::vector<FP::Domain> list, std::exception_ptr) {
            for (auto& d : list) ids.push_back(d.identifier);
        });
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    // Whether a line holding `text` was logged after the first `from` lines.
    bool loggedSince(std::size_t from, const std::string& text) {
        // The start index is the journal's size taken before a step, so in a test that loops over
        // cases a line logged by an earlier case can't satisfy a later one.
        auto entries = journal.entries();
        for (std::size_t i = from; i < entries.size(); ++i)
            if (entries[i].message.find(text) != std::string::npos) return true;
        return false;
    }

    std::shared_ptr<HoldingManager> holding;
    std::shared_ptr<TableFileStates> states;
};

// Of the files made here two count, a.txt and sub/deeper/b.txt. The .DS_Store file, the dataless
// placeholder, the content of the dataless folder and both symbolic links stay out.
TEST_F(DomainRemovalTest, TheWalkCountsOnlyFilesOnThisMachineAndStopsAtTheLimit) {
    fs::path folder = driveFolder();
    writeFile(folder / "a.txt", "a");
    writeFile(folder / ".DS_Store", "x");
    writeFile(folder / "placeholder.txt", "");
    fs::create_directories(folder / "sub" / "deeper");
    writeFile(folder / "sub" / "deeper" / "b.txt", "b");
    fs::create_directories(folder / "remote");
    writeFile(folder / "remote" / "inside.txt", "never looked at");
    fs::create_symlink("/etc/passwd", folder / "link");
    fs::create_directory_symlink("/etc", folder / "folderlink");
    states->table[folder / "placeholder.txt"] = {true, std::nullopt};
    // The file inside this folder has no entry of its own and would answer as not dataless, just
    // like b.txt. It stays out because the walk doesn't enter a dataless folder.
    states->table[folder / "remote"] = {true, std::nullopt};

    auto all = DriveDomainRemoval::listLocalFiles(folder, 100, *states);
    // Compared as a set, since the order in which the walk meets the files is left open.
    std::set<fs::path> counted(all.items.begin(), all.items.end());
    EXPECT_TRUE(all.complete);
    EXPECT_EQ(counted, (std::set<fs::path>{folder / "a.txt", folder / "sub" / "deeper" / "b.txt"}));

    // With two files to find and a limit of one, the walk gives one item and reports itself
    // incomplete. Which of the two it is isn't checked.
    auto limited = DriveDomainRemoval::listLocalFiles(folder, 1, *states);
    EXPECT_FALSE(limited.complete);
    EXPECT_EQ(limited.items.size(), 1u);

    // A folder that doesn't exist also gives no items, so the complete flag is what tells it from
    // an empty drive. A caller that looked at the items alone would take it for one with nothing
    // unsent.
    auto missing = DriveDomainRemoval::listLocalFiles(root / "nowhere", 100, *states);
    EXPECT_FALSE(missing.complete);
    EXPECT_TRUE(missing.items.empty());
}

// Everything may be removed when each local file is known to be uploaded. An unknown state weighs
// the same as a file not uploaded: both give one unconfirmed file and the preserving mode.
TEST_F(DomainRemovalTest, TheRemovalModeFollowsTheUnsentCheck) {
    struct Case {
        std::string name;
        std::optional<bool> uploaded;  // of one file in the drive's folder; nullopt: no file
        bool withFile;
        FP::DomainRemovalMode mode;
        std::string detail;
    };
    // Two cases have no upload state and differ by withFile: without a file the drive is empty and
    // may go, with one the state is unknown and the file must be preserved. The expected texts
    // stop before the end of the logged line, so what follows is not checked.
    const std::vector<Case> cases{
        {"an empty drive", std::nullopt, false, FP::DomainRemovalMode::removeAll,
         "手元のファイルはすべて送信済みのため退避なしで削除（保留 0 件・手元のファイル 0 件・うち送信済みと確認できない 0 件・"},
        {"an uploaded file", true, true, FP::DomainRemovalMode::removeAll,
         "手元のファイルはすべて送信済みのため退避なしで削除（保留 0 件・手元のファイル 1 件・うち送信済みと確認できない 0 件・"},
        {"an unknown upload state", std::nullopt, true, FP::DomainRemovalMode::preserveDirtyUserData,
         "未送信または確認できない項目があるため退避ありで削除（保留 0 件・手元のファイル 1 件・うち送信済みと確認できない 1 件・"},
        {"a file not uploaded", false, true, FP::DomainRemovalMode::preserveDirtyUserData,
         "未送信または確認できない項目があるため退避ありで削除（保留 0 件・手元のファイル 1 件・うち送信済みと確認できない 1 件・"},
    };
    makeController();
    fs::path folder = driveFolder();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case's removal took the domain off the host, so each case registers it
        // again. Clearing the recorded removals and emptying the folder keeps the counts below to
        // this case alone.
        registerDomain();
        holding->removals.clear();
        fs::remove_all(folder);
        fs::create_directories(folder);
        if (c.withFile) {
            writeFile(folder / "f.txt", "f");
            states->table[folder / "f.txt"] = {false, c.uploaded};
        }
        const std::size_t mark = journal.entries().size();
        auto preserved = run(controller->removeDomainPreservingUnsent(domain()));
        // No folder comes back even in the preserving cases: the file lies in the test's own
        // folder, so the host has nothing unsent of its own to set aside.
        EXPECT_FALSE(preserved);
        ASSERT_EQ(holding->removals.size(), 1u);
        EXPECT_EQ(holding->removals[0], c.mode);
        EXPECT_TRUE(loggedSince(mark, "ドメイン削除: " + c.detail));
        EXPECT_TRUE(loggedSince(mark, "ファイルマネージャからドライブを削除しました（メタデータは保持）"));
        EXPECT_TRUE(registered().empty());
    }
}

TEST_F(DomainRemovalTest, ADriveThatDoesNotSayWhereItIsWithinTenSecondsIsRemovedPreservingAndTheFolderIsNoticed) {
    registerDomain();
    makeController();
    // The location request is never answered, so the check can end only by its own limit. The
    // manual clock lets the test demand exactly ten seconds without waiting for them.
    holding->holdLocation = true;
    // The outer optional being set keeps the removal from the host, and the inner one is the
    // folder answered. The notification's body then shows that folder's last name, not its whole
    // path.
    holding->removalAnswer = std::optional<fs::path>(root / "home" / "Velmora - taro (未送信)");
    const TimePoint started = clock->now();

    auto preserved = run(controller->removeDomainPreservingUnsent(domain()));

    EXPECT_EQ(clock->now() - started, 10s);
    EXPECT_TRUE(logged("ドメイン削除: 未送信または確認できない項目があるため退避ありで削除（時間切れ）"));
    ASSERT_EQ(holding->removals.size(), 1u);
    EXPECT_EQ(holding->removals[0], FP::DomainRemovalMode::preserveDirtyUserData);
    EXPECT_EQ(preserved, root / "home" / "Velmora - taro (未送信)");
    auto rows = store().notifications(true);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].title, "未送信の変更を退避しました");
    EXPECT_EQ(rows[0].body, "ログアウト時に送信できなかったファイルを Velmora - taro (未送信) に保存しました。");
}

TEST_F(DomainRemovalTest, AFileMadeDirtyAfterTheCheckSurvivesARemovalOfEverything) {
    // The check found everything sent; an edit made in the gap before the removal is not lost.
    registerDomain();
    // Creates fail from here on, so late.txt stays unsent in the host when the removal comes.
    extension->failNext(HostTest::ScriptedExtension::Call::create, FP::makeError(FP::Error::Code::serverUnreachable), 100);
    view()->writeFile("/late.txt", "unsent");
    std::optional<fs::path> preserved;
    std::exception_ptr error;
    // No controller takes part: the host is told directly to remove everything and must still set
    // the unsent file aside by itself. The asserts that follow need the completion to have run
    // before this call returns.
    host->removeDomain(domain(), FP::DomainRemovalMode::removeAll, [&](std::optional<fs::path> folder, std::exception_ptr e) {
        preserved = folder;
        error = e;
    });
    ASSERT_FALSE(error);
    ASSERT_TRUE(preserved);
    EXPECT_EQ(preserved->filename(), "Velmora - taro (未送信)");
    EXPECT_EQ(readFile(*preserved / "late.txt"), "unsent");
}

// The match needs the dot after the prefix: VelmoraDrive.other-1 is stale, while VelmoraDriveX is
// no account's domain and stays to the end. The bare VelmoraDrive is left to removeLegacyDomain.
TEST_F(DomainRemovalTest, StaleDomainsAreThoseOfOtherAccountsAndTheLegacyOneGoesOnlyByItself) {
    makeController();
    for (std::string id : {"VelmoraDrive", "VelmoraDrive.other-1", "VelmoraDriveX"}) {
        host->addDomain(FP::Domain{id, id}, [](std::exception_ptr e) { ASSERT_FALSE(e); });
    }
    registerDomain();
    run(controller->removeStaleDomains(true));
    EXPECT_EQ(registered(), (std::vector<std::string>{"VelmoraDrive", "VelmoraDrive.acme-7", "VelmoraDriveX"}));
    EXPECT_TRUE(controller->isDomainRegistered.get());
    EXPECT_TRUE(logged("不要なドライブ登録を削除: VelmoraDrive.other-1"));

    // Signed out, the account's own domain is stale too (a session held keeps it: see the launch tests).
    controller->session = std::nullopt;
    // Without a session VelmoraDrive.acme-7 goes as well, and the registered flag has to follow.
    run(controller->removeStaleDomains(false));
    EXPECT_EQ(registered(), (std::vector<std::string>{"VelmoraDrive", "VelmoraDriveX"}));
    EXPECT_FALSE(controller->isDomainRegistered.get());

    run(controller->removeLegacyDomain());
    EXPECT_EQ(registered(), (std::vector<std::string>{"VelmoraDriveX"}));
    EXPECT_TRUE(logged("旧形式のドライブ登録を削除しました（アカウント別ドライブへ移行）"));
}

TEST_F(DomainRemovalTest, TheLogoutRemovalDoesNothingWithoutARegisteredDomain) {
    makeController();
    // The removal must start from a state in which the controller holds the domain as not
    // registered.
    ASSERT_TRUE(runUntil([&] { return !controller->isDomainRegistered.get(); }));
    run(controller->removeDomainForLogout());
    EXPECT_TRUE(holding->removals.empty());
}

// An error and a missing answer end in the same log line and differ in time: the error ends the
// wait at once, the missing answer after the full five seconds.
TEST_F(DomainRemovalTest, TheQuitDisconnectionIsBoundedToItsTimeOut) {
    struct Case {
        std::string name;
        bool hold;
        bool fail;
        Duration takes;
        std::string line;
    };
    const std::vector<Case> cases{
        {"an answer at once", false, false, 0s, "ドライブを切断中にしました（次回起動時に再接続）"},
        {"no answer", true, false, 5s, "切断に失敗またはタイムアウト: そのまま終了します"},
        {"an error", false, true, 0s, "切断に失敗またはタイムアウト: そのまま終了します"},
    };
    registerDomain();
    makeController();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t mark = journal.entries().size();
        // The manager is shared by the cases, so both settings are written each time, or the hold
        // of the second case would still be in force in the third.
        holding->holdDisconnect = c.hold;
        holding->disconnectError = c.fail ? FP::makeError(FP::Error::Code::serverUnreachable) : nullptr;
        // Polling is started so that the flag being false afterwards shows that the disconnection
        // stopped it.
        controller->startPolling();
        const TimePoint started = clock->now();
        run(controller->disconnectForQuit(5));
        EXPECT_EQ(clock->now() - started, c.takes);
        EXPECT_FALSE(controller->isPolling.get());
        EXPECT_TRUE(loggedSince(mark, c.line));
        EXPECT_EQ(holding->disconnectReasons.back(),
                  "Velmora Drive が終了しているため、同期を停止しています。アプリを起動すると再開します。");
        // The first case really disconnects the domain on the host. Reconnecting directly there
        // gives the next case a connected drive to start from.
        host->managerForDomain(domain())->reconnect([](std::exception_ptr) {});
    }
    // A disconnection that answers after the quit went on touches nothing that is gone.
    controller.reset();
    for (auto& held : holding->heldDisconnects) held(nullptr);
}

TEST_F(DomainRemovalTest, APendingListingThatNeverEndsIsBoundedAndACancelEndsItAtOnce) {
    registerDomain();
    makeController();
    ASSERT_TRUE(runUntil([&] { return controller->isDomainRegistered.get(); }));
    holding->holdPending = true;

    const TimePoint started = clock->now();
    // The listing gives up after ten seconds and returns what it has, here nothing, instead of
    // failing.
    EXPECT_TRUE(run(controller->pendingItems()).empty());
    EXPECT_EQ(clock->now() - started, 10s);
    EXPECT_TRUE(logged("保留中の項目の取得がタイムアウト（10 秒）: 取得できた 0 件で続行"));

    // A cancelled caller (a stopped poll cycle) does not stay behind the listing.
    bool ended = false;
    TaskHandle listing = spawn(*loop, [&]() -> Task<> {
        (void)co_await controller->pendingItems();
        // Reached only if the cancelled listing returns normally, as an exception would skip it.
        ended = true;
    });
    const TimePoint cancelledAt = clock->now();
    // The first listing left the count at 1, so 2 means that this one has reached the manager and
    // the cancel hits it while it waits.
    ASSERT_TRUE(runUntil([&] { return holding->heldPendingListings > 1; }));
    listing.cancel();
    ASSERT_TRUE(runUntil([&] { return ended; }));
    EXPECT_EQ(clock->now(), cancelledAt);
}

TEST_F(DomainRemovalTest, TheHostRefusesADomainWhoseAccountKeyCouldNotBeOne) {
    struct Case {
        std::string identifier;
        bool accepted;
    };
    // The key is what follows the first dot. An empty key is refused, as are "." and "..", which
    // as path names mean the current and the parent folder, and keys with a slash, space, dollar
    // sign, NUL or a byte that isn't UTF-8. Letters outside ASCII and a dot within the key are
    // accepted.
    const std::vector<Case> cases{
        {"VelmoraDrive.acme-7", true},
        {"VelmoraDrive.acme-太郎.y", true},
        {"VelmoraDrive", true},
        {"VelmoraDrive.", false},
        {"VelmoraDrive..", false},
        {"VelmoraDrive...", false},
        {"VelmoraDrive.a/b", false},
        {"VelmoraDrive.a b", false},
        {"VelmoraDrive.a$b", false},
        {std::string("VelmoraDrive.a\0b", 16), false},
        {"VelmoraDrive.\xff", false},
    };
    for (const auto& c : cases) {
        std::exception_ptr error;
        host->addDomain(FP::Domain{c.identifier, "Velmora"}, [&](std::exception_ptr e) { error = e; });
        EXPECT_EQ(!error, c.accepted) << c.identifier;
        // An accepted domain is taken off again so that the next identifier meets a host without
        // it.
        if (!error) host->removeDomain(FP::Domain{c.identifier, "Velmora"}, [](std::exception_ptr) {});
    }
}

}  // namespace
}  // namespace ControllerTest
