// Paths to items through the host's manager, the context's domain, and the actions' activation rules.
#include "tests/FinderActions/FinderActionsFixture.h"

#include "Shared/DriveLog.h"

#include <unistd.h>

namespace FinderActionsTest {
namespace {

const char* const protectAction = DriveActionViewController::protectActionIdentifier;

// These tests run with an account, a synced tree and a host. select() stops at the mapping from
// paths to items, while runSelected() carries the result on through a controller until its task is
// done, so a test can look at either half.
class SelectionTest : public FinderActionsFixture {
protected:
    void SetUp() override {
        FinderActionsFixture::SetUp();
        signIn();
        syncTree();
        startHost();
    }
    ActionSelection select(std::vector<std::filesystem::path> paths, const std::string& action,
                           std::shared_ptr<FP::Manager> through) {
        // Filled by the coroutine and also the sign that it has finished, which is what runUntil
        // watches.
        std::optional<ActionSelection> selection;
        Platform::Async::spawn(*loop, [&]() -> Platform::Async::Task<> {
            selection = co_await resolveSelection(paths, action, through);
        });
        EXPECT_TRUE(runUntil([&] { return selection.has_value(); }));
        // If the wait failed, the test goes on with an empty selection and reports failed
        // expectations instead of throwing.
        return selection.value_or(ActionSelection{});
    }
    // The selection as the program hands it to the flow, and the flow run to its end.
    std::shared_ptr<DriveActionViewController> runSelected(std::vector<std::filesystem::path> paths,
                                                           const std::string& action) {
        ActionSelection selection = select(std::move(paths), action, manager);
        // The controller works in the domain that the selection settled on, not in one the test
        // picks.
        auto controller = makeController(selection.domainIdentifier);
        controller->prepareForAction(action, std::move(selection.items));
        EXPECT_TRUE(runUntil([&] { return controller->isActionTaskDone(); }));
        return controller;
    }
    static std::vector<std::string> identifiers(const ActionSelection& selection) {
        std::vector<std::string> out;
        // An item without an identifier is written as a dash and its name, so root /
        // "elsewhere.txt" appears as "-elsewhere.txt" and keeps its place in the list.
        for (const auto& item : selection.items) out.push_back(item.identifier ? item.identifier->rawValue() : "-" + item.unmappedName);
        return out;
    }
};

TEST_F(SelectionTest, PathsBecomeTheHostsIdentifiersAndTheFirstDomainIsTheContexts) {
    auto selection = select({visible("共有フォルダ/a.txt"), visible("共有フォルダ/docs/deep.txt"), root / "elsewhere.txt",
                             visible("共有フォルダ/docs/../b b.txt")},
                            protectAction, manager);
    // The order is that of the paths, with the unmapped one still in third place. "docs/../b
    // b.txt" is resolved to "b b.txt" and so gives B.
    EXPECT_EQ(identifiers(selection), (std::vector<std::string>{"A", "P", "-elsewhere.txt", "B"}));
    EXPECT_EQ(selection.domainIdentifier, domain.identifier);

    // A relative path is the file manager's folder's.
    char previous[4096];
    // The working directory belongs to the whole process, so it is saved here and put back before
    // the result is checked.
    ASSERT_TRUE(::getcwd(previous, sizeof previous));
    std::filesystem::create_directories(visible("共有フォルダ"));  // where a mount would show it
    ASSERT_EQ(::chdir(visible("共有フォルダ").c_str()), 0);
    auto relative = select({"c'c.txt"}, protectAction, manager);
    ASSERT_EQ(::chdir(previous), 0);
    EXPECT_EQ(identifiers(relative), (std::vector<std::string>{"C"}));

    // Without a host, nothing maps and nothing is offered.
    EXPECT_TRUE(select({visible("共有フォルダ/a.txt")}, protectAction, nullptr).items.empty());
}

TEST_F(SelectionTest, APathInAnotherDomainIsNotLookedAt) {
    FP::Domain other{"VelmoraDrive.other-8", "Velmora - hanako"};
    std::exception_ptr added;
    host->addDomain(other, [&](std::exception_ptr error) { added = error; });
    ASSERT_FALSE(added);
    auto otherDrive = host->userVisibleFolder(other);
    host->fileSystem(other.identifier)->list("共有フォルダ");

    // The first path that maps decides the domain, and a path in another domain is then treated as
    // unmapped. The same "b b.txt" gives B below when it comes first, so the dash here is due to
    // the domain and not to a missing file.
    auto selection = select({visible("共有フォルダ/a.txt"), otherDrive / "共有フォルダ" / "b b.txt"}, protectAction, manager);
    EXPECT_EQ(identifiers(selection), (std::vector<std::string>{"A", "-b b.txt"}));
    EXPECT_EQ(selection.domainIdentifier, domain.identifier);
    selection = select({otherDrive / "共有フォルダ" / "b b.txt", visible("共有フォルダ/a.txt")}, protectAction, manager);
    EXPECT_EQ(selection.domainIdentifier, other.identifier);
    EXPECT_EQ(identifiers(selection), (std::vector<std::string>{"B", "-a.txt"}));
}

// What follows "VelmoraDrive." is the key. It must not be empty, "." or "..", and must hold no
// slash or NUL; dots inside it, as in "a.b", are fine. The prefix is matched with its case.
TEST_F(SelectionTest, OnlyAnAccountDomainWithASafeKeyIsAccepted) {
    struct Case {
        std::string identifier;
        bool accepted;
    };
    // "VelmoraDrive.." has the key "." and "VelmoraDrive..." the key "..". The length 16 is 13 for
    // the prefix with its dot and 3 for a, NUL and b; without it the string would end at the NUL
    // and the row would test "VelmoraDrive.a".
    const std::vector<Case> cases = {
        {"VelmoraDrive.acme-7", true},  {"VelmoraDrive.a.b", true},    {"VelmoraDrive", false},
        {"VelmoraDrive.", false},       {"VelmoraDrive..", false},     {"VelmoraDrive...", false},
        {"VelmoraDrive.a/b", false},    {"VelmoraDrive.../x", false},  {std::string("VelmoraDrive.a\0b", 16), false},
        {"Other.acme-7", false},        {"velmoradrive.acme-7", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        EXPECT_EQ(acceptedDomainIdentifier(c.identifier).has_value(), c.accepted);
    }
}

// One qualifying item is enough to let a whole selection through, but here there is none, so even
// the items that were mapped are dropped before the flow.
TEST_F(SelectionTest, WithoutAQualifyingItemTheActionRunsWithNoItems) {
    // Protected by another user, a folder, outside the shared folder, outside the drive: the
    // platform would not have offered "protect" for any of them.
    auto controller = runSelected({visible("共有フォルダ/locked.txt"), visible("共有フォルダ/docs"),
                                   visible("マイフォルダ/mine.txt"), root / "elsewhere.txt"},
                                  protectAction);
    // The title has no error suffix: having nothing to work on is not counted as a failure.
    EXPECT_EQ(controller->stateTitle(), "ファイルを保護する");
    EXPECT_EQ(controller->stateMessage(), "対象のファイルが見つかりません。");
    EXPECT_TRUE(service->requests("nodes/protect").empty());
    EXPECT_TRUE(notifications().empty());
    // Nor is unprotect offered for files nobody protects.
    controller = runSelected({visible("共有フォルダ/a.txt")}, DriveActionViewController::unprotectActionIdentifier);
    EXPECT_EQ(controller->stateMessage(), "対象のファイルが見つかりません。");
    EXPECT_TRUE(service->requests("nodes/unprotect").empty());
}

// With no mapped path to give a domain, the selection falls back to the signed-in account's
// domain, so the user is told that nothing was found and not that a sign-in is needed.
TEST_F(SelectionTest, PathsWhollyOutsideTheDriveFindNothingForTheSignedInUser) {
    // A fresh action process has selected no account yet.
    DriveSharedState::setCurrentAccount(std::nullopt);
    auto selection = select({root / "elsewhere.txt", "/etc/hostname"}, protectAction, manager);
    EXPECT_EQ(selection.domainIdentifier, domain.identifier) << "the signed-in account's";
    // The current account is cleared before each round, so the second cannot succeed merely
    // because the first left an account selected.
    for (int attempt = 0; attempt < 2; ++attempt) {
        DriveSharedState::setCurrentAccount(std::nullopt);
        auto controller = runSelected({root / "elsewhere.txt", "/etc/hostname"}, protectAction);
        EXPECT_EQ(controller->stateTitle(), "ファイルを保護する");
        EXPECT_EQ(controller->stateMessage(), "対象のファイルが見つかりません。");
        EXPECT_FALSE(controller->hadError());
    }
    EXPECT_TRUE(notifications().empty());
}

// Only a.txt qualifies for protection, yet it brings the other four along, and each gets its own
// explanation.
TEST_F(SelectionTest, AMixedSelectionGivesEveryItemItsLine) {
    auto controller = runSelected({visible("共有フォルダ/locked.txt"), visible("共有フォルダ/a.txt"),
                                   visible("マイフォルダ/mine.txt"), root / "elsewhere.txt", visible("共有フォルダ/docs")},
                                  protectAction);
    // One item that could not be protected is enough for the error title, even though a.txt
    // succeeded.
    EXPECT_EQ(controller->stateTitle(), "ファイルを保護する（エラー）");
    // The lines follow the order of the selection, not success before failure.
    EXPECT_EQ(controller->results(),
              (std::vector<std::string>{
                  "locked.txt は 佐藤 により保護されています。変更が受け付けられない場合がありますのでご注意ください。",
                  "a.txtは、保護されました。解除するまで他のユーザーは編集できなくなります。",
                  "mine.txtは、共有フォルダ配下ではないため保護できません。",
                  "対象のファイル情報を取得できませんでした。ファイルマネージャを開き直してから再度お試しください。",
                  "docsは、フォルダのため保護できません。ファイルを選択してください。"}));
    // The four refusals are decided without a protect request; only a.txt causes one.
    // Notifications, in contrast, match the results one for one.
    EXPECT_EQ(service->requests("nodes/protect").size(), 1u);
    EXPECT_EQ(notifications().size(), 5u);
    // The path the host could not map is named in the log only redacted.
    auto lines = logLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "action: ノード未取得 " + DriveLog::redactedName("elsewhere.txt")),
              lines.end());
}

// Neither file qualifies, as the earlier test shows, but without user info the rule cannot be
// applied beforehand, so both items are passed on.
TEST_F(SelectionTest, AManagerWithoutUserInfoLeavesTheRuleToTheFlow) {
    manager->userInfoUnsupported = true;
    auto controller = runSelected({visible("共有フォルダ/locked.txt"), visible("マイフォルダ/mine.txt")}, protectAction);
    EXPECT_EQ(controller->results().size(), 2u);
    // The flow makes the same refusals itself, so leaving out the earlier rule still sends nothing
    // to the service.
    EXPECT_TRUE(service->requests("nodes/protect").empty());
}

TEST_F(SelectionTest, AnActionOfNoKnownIdentifierHasNoRuleToPass) {
    // This file would be dropped for protect, being outside the shared folder. With no rule for
    // the action it is passed on, and the flow answers with a line naming the unknown identifier.
    auto controller = runSelected({visible("マイフォルダ/mine.txt")}, "com.example.other");
    EXPECT_EQ(controller->results(), (std::vector<std::string>{"不明な操作です: com.example.other"}));
}

}  // namespace
}  // namespace FinderActionsTest
