// The drive as a person has it: the application adds the account's domain through the manager, the
// real VelmoraDriveFP (with the drive's own extension) starts, mounts and fetches contents from the
// emulator, and VelmoraDriveFPUI protects and unprotects files of the mount. Every program is a
// real process; they share the session through a real keyring (run through with-keyring.sh).
#include "tests/MountEndToEnd/MountEndToEndFixture.h"
#include "tests/support/ServiceNodes.h"

#include "Platform/Async/EventLoop.h"
#include "Platform/Process.h"
#include "Shared/DriveListingCheck.h"
#include "Shared/DriveSharedStateApply.h"
#include "Shared/DriveSharedStateClientFactory.h"
#include "Shared/DriveSharedStatePendingDeletes.h"
#include "VelmoraDrive/DriveSyncEngine.h"
#include "VelmoraDrive/ReconcilingChangeSource.h"

#include <sys/xattr.h>

namespace MountEndToEnd {
namespace {

TEST_F(MountEndToEndTest, OrdinaryProgramsListAndReadTheDriveWhoseContentsComeOnDemand) {
    addDomain();
    auto top = lines(run({"ls", drive.string()}).output);
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"マイフォルダ", "共有フォルダ"}));
    auto shared = lines(run({"ls", (drive / "共有フォルダ").string()}).output);
    std::sort(shared.begin(), shared.end());
    EXPECT_EQ(shared, (std::vector<std::string>{"a b.txt", "docs", "it's.txt"}));

    // Listed but never read: the file has its size and no contents here yet.
    const fs::path file = drive / "共有フォルダ" / "a b.txt";
    EXPECT_EQ(run({"stat", "-c", "%s %F", file.string()}).output, "5 regular file\n");
    EXPECT_EQ(attribute(file, FileProviderMount::ExtendedAttribute::dataless), "1");
    EXPECT_EQ(attribute(file, FileProviderMount::ExtendedAttribute::identifier), "A");
    EXPECT_EQ(json::parse(attribute(file, FileProviderMount::ExtendedAttribute::userInfo)).value("vmCanProtect", false), true);
    const auto downloads = service->requests().size();
    EXPECT_EQ(run({"cat", file.string()}).output, "alpha");
    EXPECT_GT(service->requests().size(), downloads);  // fetched from the service
    EXPECT_EQ(attribute(file, FileProviderMount::ExtendedAttribute::dataless), "0");

    // A deeper file copied out with cp; a second read is served from the local copy.
    ASSERT_EQ(run({"cp", (drive / "共有フォルダ" / "docs" / "deep.txt").string(), (root / "deep.txt").string()}).status, 0);
    EXPECT_EQ(readFile(root / "deep.txt"), "deep contents");
    const auto before = service->requests().size();
    EXPECT_EQ(run({"cat", file.string()}).output, "alpha");
    EXPECT_EQ(service->requests().size(), before);
}

TEST_F(MountEndToEndTest, AProcessThatCannotReadTheSessionSaysSoAndIsKeptReadingThroughTheBusTheManagerHandsIt) {
    // A process of a desktop session whose bus has ended: its keychain does not answer.
    {
        ProgramsOnBus ended(endedBus());
        addDomain();
    }
    auto left = hello();
    ASSERT_TRUE(left);
    const pid_t serving = left->at("pid").get<pid_t>();
    EXPECT_EQ(left->value("sessionBus", ""), endedBus());
    auto asked = ask({{"call", "credentials"}});
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->value("status", 0), Platform::Keychain::notAvailable);
    // Its own reads failed too, and it tells so to whoever watches it.
    EXPECT_TRUE(eventually([&] {
        auto answer = hello();
        return answer && answer->value("credentialsStatus", 0) == Platform::Keychain::notAvailable;
    }));

    // The manager of this session, adding the domain, hands it this session's bus: the same process
    // reads the keyring through it from now on, and the drive serves on.
    addDomain();
    auto kept = hello();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->at("pid").get<pid_t>(), serving);
    EXPECT_EQ(kept->value("sessionBus", ""), std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS")));
    asked = ask({{"call", "credentials"}});
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->value("status", -1), Platform::Keychain::success);
    EXPECT_EQ(run({"cat", (drive / "共有フォルダ" / "a b.txt").string()}).output, "alpha");

    // Kept again, neither ended nor mounted again.
    addDomain();
    EXPECT_EQ(hello()->at("pid").get<pid_t>(), serving);
    manager->startRegisteredDomains();
    ASSERT_TRUE(eventually([&] { return SocketManager::callsUnderWay() == 0; }));
    EXPECT_EQ(hello()->at("pid").get<pid_t>(), serving);
}

TEST_F(MountEndToEndTest, AKeyringThatStopsAnsweringFailsTheProcesssReadWithinItsBoundAndTheProcessIsKept) {
    // A process left on an ended session's bus, handed this session's by the manager.
    {
        ProgramsOnBus ended(endedBus());
        addDomain();
    }
    addDomain();
    const pid_t serving = hello()->at("pid").get<pid_t>();
    ASSERT_EQ(hello()->value("sessionBus", ""), std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS")));

    // The keyring stops answering (hung on its disk) while the bus still does: the process's read
    // ends at its bound, as no answer in time, and it says so.
    const auto keyring = VelmoraTest::secretServiceProcess();
    ASSERT_TRUE(keyring);
    ASSERT_EQ(::kill(*keyring, SIGSTOP), 0);
    std::shared_ptr<void> resumed(nullptr, [pid = *keyring](void*) { ::kill(pid, SIGCONT); });
    auto asked = ask({{"call", "credentials"}});
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->value("status", 0), Platform::Keychain::timedOut);
    EXPECT_EQ(hello()->value("credentialsStatus", 0), Platform::Keychain::timedOut);

    // The manager finding it so keeps it: a keyring slow to answer says nothing against the process.
    addDomain();
    EXPECT_EQ(hello()->at("pid").get<pid_t>(), serving);
    auto entries = journal.entries();
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [](const auto& entry) {
                                return entry.message.find("whether it reads its credentials; it is kept") != std::string::npos;
                            }),
              1);

    // Answering again, the keyring is read through the same bus.
    resumed.reset();
    asked = ask({{"call", "credentials"}});
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->value("status", -1), Platform::Keychain::success);
    EXPECT_EQ(run({"cat", (drive / "共有フォルダ" / "a b.txt").string()}).output, "alpha");
}

TEST_F(MountEndToEndTest, WhatProgramsWriteInTheDrivesFolderBetweenTwoProcessesIsSentByTheNextOneOrKeptBesideWithANotice) {
    addDomain();
    ASSERT_EQ(lines(run({"ls", (drive / "マイフォルダ").string()}).output), std::vector<std::string>{"mine.txt"});
    // The drive's process ends (replaced, or the machine shutting down); its folder stays.
    ::kill(hello()->at("pid").get<pid_t>(), SIGTERM);
    Platform::Files::FileLock lock(ManagerProtocol::lockPath(manager->configuration().locations.runtimeDirectory, domain.identifier));
    ASSERT_TRUE(eventually([&] { return lock.tryLock(); }));
    lock.unlock();
    ASSERT_EQ(MountPoint::stateOf(drive), MountPoint::State::folder);

    // Programs go on writing by path meanwhile, onto the local disk.
    ASSERT_EQ(run({"mkdir", "-p", (drive / "マイフォルダ" / "made" / "deeper").string()}).status, 0);
    writeFile(drive / "マイフォルダ" / "made" / "deeper" / "new.txt", "written in the gap");
    writeFile(drive / "マイフォルダ" / "mine.txt", "a second mine");

    // The next process mounts all the same and sends what it can take in.
    addDomain();
    EXPECT_TRUE(eventually([&] {
        auto id = service->idForPath("/マイフォルダ/made/deeper/new.txt");
        return id && service->withDrive([&](Emulator::Drive& d) { return d.content(*id); }) == "written in the gap";
    }));
    EXPECT_EQ(readFile(drive / "マイフォルダ" / "mine.txt"), "mine");
    const fs::path kept = drive.parent_path() / (drive.filename().string() + " (未送信)");
    EXPECT_EQ(readFile(kept / "マイフォルダ" / "mine.txt"), "a second mine");
    // Told once the take-in, which runs beside the drive's work, has ended.
    EXPECT_TRUE(eventually([&] {
        auto notices = DriveSharedState::openMetadataStore().notifications(true);
        return std::any_of(notices.begin(), notices.end(), [&](const auto& notice) {
            return notice.title == "ドライブに取り込めなかったファイルがあります" && notice.body.find(kept.string()) != std::string::npos;
        });
    }));
}

TEST_F(MountEndToEndTest, WhatIsLeftAtTheDrivesTopLevelIsKeptBesideItWithANoticeAndARestartOfTheApplicationSetsNothingAside) {
    addDomain();
    // The application quits: the drive is disconnected, then its process ends (the machine shuts down).
    ASSERT_TRUE(ask({{"call", "disconnect"}, {"reason", "quit"}, {"options", 1}}));
    ::kill(hello()->at("pid").get<pid_t>(), SIGTERM);
    Platform::Files::FileLock lock(ManagerProtocol::lockPath(manager->configuration().locations.runtimeDirectory, domain.identifier));
    ASSERT_TRUE(eventually([&] { return lock.tryLock(); }));
    lock.unlock();

    // Beside the service's own folders, where the service holds nothing of the user's.
    writeFile(drive / "top.txt", "top");
    writeFile(drive / "Mine" / "x.txt", "x");
    writeFile(drive / "マイフォルダ" / "new.txt", "new");

    addDomain();
    ASSERT_TRUE(ask({{"call", "reconnect"}}));
    const fs::path kept = drive.parent_path() / (drive.filename().string() + " (未送信)");
    auto noticed = [&] {
        auto notices = DriveSharedState::openMetadataStore().notifications(true);
        return std::any_of(notices.begin(), notices.end(), [&](const auto& notice) {
            return notice.title == "ドライブに取り込めなかったファイルがあります" && notice.body.find(kept.string()) != std::string::npos;
        });
    };
    ASSERT_TRUE(eventually(noticed));
    EXPECT_EQ(readFile(kept / "top.txt"), "top");
    EXPECT_EQ(readFile(kept / "Mine" / "x.txt"), "x");
    EXPECT_FALSE(fs::exists(drive / "top.txt"));
    EXPECT_FALSE(fs::exists(drive / "Mine"));
    EXPECT_TRUE(eventually([&] {
        auto id = service->idForPath("/マイフォルダ/new.txt");
        return id && service->withDrive([&](Emulator::Drive& d) { return d.content(*id); }) == "new";
    }));
    EXPECT_FALSE(service->idForPath("/top.txt"));

    // The application starts again and finds the process serving: nothing is set aside again.
    manager = SocketManager::make(manager->configuration());
    addDomain();
    EXPECT_FALSE(fs::exists(drive.parent_path() / (drive.filename().string() + " (未送信 2)")));
    EXPECT_EQ(readFile(kept / "top.txt"), "top");
}

TEST_F(MountEndToEndTest, ANewFileWhoseCommitAnswerIsCutOffIsKnownOnItsRetryAndTheServiceHoldsItOnce) {
    addDomain();
    Emulator::Fault cut;
    cut.truncateAfter = 1;
    service->addFault("nodes/commit*", cut);
    service->clearRequests();
    const std::string contents = Platform::Files::randomBytes(200 * 1024);
    const fs::path file = drive / "共有フォルダ" / "new.bin";
    writeFile(file, contents);
    // The service commits the upload; the drive never reads its answer, and tries again later.
    ASSERT_TRUE(eventually([&] { return service->idForPath("/共有フォルダ/new.bin").has_value(); }));
    const std::string id = *service->idForPath("/共有フォルダ/new.bin");
    auto shownIdentifier = [&] {
        char value[256];
        ssize_t length = ::getxattr(file.c_str(), FileProviderMount::ExtendedAttribute::identifier, value, sizeof value);
        return length < 0 ? std::string() : std::string(value, static_cast<std::size_t>(length));
    };
    // The drive tries again after its first pause, 30 s on the system's clock.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    while (shownIdentifier() != id && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(shownIdentifier(), id);

    std::vector<std::string> shared;
    for (const auto& node : VelmoraTest::serviceNodes(*service))
        if (node.path.starts_with("/共有フォルダ/") && node.path.find('/', 1 + std::string("/共有フォルダ").size()) == std::string::npos)
            shared.push_back(node.path);
    std::sort(shared.begin(), shared.end());
    EXPECT_EQ(shared, (std::vector<std::string>{"/共有フォルダ/a b.txt", "/共有フォルダ/docs", "/共有フォルダ/it's.txt",
                                                "/共有フォルダ/new.bin"}));
    EXPECT_TRUE(service->withDrive([&](Emulator::Drive& d) { return d.content(id); }) == contents);
    // Sent once in full, committed once.
    std::size_t chunks = 0, commits = 0;
    for (const auto& record : service->requests()) {
        chunks += record.path.starts_with("/api/v1/nodes/file/") && record.method == "POST";
        commits += record.path.starts_with("/api/v1/nodes/commit/");
    }
    EXPECT_EQ(chunks, 1u);
    EXPECT_EQ(commits, 1u);
    EXPECT_TRUE(readFile(file) == contents);
}

TEST_F(MountEndToEndTest, AConflictCopyWhoseCommitAnswerIsCutOffIsKnownOnItsRetryAndTheServiceHoldsItOnce) {
    addDomain();
    const fs::path folder = drive / "共有フォルダ";
    ASSERT_EQ(lines(run({"ls", folder.string()}).output).size(), 3u);
    // Another computer saves a file of the same name, not listed here yet, just before the user does.
    service->withDrive([](Emulator::Drive& d) { return d.add("shared", "file", "report.txt", std::string("their version")); });
    Emulator::Fault cut;
    cut.truncateAfter = 1;
    service->addFault("nodes/commit*", cut);
    service->clearRequests();
    writeFile(folder / "report.txt", "my version");

    auto copiesOnTheService = [&] {
        std::vector<std::string> copies;
        for (const auto& node : VelmoraTest::serviceNodes(*service))
            if (node.path.starts_with("/共有フォルダ/report (競合コピー ")) copies.push_back(node.path);
        return copies;
    };
    auto copiesShown = [&] {
        std::vector<std::string> copies;
        for (const auto& name : lines(run({"ls", folder.string()}).output))
            if (name.starts_with("report (競合コピー ")) copies.push_back(name);
        return copies;
    };
    // The copy is committed; the drive never reads the answer, and tries again after its first pause,
    // 30 s on the system's clock. The retry done, the user's file shows under a copy's name.
    ASSERT_TRUE(eventually([&] { return !copiesOnTheService().empty(); }));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    while (copiesShown().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));

    const auto copies = copiesOnTheService();
    ASSERT_EQ(copies.size(), 1u) << testing::PrintToString(copies);
    const std::string copyName = fs::path(copies[0]).filename().string();
    EXPECT_EQ(copiesShown(), std::vector<std::string>{copyName});
    const std::string copyId = *service->idForPath("/共有フォルダ/" + copyName);
    EXPECT_EQ(service->withDrive([&](Emulator::Drive& d) { return d.content(copyId); }), "my version");
    std::size_t commits = 0;
    for (const auto& record : service->requests()) commits += record.path.starts_with("/api/v1/nodes/commit/");
    EXPECT_EQ(commits, 1u);
    EXPECT_EQ(readFile(folder / copyName), "my version");
    EXPECT_EQ(readFile(folder / "report.txt"), "their version");
}

TEST_F(MountEndToEndTest, ANewFileDeletedWhileItsCommitAnswerIsLostGoesFromTheServiceToo) {
    addDomain();
    Emulator::Fault cut;
    cut.truncateAfter = 1;
    service->addFault("nodes/commit*", cut);
    const fs::path folder = drive / "共有フォルダ";
    const fs::path file = folder / "short-lived.bin";
    writeFile(file, Platform::Files::randomBytes(64 * 1024));
    // The service commits the upload; the drive never reads its answer and waits to try again.
    ASSERT_TRUE(eventually([&] { return service->idForPath("/共有フォルダ/short-lived.bin").has_value(); }));
    const std::string id = *service->idForPath("/共有フォルダ/short-lived.bin");
    auto failed = [] {
        auto store = DriveSharedState::openMetadataStore();
        auto s = store.prepare("SELECT COUNT(*) FROM upload_progress WHERE name = 'short-lived.bin' AND status = 'failed'");
        return s.step() && s.int64(0) > 0;
    };
    ASSERT_TRUE(eventually(failed));

    // The user deletes it meanwhile.
    ASSERT_EQ(run({"rm", file.string()}).status, 0);
    // The application sends the deletion the drive records, as its loop would once due.
    auto client = DriveSharedState::makeAPIClient();
    ASSERT_TRUE(client);
    EXPECT_TRUE(eventually([&] {
        DriveSharedState::commitPendingDeletes(*client, -1e10);
        return !service->withDrive([&](Emulator::Drive& d) { return d.content(id).has_value(); });
    }));
    EXPECT_FALSE(service->idForPath("/共有フォルダ/short-lived.bin"));
    EXPECT_FALSE(fs::exists(file));
    auto shown = lines(run({"ls", folder.string()}).output);
    EXPECT_EQ(std::count(shown.begin(), shown.end(), "short-lived.bin"), 0);
    auto store = DriveSharedState::openMetadataStore();
    auto identities = store.prepare("SELECT COUNT(*) FROM own_uploads");
    ASSERT_TRUE(identities.step());
    EXPECT_EQ(identities.int64(0), 0);
}

// The application's poll meets a listing of マイフォルダ that does not fit it: one node at the top level
// named "../x" with the id "../../etc", while the service keeps the folder's entry. The fetch fails:
// through the mount the folder keeps its entry and the drive's top level lists, and the next answer
// that fits is taken as usual.
TEST_F(MountEndToEndTest, AListingThatDoesNotFitItsFolderLeavesTheMountAsItWas) {
    addDomain();
    auto listed = [&](const fs::path& folder) {
        auto ls = run({"ls", "-1", folder.string()});
        EXPECT_EQ(ls.status, 0) << folder;
        auto names = lines(ls.output);
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> top{"マイフォルダ", "共有フォルダ"}, mine{"mine.txt"};
    ASSERT_EQ(listed(drive), top);
    ASSERT_EQ(listed(drive / "マイフォルダ"), mine);

    // This process plays the application: its full tree sync, then its poll cycles after the
    // service changed the folder's file.
    auto client = std::shared_ptr<DriveAPIClient>(DriveSharedState::makeAPIClient());
    ASSERT_TRUE(client);
    ASSERT_TRUE(DriveSharedState::replaceTree(client->fetchFullTree(), DriveSharedState::currentAnchor()));
    DriveSharedState::setFullTreeSynced(true);
    DriveSharedState::saveSyncState({ReconcilingChangeSource::defaultKind, ReconcilingChangeSource::cursorText(clock->now())});
    clock->advance(std::chrono::seconds(20));
    service->withDrive([](Emulator::Drive& d) { d.setContent("MINE", "mine, changed"); });
    Platform::Async::EventLoop loop(clock);
    auto poll = [&] {
        auto source = std::make_shared<ReconcilingChangeSource>(client, 30, ReconcilingChangeSource::defaultKind, accountRecord);
        DriveSyncEngine engine(source, accountRecord);
        std::exception_ptr failure;
        bool done = false;
        Platform::Async::spawn(loop, [&]() -> Platform::Async::Task<> {
            try {
                co_await engine.run({});
            } catch (...) {
                failure = std::current_exception();
            }
            done = true;
        });
        EXPECT_TRUE(loop.runUntil([&] { return done; }, std::chrono::hours(1)));
        auto domainManager = manager->managerForDomain(domain);
        if (domainManager) domainManager->signalEnumerator(FP::ItemIdentifier::workingSet(), [](std::exception_ptr) {});
        return failure;
    };

    service->addFault("nodes/index-with-limit?id=M&depth=1",
                      ClientTest::ClientFixture::answer(200, R"({"nodes": [{"nodeId": "../../etc", "nodeType": "file",
                                                                            "name": "../x", "parentNodeId": null}]})"));
    auto refused = poll();
    EXPECT_TRUE(refused);
    if (refused) {
        EXPECT_THROW(std::rethrow_exception(refused), DriveListingCheck::Refused);
    }
    auto store = DriveSharedState::openMetadataStore();
    EXPECT_TRUE(store.node("MINE"));
    EXPECT_EQ(store.children(std::nullopt).size(), 2u);
    EXPECT_EQ(listed(drive), top);
    EXPECT_EQ(listed(drive / "マイフォルダ"), mine);

    // The service answers as it should again: the change comes, and nothing else moved.
    EXPECT_FALSE(poll());
    EXPECT_TRUE(eventually([&] { return readFile(drive / "マイフォルダ" / "mine.txt") == "mine, changed"; }));
    EXPECT_EQ(listed(drive), top);
    EXPECT_EQ(listed(drive / "マイフォルダ"), mine);
}

// The drive's process is stopped while it lists a folder from the service (before the application's
// first full tree sync, folders are listed there), and the answer comes once the drive is unmounted:
// the process ends, and never with the listing running on into its exit, which would pull the
// database's connections from under it (a crash there hangs the process for good under the sanitizer).
TEST_F(MountEndToEndTest, TheDrivesProcessStoppedWhileItListsAFolderEnds) {
    service->withDrive([](Emulator::Drive& d) {
        d.add("M", "folder", "t", std::nullopt, std::string("T"));
        d.add("T", "file", "inside.txt", std::string("inside"), std::string("INSIDE"));
        return 0;
    });
    addDomain();
    ASSERT_EQ(run({"ls", (drive / "マイフォルダ").string()}).status, 0);
    Emulator::Fault held;
    held.hold = "listing";
    service->addFault("nodes/index-with-limit?id=T&depth=1", held);
    auto lister = Platform::Process::spawn("/bin/ls", {(drive / "マイフォルダ" / "t").string()});
    ASSERT_TRUE(lister);
    ASSERT_TRUE(eventually([&] { return service->heldRequests("listing") == 1; }));
    const pid_t process = hello()->at("pid").get<pid_t>();
    ::kill(process, SIGTERM);
    EXPECT_TRUE(eventually([&] { return MountPoint::stateOf(drive) != MountPoint::State::mounted; }));
    service->release("listing");
    Platform::Files::FileLock lock(ManagerProtocol::lockPath(manager->configuration().locations.runtimeDirectory, domain.identifier));
    EXPECT_TRUE(eventually([&] { return lock.tryLock(); })) << "the drive's process did not end";
    Platform::Process::wait(*lister);
}

TEST_F(MountEndToEndTest, TheActionExtensionProtectsAndUnprotectsFilesOfTheMount) {
    addDomain();
    const fs::path first = drive / "共有フォルダ" / "a b.txt";
    const fs::path second = drive / "共有フォルダ" / "it's.txt";
    ASSERT_EQ(run({"ls", (drive / "共有フォルダ").string()}).status, 0);  // the folder listed, as a file manager does
    EXPECT_EQ(attribute(first, FileProviderMount::ExtendedAttribute::decorations), "");

    auto protect = run({VELMORA_FPUI, "--print-result", "--action", "protect", first.string(), second.string()});
    EXPECT_EQ(protect.status, 0) << protect.output;
    EXPECT_EQ(protector("A"), 7);
    EXPECT_EQ(protector("Q"), 7);
    for (const char* id : {"A", "Q"}) {
        auto node = DriveSharedState::openMetadataStore().node(id);
        ASSERT_TRUE(node && node->fileProtected) << id;
        EXPECT_EQ(node->fileProtected->userId, 7);
    }
    // The domain's process was signalled and shows the protected-by-me decoration.
    for (const auto& path : {first, second}) {
        EXPECT_TRUE(eventually([&] {
            return attribute(path, FileProviderMount::ExtendedAttribute::decorations) == DriveItem::protectedByMeDecoration + "\n";
        })) << path;
    }
    EXPECT_EQ(json::parse(attribute(first, FileProviderMount::ExtendedAttribute::userInfo)).value("vmCanUnprotect", false), true);

    auto unprotect = run({VELMORA_FPUI, "--print-result", "--action", "unprotect", first.string()});
    EXPECT_EQ(unprotect.status, 0) << unprotect.output;
    EXPECT_FALSE(protector("A"));
    EXPECT_EQ(protector("Q"), 7);
    EXPECT_TRUE(eventually([&] { return attribute(first, FileProviderMount::ExtendedAttribute::decorations).empty(); }));

    // A path outside the drive maps to no item: the signed-in user is told so, nothing is asked.
    writeFile(root / "elsewhere.txt", "x");
    const auto requests = service->requests("nodes/protect").size();
    auto outside = run({VELMORA_FPUI, "--print-result", "--action", "protect", (root / "elsewhere.txt").string()});
    EXPECT_NE(outside.output.find("対象のファイルが見つかりません。"), std::string::npos) << outside.output;
    EXPECT_EQ(service->requests("nodes/protect").size(), requests);
}

}  // namespace
}  // namespace MountEndToEnd
