// The protect and unprotect flow against the emulator, the account's store and session, and the host
// in process: panel state, result lines, notification rows, journal rows, the session and the
// requests, one table.
#include "tests/FinderActions/FinderActionsFixture.h"

#include "Shared/DriveLog.h"

#include "Platform/Process.h"

#include <functional>
#include <thread>

namespace FinderActionsTest {
namespace {

const char* const protectAction = DriveActionViewController::protectActionIdentifier;
const char* const unprotectAction = DriveActionViewController::unprotectActionIdentifier;

// These pieces follow an item's name in the result lines. They are spelt out here instead of being
// taken from the controller, so a change of wording there fails the tests until both agree.
const std::string protectedLine = "は、保護されました。解除するまで他のユーザーは編集できなくなります。";
const std::string notFoundLine =
    "対象のファイル情報を取得できませんでした。ファイルマネージャを開き直してから再度お試しください。";
const std::string outsideLine = "は、共有フォルダ配下ではないため保護できません。";
// Comes after both names, as in "a.txt は 鈴木" plus this tail.
const std::string alreadyTail = " により保護されています。変更が受け付けられない場合がありますのでご注意ください。";

// Each test begins signed in as user 7, with the seed in the store and the host running. The table
// test returns to that state with reset between its cases, while the host and its manager stay the
// same, so their signals add up from case to case.
class FlowTest : public FinderActionsFixture {
protected:
    void SetUp() override {
        FinderActionsFixture::SetUp();
        signIn();
        syncTree();
        startHost();
    }

    // The service's and the store's state of the seed, and a session with that user id.
    void reset(std::optional<std::int64_t> sessionUserId) {
        // Names each file of the seed, since any of them may have been protected by a case. A file
        // added to the seed needs a place here as well.
        service->withDrive([](Emulator::Drive& d) {
            for (const char* id : {"A", "B", "C", "P", "NEAR", "MINE"}) d.setProtection(id, std::nullopt);
            d.setProtection("L", 99, "佐藤");
        });
        // A prepared answer that its case never used would otherwise be given to a request of a
        // later case.
        service->clearFaults();
        // Needed each time, as a case may have signed out or filled in the user id.
        signIn(sessionUserId);
        // Replaces what storeChanged altered, after the service's own state has been put right
        // above.
        syncTree();
        // Comes last, because the sync sends requests of its own.
        service->clearRequests();
    }
    // A node as the service lists it, with changes.
    json serviceNode(const std::string& id, const json& changes) {
        // The id must exist in the seed, as the result is used without a check. Only the named
        // top-level keys are replaced, each as a whole: a new "fileProtected" takes the place of
        // the old object and is not merged into it.
        json node = *service->node(id);
        node.update(changes);
        return node;
    }
    // The status in the body is separate from the HTTP code: a refusal such as {"status": 1} still
    // travels as a 200.
    void answerNext(const std::string& path, const json& body) { service->addFault(path, answer(200, body.dump())); }
    // A stored node changed in the store only (as if listed so).
    void storeChanged(const std::string& id, const std::function<void(DriveNode&)>& change) {
        // The id must be in the store, as the result is used without a check. The service does not
        // learn of the change, so the two disagree until the next syncTree.
        DriveNode node = *stored(id);
        change(node);
        ASSERT_TRUE(DriveSharedState::applyFolderListing({node}, std::nullopt));
    }
};

// Runs each case on the same host. Since notifications, journal rows and signals pile up, a case
// notes where they stand before the action and compares only what was added.
TEST_F(FlowTest, OutcomesTable) {
    struct Case {
        std::string name;
        std::optional<std::int64_t> sessionUserId;
        std::function<void()> prepare;
        std::string action;
        std::vector<std::string> items;
        // Also carries the expected error flag: a title that ends in （エラー） means that hadError
        // must be true.
        std::string title;
        std::vector<std::string> rows;  // "notification title / result line", one per item
        std::vector<std::string> requests;  // the paths sent, in order
        std::set<std::string> journal;      // nodes written with a journal row
        std::optional<std::int64_t> sessionUserIdAfter;
        // Not the same as the size of journal: a status 0 without a node writes no journal row,
        // yet counts as 1 here and so expects two signals.
        std::size_t stores = 0;  // results stored, each signalling the working set, then the node's folder
    };
    // The reason comes from the error type itself, so only the text around it is fixed here. It
    // contains a line break, so this single result takes up more than one line of the panel.
    const std::string serviceDown =
        "ファイルを保護できませんでした。 / a.txtを保護できませんでした。\n" +
        DriveAPIError::http(500, R"({"message": "down"})").localizedDescription();
    // Neither the signed-in user 7 nor the seed's 99, so a 42 in the session can only have come
    // from this answer.
    const json byOther = {{"userId", 42}, {"userName", "鈴木"}};
    // One failed item does not stop the rest: for A, MINE and B, two requests are sent and two
    // nodes stored, so four signals are expected, but the title is the error one. A protector's id
    // is taken into the session only where the service answered 0 and the session had none:
    // nullopt becomes 42, while 7 stays 7.
    const std::vector<Case> cases = {
        {"no items", 7, [] {}, protectAction, {}, "ファイルを保護する", {}, {}, {}, 7},
        {"three files, the middle one outside the shared folder", 7, [] {}, protectAction, {"A", "MINE", "B"},
         "ファイルを保護する（エラー）",
         {"ファイルを保護しました。 / a.txt" + protectedLine, "ファイルを保護できませんでした。 / mine.txt" + outsideLine,
          "ファイルを保護しました。 / b b.txt" + protectedLine},
         {"nodes/protect", "nodes/protect"}, {"A", "B"}, 7, 2},
        {"a folder on unprotect", 7, [] {}, unprotectAction, {"D"}, "ファイルの保護を解除する（エラー）",
         {"ファイルの保護を解除できませんでした。 / docsは、フォルダのため保護できません。ファイルを選択してください。"}, {}, {}, 7},
        {"a file protected by a nameless user", 7,
         [this] { storeChanged("C", [](DriveNode& n) { n.fileProtected = FileProtected{99, std::nullopt}; }); },
         protectAction, {"C"}, "ファイルを保護する（エラー）",
         {"ファイルはすでに保護されています。 / c'c.txt は 別のユーザー" + alreadyTail}, {}, {}, 7},
        {"status 0 with protector 42 fills a session without an id", std::nullopt,
         [&] { answerNext("nodes/protect", {{"status", 0}, {"targetNode", serviceNode("A", {{"fileProtected", byOther}})}}); },
         protectAction, {"A"}, "ファイルを保護する", {"ファイルを保護しました。 / a.txt" + protectedLine}, {"nodes/protect"},
         {"A"}, 42, 1},
        {"status 0 with protector 42 leaves a set id alone", 7,
         [&] { answerNext("nodes/protect", {{"status", 0}, {"targetNode", serviceNode("A", {{"fileProtected", byOther}})}}); },
         protectAction, {"A"}, "ファイルを保護する", {"ファイルを保護しました。 / a.txt" + protectedLine}, {"nodes/protect"},
         {"A"}, 7, 1},
        {"status 0 without a node", 7, [&] { answerNext("nodes/protect", {{"status", 0}}); }, protectAction, {"A"},
         "ファイルを保護する", {"ファイルを保護しました。 / a.txt" + protectedLine}, {"nodes/protect"}, {}, 7, 1},
        {"protect answered 1 with another's node", 7,
         [&] { answerNext("nodes/protect", {{"status", 1}, {"targetNode", serviceNode("A", {{"fileProtected", byOther}})}}); },
         protectAction, {"A"}, "ファイルを保護する（エラー）", {"ファイルはすでに保護されています。 / a.txt は 鈴木" + alreadyTail},
         {"nodes/protect"}, {"A"}, 7, 1},
        {"protect answered with another status", 7, [] {}, protectAction, {"NEAR"}, "ファイルを保護する（エラー）",
         {"ファイルを保護できませんでした。 / near.txtを保護できませんでした。(status=2)"}, {"nodes/protect"}, {}, 7},
        {"unprotect answered 1 with a node", std::nullopt,
         [&] {
             // A refusal can still bring news: the node's protector has another name than in the
             // seed. L is expected in the journal although the result is an error, and the 99 is
             // not taken for the session's own user id.
             answerNext("nodes/unprotect",
                        {{"status", 1}, {"targetNode", serviceNode("L", {{"fileProtected", {{"userId", 99}, {"userName", "佐藤 花子"}}}})}});
         },
         unprotectAction, {"L"}, "ファイルの保護を解除する（エラー）",
         {"ファイルの保護を解除できませんでした。 / locked.txtの保護を解除できませんでした。(status=1)"}, {"nodes/unprotect"},
         {"L"}, std::nullopt, 1},
        {"no user id still calls the service", std::nullopt, [] {}, unprotectAction, {"L"},
         "ファイルの保護を解除する（エラー）",
         {"ファイルの保護を解除できませんでした。 / locked.txtの保護を解除できませんでした。(status=1)"}, {"nodes/unprotect"},
         {}, std::nullopt, 1},
        {"another's protection with the user id is refused here", 7, [] {}, unprotectAction, {"L"},
         "ファイルの保護を解除する（エラー）", {"操作が拒否されました / locked.txtは、権限がないため操作が拒否されました。"}, {}, {}, 7},
        {"unprotect of an unprotected file", 7, [] {}, unprotectAction, {"A"}, "ファイルの保護を解除する（エラー）",
         {"ファイルの保護を解除できませんでした。 / a.txtは保護されていません。"}, {}, {}, 7},
        {"protect without a right", 7,
         [this] { storeChanged("A", [](DriveNode& n) { n.editPermission = false; n.adminPermission = false; }); },
         protectAction, {"A"}, "ファイルを保護する（エラー）", {"操作が拒否されました / a.txtは、権限がないため操作が拒否されました。"},
         {}, {}, 7},
        {"a file deeper in the shared folder", 7, [] {}, protectAction, {"P"}, "ファイルを保護する",
         {"ファイルを保護しました。 / deep.txt" + protectedLine}, {"nodes/protect"}, {"P"}, 7, 1},
        {"a file without a folder path", 7,
         [this] { storeChanged("A", [](DriveNode& n) { n.parentDirectory.reset(); }); }, protectAction, {"A"},
         "ファイルを保護する（エラー）", {"ファイルを保護できませんでした。 / a.txt" + outsideLine}, {}, {}, 7},
        {"an unknown id whose lookup fails", 7, [] {}, protectAction, {"ghost"}, "ファイルを保護する（エラー）",
         {"操作できません / " + notFoundLine}, {}, {}, 7},
        {"a service failure", 7, [this] { service->addFault("nodes/protect", answer(500, R"({"message": "down"})")); },
         protectAction, {"A"}, "ファイルを保護する（エラー）",
         {serviceDown}, {"nodes/protect"}, {}, 7},
        {"an action of no known identifier", 7, [] {}, "com.example.other", {"A"}, "ファイルの保護を解除する（エラー）",
         {"操作できません / 不明な操作です: com.example.other"}, {}, {}, 7},
        {"signed out", 7, [] { DriveSharedState::signOutCleanup(); }, protectAction, {"A", "B"}, "ファイルを保護する（エラー）",
         {"操作できません / Velmora Drive にログインしていません。"}, {}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before prepare, whose prepared answers, store changes or sign-out it would
        // undo.
        reset(c.sessionUserId);
        c.prepare();
        // Taken after prepare, so that what prepare itself writes to the store is not counted as
        // the action's work.
        const auto rowsBefore = notifications().size();
        const auto signalsBefore = manager->signals().size();
        const std::int64_t anchorBefore = anchor();

        std::vector<ActionItem> items = ids(c.items);
        // Returns once the task has ended, so the checks below need no waiting.
        auto controller = run(c.action, std::move(items));

        // The panel.
        EXPECT_TRUE(controller->finished());
        EXPECT_EQ(controller->stateTitle(), c.title);
        std::vector<std::string> lines;
        // Takes what follows the first " / ": "操作できません / X" gives "X", the 3 being the length of
        // the separator. A notification title must therefore not contain " / " itself.
        for (const auto& row : c.rows) lines.push_back(row.substr(row.find(" / ") + 3));
        EXPECT_EQ(controller->results(), lines);
        std::string message;
        // The line break goes before each line but the first, so "x" and "y" give "x\ny". With no
        // items the message stays empty, and the next check expects a fixed sentence in its place.
        for (const auto& line : lines) message += (message.empty() ? "" : "\n") + line;
        EXPECT_EQ(controller->stateMessage(), lines.empty() ? "対象のファイルが見つかりません。" : message);
        EXPECT_EQ(controller->hadError(), c.title.ends_with("（エラー）"));

        // What was written, sent and signalled.
        auto rows = notifications();
        EXPECT_EQ(std::vector<std::string>(rows.begin() + static_cast<long>(rowsBefore), rows.end()), c.rows);
        EXPECT_EQ(journalSince(anchorBefore), c.journal);
        std::vector<std::string> sent;
        // Finds both actions, as "unprotect" contains "protect". Other requests are left out, and
        // whatever stands before "nodes/" is cut off, so the table can list short paths.
        for (const auto& record : service->requests())
            if (record.path.find("/nodes/") != std::string::npos && record.path.find("protect") != std::string::npos)
                sent.push_back(record.path.substr(record.path.find("nodes/")));
        EXPECT_EQ(sent, c.requests);
        auto session = DriveSharedState::loadSession();
        // A missing session and one without a user id both give nullopt, so the signed-out case
        // can use the same field.
        EXPECT_EQ(session ? session->userId : std::nullopt, c.sessionUserIdAfter);
        auto signals = manager->signals();
        // An ASSERT, because the loop below reads in pairs: with an odd number of new signals, i +
        // 1 would run past the end.
        ASSERT_EQ(signals.size() - signalsBefore, 2 * c.stores);
        for (std::size_t i = signalsBefore; i < signals.size(); i += 2) {
            // The first of each pair is the working set. For the second only the domain is
            // checked; the exact folder is compared in the test after this one.
            EXPECT_EQ(signals[i], domain.identifier + " working-set");
            EXPECT_TRUE(signals[i + 1].starts_with(domain.identifier + " ")) << signals[i + 1];
        }
        EXPECT_TRUE(completions.empty());  // the panel never closes by itself
    }
}

TEST_F(FlowTest, AProtectedFileIsStoredAndTheHostShowsItProtectedByMe) {
    auto controller = run(protectAction, ids({"A"}));
    ASSERT_EQ(controller->stateTitle(), "ファイルを保護する");
    auto node = stored("A");
    ASSERT_TRUE(node && node->fileProtected);
    EXPECT_EQ(node->fileProtected->userId, 7);
    EXPECT_EQ(node->fileProtected->userName, "山田 太郎");
    const auto parent = node->parentNodeId;
    ASSERT_TRUE(parent);
    // Compares the whole list, so this also shows that setting up the fixture sent no signals
    // through the recording manager.
    EXPECT_EQ(manager->signals(), (std::vector<std::string>{domain.identifier + " working-set", domain.identifier + " " + *parent}));

    // The signals make the host ask for the changes; the item then carries the decoration and the
    // user info that follow from the new protection.
    auto files = host->fileSystem(domain.identifier);
    // The host works on its own threads in real time, so this polls by the wall clock instead of
    // running the loop. When the time runs out, the last entry read fails the checks below.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    FileProviderHost::Entry entry;
    do {
        entry = files->stat("共有フォルダ/a.txt");
        // The unprotected a.txt has no decorations, so the first one to appear tells that the
        // change has reached the host.
        if (!entry.decorations.empty()) break;
        std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(entry.decorations, (std::vector<std::string>{DriveItem::protectedByMeDecoration}));
    // The protector is the signed-in user 7, so the file cannot be protected again but can be
    // released.
    EXPECT_EQ(entry.userInfo, (FP::UserInfo{{"vmCanProtect", false}, {"vmCanUnprotect", true}}));
}

TEST_F(FlowTest, LogLinesNameItemsOnlyRedactedAndAFailedLookupIsLogged) {
    // The three ids take three different ways through the action: A is protected, ghost cannot be
    // looked up, and L is already protected by someone else.
    run(protectAction, ids({"A", "ghost", "L"}));
    auto lines = logLines();
    // Compares whole lines, so a word added to a log message fails the check too.
    auto has = [&](const std::string& text) { return std::find(lines.begin(), lines.end(), text) != lines.end(); };
    EXPECT_TRUE(has("action: prepare " + std::string(protectAction) + " items=3 domain=" + domain.identifier));
    EXPECT_TRUE(has("protect: status=0 fileProtected=FileProtected(userId: 7, userName: " + DriveLog::redactedName("山田 太郎") + ")"));
    EXPECT_TRUE(has("action: ファイルを保護しました。 / " + DriveLog::redactedName("a.txt") + protectedLine));
    EXPECT_TRUE(has("action: 識別子解決失敗 ghost: FileProviderErrorDomain -1005"));
    EXPECT_TRUE(has("action: ノード未取得 ghost"));
    EXPECT_TRUE(has("action: ファイルはすでに保護されています。 / " + DriveLog::redactedName("locked.txt") + " は " +
                    DriveLog::redactedName("佐藤") + alreadyTail));
    for (const auto& line : lines) {
        // The ban on plain names is tested on the lines of the action and of the protect call;
        // those of the host and others pass by.
        if (!line.starts_with("action:") && !line.starts_with("protect:")) continue;
        EXPECT_EQ(line.find("a.txt"), std::string::npos) << line;
        EXPECT_EQ(line.find("佐藤"), std::string::npos) << line;
        EXPECT_EQ(line.find("山田"), std::string::npos) << line;
    }
}

// The user id is written under the state directory's lock, which another program may hold.
TEST_F(FlowTest, TheUserIdAppearsOnlyAfterAnotherProcessLetsGoOfTheLock) {
    // SetUp signed in with user id 7. The session has to start without one, or the moment when the
    // id is written could not be seen.
    signIn(std::nullopt);
    const auto dir = root / "lock";
    std::filesystem::create_directories(dir);
    // The action starts only once ready exists, when the helper has the lock; done tells the
    // checks below that the helper has let go.
    const auto ready = dir / "ready", done = dir / "done";
    auto holder = Platform::Process::spawn(helperPath(), {"state-lock-hold", ready.string(), "700", done.string()});
    ASSERT_TRUE(holder);
    while (!std::filesystem::exists(ready)) std::this_thread::sleep_for(2ms);

    // Started by hand instead of through run, because the session has to be watched while the task
    // is under way.
    auto controller = makeController(domain.identifier);
    controller->prepareForAction(protectAction, ids({"A"}));
    bool early = false;
    ASSERT_TRUE(runUntil([&] {
        auto session = DriveSharedState::loadSession();
        // Looked at on each check of the condition. The session is read before done is looked for:
        // in the other order, a release and a write falling between the two reads would count as
        // early.
        if (session && session->userId && !std::filesystem::exists(done)) early = true;
        return controller->isActionTaskDone();
    }));
    EXPECT_FALSE(early);
    // Shows that the task really outlasted the lock; otherwise the check above could pass without
    // anything having been held up.
    EXPECT_TRUE(std::filesystem::exists(done));
    EXPECT_EQ(DriveSharedState::loadSession()->userId, 7);
    // Waits for the helper to end, so no child process is left behind, and checks its exit code.
    EXPECT_EQ(Platform::Process::wait(*holder), 0);
}

// A slow service: the watchdog shows the time-out at 30 s, the work goes on to its end.
TEST_F(FlowTest, TheWatchdogShowsTheTimeOutAndTheItemsStillRunAreStoredAndNotified) {
    Emulator::Fault passes;  // the first request is answered as usual
    Emulator::Fault held;
    held.hold = "second";
    // Taken in order, one for each request: A gets the plain one, B is held until "second" is
    // released, and C finds none left.
    service->addFault("nodes/protect", passes);
    service->addFault("nodes/protect", held);
    auto controller = makeController(domain.identifier);
    controller->prepareForAction(protectAction, ids({"A", "B", "C"}));

    // The request in flight holds the clock: it does not run out by itself.
    ASSERT_TRUE(runUntilSeen([&] { return service->heldRequests("second") == 1; }));
    // A is stored and B is waiting, but the panel must not look finished before the watchdog's
    // time.
    EXPECT_FALSE(controller->finished());
    // Brings the clock to the watchdog's time by hand; the loop then only has to run the timer
    // that is due.
    clock->advance(30s);
    ASSERT_TRUE(runUntil([&] { return controller->finished(); }, 1s));
    EXPECT_EQ(controller->stateTitle(), "ファイルを保護する（タイムアウト）");
    EXPECT_EQ(controller->stateMessage(), "サーバーからの応答がありません。しばらくしてから再度お試しください。");
    // Only A's line: B is still held and C has not been started.
    EXPECT_EQ(controller->results().size(), 1u);

    service->release("second");
    // A finished panel is not a finished task: finished() has been true since the time-out, while
    // isActionTaskDone() waits for B and C.
    ASSERT_TRUE(runUntil([&] { return controller->isActionTaskDone(); }));
    EXPECT_EQ(controller->results().size(), 3u);
    for (const char* id : {"A", "B", "C"}) {
        auto node = stored(id);
        ASSERT_TRUE(node && node->fileProtected) << id;
    }
    EXPECT_EQ(notifications().size(), 3u);
    // The summary is not shown over the time-out.
    EXPECT_EQ(controller->stateTitle(), "ファイルを保護する（タイムアウト）");
    EXPECT_EQ(controller->stateMessage(), "サーバーからの応答がありません。しばらくしてから再度お試しください。");
}

TEST_F(FlowTest, WorkThatEndsBeforeTheWatchdogKeepsItsSummary) {
    auto controller = run(protectAction, ids({"A"}));
    // The clock's time after the run, from which the watchdog's remaining wait is measured.
    const auto ended = clock->now();
    // The watchdog's time comes: it finds the work finished and changes nothing.
    EXPECT_TRUE(runUntil([&] { return loop->pendingTimers() == 0; }));
    // Exactly 30 s, which also shows that the action itself used up no time on the manual clock:
    // had it taken 1 s, only 29 s would be left here.
    EXPECT_EQ(clock->now() - ended, 30s);
    EXPECT_EQ(controller->stateTitle(), "ファイルを保護する");
}

}  // namespace
}  // namespace FinderActionsTest
