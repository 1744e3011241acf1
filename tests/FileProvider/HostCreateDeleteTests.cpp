// Creating and deleting through the host, in the order a file system gives them, with the real
// extension, store and emulator: new files and folders, an atomic save, deletions.
#include "FileProviderHost/Host.h"
#include "Shared/DriveSharedStateExtensionStore.h"
#include "tests/FileProvider/HostServiceFixture.h"

#include <condition_variable>
#include <future>
#include <thread>

namespace ExtensionTest {
namespace {

namespace fs = std::filesystem;

class HostCreateDeleteTest : public HostServiceFixture {
protected:
    std::optional<std::string> serviceContent(const std::string& path) {
        // A path the service does not know gives std::nullopt, which stays distinct from a file
        // whose contents are empty.
        return service->withDrive([&](Emulator::Drive& drive) -> std::optional<std::string> {
            auto id = drive.idForPath(path);
            return id ? drive.content(*id) : std::nullopt;
        });
    }
    std::optional<std::string> serviceId(const std::string& path) {
        return service->withDrive([&](Emulator::Drive& drive) { return drive.idForPath(path); });
    }
    // Opens the store anew on each call, so a polling test sees deletions recorded since its last
    // look.
    std::set<std::string> pending() { return DriveSharedState::openMetadataStore().pendingDeleteIds(); }

};

TEST_F(HostCreateDeleteTest, ANewFolderAndAFileInItReachTheService) {
    view->makeDirectory("/共有フォルダ/営業部/提案");
    view->writeFile("/共有フォルダ/営業部/提案/案.txt", "draft");
    // Uploads run in the background, so the tests poll for them. Once the file is there its folder
    // must be too, and the folder can be checked without a further wait.
    ASSERT_TRUE(eventually([&] { return uploaded("/共有フォルダ/営業部/提案/案.txt"); }));
    EXPECT_EQ(serviceContent("/共有フォルダ/営業部/提案/案.txt"), std::optional<std::string>("draft"));
    auto folderId = serviceId("/共有フォルダ/営業部/提案");
    ASSERT_TRUE(folderId);
    // The folder in the view must go by the id the service gave it, which is also the key of its
    // stored node.
    EXPECT_EQ(view->stat("/共有フォルダ/営業部/提案").identifier, FP::ItemIdentifier(*folderId));
    auto stored = DriveSharedState::openMetadataStore().node(*folderId);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->nodeType, NodeType::folder);
}

TEST_F(HostCreateDeleteTest, AnAtomicSaveKeepsTheNodeAndUploadsTheNewContents) {
    // Written under a scratch name, then renamed onto the file it replaces.
    view->writeFile("/共有フォルダ/メモ.txt.tmp", "memo v2");
    view->rename("/共有フォルダ/メモ.txt.tmp", "/共有フォルダ/メモ.txt");
    // Both conditions are polled together, because the upload and the identity shown in the view
    // need not settle at the same moment. The file renamed into place has to take over the id memo
    // from the one it replaced.
    ASSERT_TRUE(eventually([&] { return uploaded("/共有フォルダ/メモ.txt") && view->stat("/共有フォルダ/メモ.txt").identifier == FP::ItemIdentifier("memo"); }));
    EXPECT_EQ(serviceContent("/共有フォルダ/メモ.txt"), std::optional<std::string>("memo v2"));
    EXPECT_EQ(serviceId("/共有フォルダ/メモ.txt"), std::optional<std::string>("memo"));
    EXPECT_EQ(view->readFile("/共有フォルダ/メモ.txt"), "memo v2");
    // Replacing the old file must not count as deleting it. A pending deletion of memo would later
    // be sent to the service and remove the document just saved.
    EXPECT_TRUE(pending().empty());
    EXPECT_TRUE(DriveSharedState::openMetadataStore().node("memo"));
    // Nothing of the scratch file reached the service.
    EXPECT_FALSE(serviceId("/共有フォルダ/メモ.txt.tmp"));
    std::vector<std::string> names;
    for (const auto& entry : view->list("/共有フォルダ")) names.push_back(entry.name);
    // Counting, not merely finding, catches the replaced file and its replacement being listed
    // side by side under one name.
    EXPECT_EQ(std::count(names.begin(), names.end(), "メモ.txt"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "メモ.txt.tmp"), 0);
}

TEST_F(HostCreateDeleteTest, ADeletionIsDeferredAndLeavesTheStoreAtOnce) {
    view->removeFile("/共有フォルダ/メモ.txt");
    // Comparing the whole set also rules out a deletion recorded for some other node.
    ASSERT_TRUE(eventually([&] { return pending() == std::set<std::string>{"memo"}; }));
    EXPECT_FALSE(DriveSharedState::openMetadataStore().node("memo"));
    EXPECT_TRUE(serviceId("/共有フォルダ/メモ.txt"));  // the application sends it later
    EXPECT_THROW(view->stat("/共有フォルダ/メモ.txt"), std::system_error);
}

TEST_F(HostCreateDeleteTest, AUsersDeletionRightAfterASaveStands) {
    view->writeFile("/共有フォルダ/メモ.txt.tmp", "memo v2");
    view->rename("/共有フォルダ/メモ.txt.tmp", "/共有フォルダ/メモ.txt");
    // The save has to settle first, so that the deletion below meets the node memo and not a save
    // in progress.
    ASSERT_TRUE(eventually([&] { return uploaded("/共有フォルダ/メモ.txt") && view->stat("/共有フォルダ/メモ.txt").identifier == FP::ItemIdentifier("memo"); }));
    // Seconds after the save the user deletes the document: that is a deletion like any other,
    // not the save's own.
    clock->advance(std::chrono::seconds(5));
    view->removeFile("/共有フォルダ/メモ.txt");
    // The id expected here is the one kept through the save, so the deletion reaches the original
    // document on the service.
    ASSERT_TRUE(eventually([&] { return pending() == std::set<std::string>{"memo"}; }));
    EXPECT_THROW(view->stat("/共有フォルダ/メモ.txt"), std::system_error);
    EXPECT_FALSE(DriveSharedState::openMetadataStore().node("memo"));
}

TEST_F(HostCreateDeleteTest, ANewFileIsMadeWhileTheKeychainHangsAndTheChangedFolderLimitHoldsOnceItAnswers) {
    // A keyring whose reads wait until it is opened again (a prompt nobody answers, a stuck daemon).
    class HangingKeychain final : public Platform::Keychain::Backend {
    public:
        // Wraps another backend and holds up reads alone. Adding, updating and removing pass
        // straight through, even while it hangs.
        explicit HangingKeychain(std::shared_ptr<Platform::Keychain::Backend> inner) : inner_(std::move(inner)) {}
        void hang(bool on) {
            // The flag changes under the mutex that readers hold while testing it, so a reader
            // about to wait cannot miss the wake-up.
            std::lock_guard lock(mutex_);
            hanging_ = on;
            changed_.notify_all();
        }
        Platform::Keychain::Status add(const Platform::Keychain::Query& q, std::string_view d) override { return inner_->add(q, d); }
        Platform::Keychain::Status copyMatching(const Platform::Keychain::Query& q, std::string& d) override {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return !hanging_; });
            // Released before the inner read, so that a slow backend does not block hang or the
            // other readers.
            lock.unlock();
            return inner_->copyMatching(q, d);
        }
        Platform::Keychain::Status update(const Platform::Keychain::Query& q, std::string_view d) override { return inner_->update(q, d); }
        Platform::Keychain::Status remove(const Platform::Keychain::Query& q) override { return inner_->remove(q); }

    private:
        std::shared_ptr<Platform::Keychain::Backend> inner_;
        std::mutex mutex_;
        std::condition_variable changed_;
        bool hanging_ = false;
    };
    auto keyring = std::make_shared<HangingKeychain>(keychain);
    Platform::Keychain::setBackend(keyring);
    // Listing the folder and letting the background work finish before the keyring hangs keeps
    // that work from being what waits on it.
    view->list("/共有フォルダ/営業部");
    ASSERT_TRUE(eventually([&] { return real->backgroundTaskCount() == 0; }));
    // A sign-in elsewhere changes the session (and its limit), then the keyring stops answering.
    auto session = *DriveSharedState::loadSession();
    session.maxFolderDepth = 1;
    // The save comes before the hang, so the keyring already holds the new limit while the
    // extension cannot read it yet.
    DriveSharedState::saveSession(session);
    keyring->hang(true);
    struct Answer {
        HangingKeychain& keyring;
        ~Answer() { keyring.hang(false); }
    } answerAtTheEnd{*keyring};
    auto made = std::async(std::launch::async, [&] { return view->create("/共有フォルダ/営業部/メモ2.txt"); });
    // The keyring is still hanging at this point, so a result within 20 seconds shows that the
    // creation did not need a finished keychain read.
    ASSERT_EQ(made.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the creation waited on the keychain";
    auto handle = made.get();

    // Reads go through from here on, before the contents are written and the upload is awaited.
    keyring->hang(false);
    view->write(handle, 0, "memo");
    view->close(handle);
    ASSERT_TRUE(eventually([&] { return uploaded("/共有フォルダ/営業部/メモ2.txt"); }));
    // Read once the keyring answered: the new limit holds.
    int refused = 0;
    try {
        view->makeDirectory("/共有フォルダ/営業部/深い");
    } catch (const std::system_error& e) {
        refused = e.code().value();
    }
    // With a depth limit of 1 a further folder inside 営業部 is too deep, and the view reports that
    // as EMLINK. The file made earlier in the same folder was accepted, so it is the new folder
    // that is refused.
    EXPECT_EQ(refused, EMLINK);
}

}  // namespace
}  // namespace ExtensionTest
