// The principal object: item lookup, the contents re-send, and errors at the framework's boundary.
#include "ExtensionTestSupport.h"

#include "FileProvider/UploadReporter.h"
#include "Platform/TransportError.h"
#include "Shared/DriveAPIError.h"
#include "Shared/DriveSharedStateMarks.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace FP = Platform::FileProvider;
using ExtensionTest::node;

namespace {

// Feeds exceptions into the extension's static mapping functions and checks the results together:
// the framework code, the notice shown to the user and any state saved on the side. Errors travel
// as exception_ptr, so a pass-through can be told from a mapping by comparing pointers. The item
// lookup and contents re-send tests build an extension object instead, and both count on
// completions running before the call returns. Notices and log messages pile up within a test, so
// the checks compare counts before and after a call or look at the last entry.
class ErrorMappingTest : public ExtensionTest::ExtensionTestBase {
protected:
    // Each call makes a new exception object, so a test that expects a pass-through has to keep
    // the pointer it handed in.
    static std::exception_ptr ptr(const DriveAPIError& e) { return std::make_exception_ptr(e); }
    // The framework code of a mapped error; nothing when the error passed through unchanged.
    static std::optional<int> code(const std::exception_ptr& e) {
        // Error::from gives nothing for an exception that is not a framework error, so an unmapped
        // error compares unequal to any expected code. Every code read through here is also held
        // to the framework's own domain and to carrying no user info.
        auto error = FP::Error::from(e);
        if (!error) return std::nullopt;
        EXPECT_EQ(error->domain(), FP::Error::fileProviderDomain);
        EXPECT_FALSE(error->hasUserInfo());
        return error->code();
    }
};

TEST_F(ErrorMappingTest, AuthenticationAndDeviceErrorsBecomeTheFrameworksCodes) {
    signIn();
    EXPECT_EQ(code(FileProviderExtension::mapAuthAndDeviceErrors(ptr(DriveAPIError::notLoggedIn()))), -1000);
    EXPECT_EQ(code(FileProviderExtension::mapAuthAndDeviceErrors(ptr(DriveAPIError::deviceRestricted(DriveDeviceStatus::pending)))),
              -1004);
    // A device refusal has two side effects besides its code: the status is saved where later
    // readers find it, and one notice is shown.
    auto restriction = DriveSharedState::loadDeviceRestriction();
    ASSERT_TRUE(restriction);
    EXPECT_EQ(restriction->status, DriveDeviceStatus::pending);
    EXPECT_EQ(notices().size(), 1u);
    EXPECT_EQ(notices()[0].first, "同期を一時停止しています: デバイス認証が必要です");

    // Equality of two exception_ptr values means the same exception object, so these checks also
    // rule out a copy or a rewrapped error. The foreign runtime_error shows that types the mapping
    // does not know come back untouched.
    auto other = ptr(DriveAPIError::syncFailed(4));
    EXPECT_EQ(FileProviderExtension::mapAuthAndDeviceErrors(other), other);
    auto foreign = std::make_exception_ptr(std::runtime_error("disk"));
    EXPECT_EQ(FileProviderExtension::mapAuthAndDeviceErrors(foreign), foreign);
}

TEST_F(ErrorMappingTest, OperationFailuresAndTheirNotices) {
    signIn();
    struct Case {
        std::string what;
        DriveAPIError error;
        std::optional<int> code;  // nothing: passed through unchanged
        std::optional<std::pair<std::string, std::string>> notice;
    };
    // Service statuses split three ways. Status 1 gets the same code as a conflict and shows
    // nothing, 2 and 3 become -2005 with a notice naming the file, and 4 passes through. The depth
    // limit shares -2005 with them, so for these three only the notice tells the user which limit
    // or refusal was met.
    const std::vector<Case> cases = {
        {"conflict", DriveAPIError::conflict(std::nullopt), -1001, std::nullopt},
        {"conflict with node", DriveAPIError::conflict(node("n", NodeType::file)), -1001, std::nullopt},
        {"depth", DriveAPIError::folderDepthLimit(), -2005,
         std::make_pair("フォルダの階層上限を超えました。", "報告.pdfは、フォルダの階層上限を超えるため操作できません。")},
        {"limit", DriveAPIError::syncFailed(3), -2005,
         std::make_pair("ファイル/フォルダの制限を超えました。", "報告.pdfは、ファイル/フォルダの制限を超えたため操作できません。")},
        {"permission", DriveAPIError::syncFailed(2), -2005,
         std::make_pair("操作が拒否されました", "報告.pdfは、権限がないため操作が拒否されました。")},
        {"same name", DriveAPIError::syncFailed(1), -1001, std::nullopt},
        {"status 4", DriveAPIError::syncFailed(4), std::nullopt, std::nullopt},
        {"refused session", DriveAPIError::notLoggedIn(), -1000, std::nullopt},
        {"http", DriveAPIError::http(500, "oops"), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto before = notices().size();
        // Clears what the extension remembers about earlier notices, so one case cannot silence
        // the next. The recorded list survives the reset, which is why the count is taken as a
        // difference.
        FileProviderExtension::resetNoticesForTesting();
        auto input = ptr(c.error);
        auto mapped = FileProviderExtension::fileProviderError(input, "報告.pdf");
        if (c.code) {
            EXPECT_EQ(code(mapped), c.code) << c.what;
        } else {
            EXPECT_EQ(mapped, input) << c.what;
        }
        auto after = notices();
        // A case without a notice must leave the count as it was, so an unexpected notice fails
        // too. The assertion also stops the test before back() could be called on an empty list.
        ASSERT_EQ(after.size(), before + (c.notice ? 1 : 0)) << c.what;
        if (c.notice) {
            EXPECT_EQ(after.back(), *c.notice) << c.what;
        }
    }
    // The device mapping is reached through the operation mapping as well, with the same code and
    // the same saved status, here stopped instead of pending.
    auto device = FileProviderExtension::fileProviderError(ptr(DriveAPIError::deviceRestricted(DriveDeviceStatus::stopped)), "x");
    EXPECT_EQ(code(device), -1004);
    EXPECT_EQ(DriveSharedState::loadDeviceRestriction()->status, DriveDeviceStatus::stopped);
}

TEST_F(ErrorMappingTest, NoRoomIsAFullDiskOrAReachedQuotaAsTheFileCallsOrADownloadsFileReportIt) {
    using Kind = Platform::TransportError::Kind;
    // Builds the error in the generic category, while the copy case below uses the system
    // category. Both must be recognised, so the categories cannot be compared by identity alone.
    auto system = [](int code) { return std::make_exception_ptr(std::system_error(code, std::generic_category(), "write")); };
    // For a transport error the kind is decided before the number: ENOSPC with fileError counts as
    // no room, but ENOSPC with connectionLost does not. A fileError without a number, or with EIO,
    // is an ordinary failure. filesystem_error derives from system_error, so a failed copy is
    // judged by the same code check. A null pointer is a valid input and answers false.
    const struct {
        const char* what;
        std::exception_ptr error;
        bool outOfSpace;
    } cases[] = {
        {"download file full", std::make_exception_ptr(Platform::TransportError(Kind::fileError, "write", ENOSPC)), true},
        {"download file over quota", std::make_exception_ptr(Platform::TransportError(Kind::fileError, "write", EDQUOT)), true},
        {"file call full", system(ENOSPC), true},
        {"file call over quota", system(EDQUOT), true},
        {"copy full", std::make_exception_ptr(std::filesystem::filesystem_error("copy", std::error_code(ENOSPC, std::system_category()))), true},
        {"download file unreadable", std::make_exception_ptr(Platform::TransportError(Kind::fileError, "write", EIO)), false},
        {"download file of no known cause", std::make_exception_ptr(Platform::TransportError(Kind::fileError, "write")), false},
        {"connection lost", std::make_exception_ptr(Platform::TransportError(Kind::connectionLost, "reset", ENOSPC)), false},
        {"file call failing otherwise", system(EIO), false},
        {"service error", ptr(DriveAPIError::invalidResponse()), false},
        {"none", nullptr, false},
    };
    for (const auto& c : cases) EXPECT_EQ(FileProviderExtension::isOutOfSpace(c.error), c.outOfSpace) << c.what;
}

TEST_F(ErrorMappingTest, OneFolderDepthNoticePerNameWithinTwoSeconds) {
    signIn();
    // The time is passed in by the caller, so the window can be tested to the millisecond without
    // moving the clock.
    auto t0 = clock->now();
    using std::chrono::milliseconds;
    // The first notice at 0 ms is shown and the one at 1900 ms is held back.
    FileProviderExtension::folderDepthNotice("A", t0);
    FileProviderExtension::folderDepthNotice("A", t0 + milliseconds(1900));  // 1.9 s after the last notice
    EXPECT_EQ(notices().size(), 1u);
    // At exactly 2000 ms the window is over, so the count rises to 2. The held-back call at 1900
    // ms did not restart the window: counted from there, only 100 ms would have passed.
    FileProviderExtension::folderDepthNotice("A", t0 + milliseconds(2000));
    EXPECT_EQ(notices().size(), 2u);
    // Another name at the same moment; then A again: only the last name is remembered.
    FileProviderExtension::folderDepthNotice("B", t0 + milliseconds(2000));
    // A was last shown 100 ms earlier, yet it is shown again, because B replaced it as the
    // remembered name. B and this call bring the count from 2 to 4.
    FileProviderExtension::folderDepthNotice("A", t0 + milliseconds(2100));
    EXPECT_EQ(notices().size(), 4u);
    // Canonically equal forms are one name.
    FileProviderExtension::folderDepthNotice("が", t0 + milliseconds(3000));
    // The first form is one code point, the second a base letter plus a combining mark. Compared
    // byte by byte they would differ and the count would reach 6; it stays at 5 because the second
    // comes 500 ms after the first.
    FileProviderExtension::folderDepthNotice("か\u3099", t0 + milliseconds(3500));
    EXPECT_EQ(notices().size(), 5u);
}

TEST_F(ErrorMappingTest, ShortTextsOfFailedRows) {
    // The texts are picked by kind and, for syncFailed, by status: 1 to 3 have their own wording,
    // while 4 falls back to a text that shows the number. An HTTP error shows its status but not
    // the body, which may be long or unreadable in a row. Kinds without a short form use their own
    // localized description.
    const std::vector<std::pair<std::exception_ptr, std::string>> cases = {
        {ptr(DriveAPIError::conflict(std::nullopt)), "競合（別のユーザーが更新済み / 同名が存在）"},
        {ptr(DriveAPIError::syncFailed(3)), "ファイル/フォルダの制限を超えました"},
        {ptr(DriveAPIError::syncFailed(2)), "権限がないため操作が拒否されました"},
        {ptr(DriveAPIError::syncFailed(1)), "同名のファイル/フォルダが存在します"},
        {ptr(DriveAPIError::syncFailed(4)), "サーバーエラー (status=4)"},
        {ptr(DriveAPIError::folderDepthLimit()), "フォルダの階層上限を超えました"},
        {ptr(DriveAPIError::notLoggedIn()), "認証エラー（再ログインが必要）"},
        {ptr(DriveAPIError::deviceRestricted(DriveDeviceStatus::pending)), "デバイス認証が必要なため送信を保留中"},
        {ptr(DriveAPIError::http(500, "body")), "HTTP 500"},
        {ptr(DriveAPIError::contentUnavailable()), DriveAPIError::contentUnavailable().localizedDescription()},
        {FP::makeError(FP::Error::Code::serverUnreachable), "サーバーに接続できません。"},
        // A file error's text never carries its paths.
        {std::make_exception_ptr(std::filesystem::filesystem_error("copy", "/tmp/secret-name.pdf",
                                                                   std::make_error_code(std::errc::no_space_on_device))),
         std::make_error_code(std::errc::no_space_on_device).message()},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(UploadReporter::shortErrorText(error), text);
}

TEST_F(ErrorMappingTest, ItemLookupAnswersFromTheStoreOnly) {
    signIn();
    {
        // The scope closes the store before the extension reads it, and without the commit the
        // node would be rolled back and the lookup below would miss it.
        auto store = DriveSharedState::openMetadataStore();
        auto transaction = store.transaction();
        store.writeNodeWithJournal(node("n-1", NodeType::file, "見積.xlsx"));
        transaction.commit();
    }
    FileProviderExtension extension(FP::Domain{"VelmoraDrive.acme-42", "Velmora - taro.yamada"}, nullptr);
    // Collects one answer. The completion captures locals of this lambda by reference, which holds
    // only because it runs before item() returns; a later call would write to dead variables.
    // Exactly one call is required, whether the answer is an item or an error.
    auto lookup = [&](const FP::ItemIdentifier& id) {
        std::pair<FP::ItemPointer, std::exception_ptr> answer;
        int calls = 0;
        auto progress = extension.item(id, {}, [&](FP::ItemPointer item, std::exception_ptr error) {
            ++calls;
            answer = {item, error};
        });
        EXPECT_EQ(calls, 1);  // answered before the call returns
        EXPECT_TRUE(progress);
        return answer;
    };
    // The root needs no row in the store, since only n-1 was written.
    auto [root, rootError] = lookup(FP::ItemIdentifier::rootContainer());
    EXPECT_EQ(root, DriveItem::root());
    EXPECT_FALSE(rootError);
    auto [stored, storedError] = lookup(FP::ItemIdentifier("n-1"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->filename(), "見積.xlsx");
    // The special containers and an unknown id get the same not-found code. The plain text
    // "root-container" is among them: it is not the raw value of the root identifier and must not
    // be taken for it.
    for (const auto& id : {FP::ItemIdentifier::workingSet(), FP::ItemIdentifier::trashContainer(), FP::ItemIdentifier("n-2"),
                           FP::ItemIdentifier("root-container")}) {
        auto [item, error] = lookup(id);
        EXPECT_FALSE(item) << id.rawValue();
        EXPECT_EQ(code(error), -1005) << id.rawValue();
    }
}

// A manager that records the contents re-send requests of one domain.
class RecordingManager final : public FP::Manager, public FP::DomainManager {
public:
    // The answer is handed to the completion of every modification request; null means the request
    // was accepted.
    explicit RecordingManager(std::exception_ptr answer) : answer_(answer) {}
    std::vector<std::pair<FP::ItemFields, FP::ItemIdentifier>> requests;
    // Stays empty until a manager is asked for, so a test can tell which domain the extension
    // named.
    std::optional<FP::Domain> askedFor;
    bool hasManager = true;

    void addDomain(const FP::Domain&, FP::ErrorCompletion c) override { c(nullptr); }
    void removeDomain(const FP::Domain&, FP::ErrorCompletion c) override { c(nullptr); }
    void removeDomain(const FP::Domain&, FP::DomainRemovalMode,
                      std::function<void(std::optional<std::filesystem::path>, std::exception_ptr)> c) override {
        c(std::nullopt, nullptr);
    }
    void getDomains(std::function<void(std::vector<FP::Domain>, std::exception_ptr)> c) override { c({}, nullptr); }
    std::shared_ptr<FP::DomainManager> managerForDomain(const FP::Domain& domain) override {
        askedFor = domain;
        if (!hasManager) return nullptr;
        // An aliasing pointer with an empty owner: it points at this object but holds no reference
        // count. The test's own shared_ptr must outlive each use, and releasing this one deletes
        // nothing.
        return std::shared_ptr<FP::DomainManager>(std::shared_ptr<void>(), this);
    }
    void getIdentifierForUserVisibleFile(const std::filesystem::path&,
                                         std::function<void(std::optional<FP::ItemIdentifier>, std::optional<std::string>,
                                                            std::exception_ptr)> c) override {
        c(std::nullopt, std::nullopt, nullptr);
    }
    const FP::Domain& domain() const override { return domain_; }
    void signalEnumerator(const FP::ItemIdentifier&, FP::ErrorCompletion c) override { c(nullptr); }
    void signalErrorResolved(const FP::Error&, FP::ErrorCompletion c) override { c(nullptr); }
    void requestModificationOfFields(FP::ItemFields fields, const FP::ItemIdentifier& id, FP::ModifyItemOptions,
                                     FP::ErrorCompletion c) override {
        // Recorded before the completion runs, so a refused request is still counted.
        requests.emplace_back(fields, id);
        c(answer_);
    }
    void getUserVisibleURL(const FP::ItemIdentifier&, std::function<void(std::optional<std::filesystem::path>, std::exception_ptr)> c) override {
        c(std::nullopt, nullptr);
    }
    std::shared_ptr<FP::Enumerator> enumeratorForPendingItems() override { return nullptr; }
    void waitForChangesOnItemsBelowItem(const FP::ItemIdentifier&, FP::ErrorCompletion c) override { c(nullptr); }
    void disconnect(const std::string&, FP::DisconnectionOptions, FP::ErrorCompletion c) override { c(nullptr); }
    void reconnect(FP::ErrorCompletion c) override { c(nullptr); }

private:
    std::exception_ptr answer_;
    FP::Domain domain_;
};

TEST_F(ErrorMappingTest, TheContentsResendAsksTheDomainsManagerAndLogsARefusal) {
    FP::Domain domain{"VelmoraDrive.acme-42", "Velmora - taro.yamada"};
    auto accepting = std::make_shared<RecordingManager>(nullptr);
    // The extension is a temporary that is gone at the end of this statement. The recorder answers
    // synchronously, so the request is complete by the next line.
    FileProviderExtension(domain, accepting).requestContentsResend(FP::ItemIdentifier("n-1"));
    ASSERT_EQ(accepting->requests.size(), 1u);
    EXPECT_EQ(accepting->requests[0].first, FP::ItemFields::contents);
    EXPECT_EQ(accepting->requests[0].second, FP::ItemIdentifier("n-1"));
    EXPECT_EQ(accepting->askedFor, domain);
    // An accepted request may leave the log empty, hence the check before back().
    EXPECT_TRUE(messages().empty() || messages().back().find("modifyItem:") == std::string::npos);

    auto refusing = std::make_shared<RecordingManager>(FP::makeError(FP::Error::Code::noSuchItem));
    FileProviderExtension(domain, refusing).requestContentsResend(FP::ItemIdentifier("n-1"));
    // The log line ends with the description of the manager's error, so the reason for a refusal
    // is kept even though the caller gets no result.
    EXPECT_EQ(messages().back(), "modifyItem: 内容の再送依頼が通らず（種類は更新されない）: 項目が見つかりません。");

    auto without = std::make_shared<RecordingManager>(nullptr);
    // Two ways of having no manager: the framework returns none for the domain, or the extension
    // was built without a framework manager at all. Neither call may fail; for the second,
    // returning without a crash is the whole check.
    without->hasManager = false;
    FileProviderExtension(domain, without).requestContentsResend(FP::ItemIdentifier("n-1"));
    EXPECT_TRUE(without->requests.empty());
    FileProviderExtension(domain, nullptr).requestContentsResend(FP::ItemIdentifier("n-1"));
}

}  // namespace
