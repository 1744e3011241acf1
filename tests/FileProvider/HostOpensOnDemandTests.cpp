// The host opening files on demand through the real extension, store and emulator: a dataless file's
// contents are fetched when it is opened and taken over, and an open that gives up cancels the fetch.
//
// The extension's own enumerator is not served yet; the host lists folders here through a small
// enumerator over the same store, and every other request goes to the real extension.
#include "FileProvider/Thumbnails.h"
#include "FileProviderHost/Host.h"
#include "tests/FileProvider/ServiceFixture.h"

#include <atomic>
#include <thread>

namespace ExtensionTest {
namespace {

namespace fs = std::filesystem;

class StoreEnumerator final : public FP::Enumerator {
public:
    explicit StoreEnumerator(FP::ItemIdentifier container) : container_(std::move(container)) {}

    void enumerateItems(std::shared_ptr<FP::EnumerationObserver> observer, FP::Page) override {
        std::vector<FP::ItemPointer> items;
        try {
            auto store = DriveSharedState::openMetadataStore();
            std::vector<DriveNode> nodes;
            if (container_.isWorkingSet()) {
                nodes = store.allNodes();
            } else if (container_.isRootContainer()) {
                nodes = store.children(std::nullopt);
            } else if (container_.isItem()) {
                nodes = store.children(container_.rawValue());
            }
            for (auto& node : nodes) items.push_back(std::make_shared<DriveItem>(std::move(node)));
        } catch (...) {
            observer->finishEnumeratingWithError(std::current_exception());
            return;
        }
        observer->didEnumerateItems(std::move(items));
        observer->finishEnumeratingUpToPage(std::nullopt);
    }
    void enumerateChanges(std::shared_ptr<FP::ChangeObserver> observer, FP::SyncAnchor anchor) override {
        observer->finishEnumeratingChanges(std::move(anchor), false);
    }
    void currentSyncAnchor(std::function<void(std::optional<FP::SyncAnchor>)> completion) override {
        completion(FP::SyncAnchor{"1"});
    }

private:
    FP::ItemIdentifier container_;
};

class StoreListedExtension final : public FP::ReplicatedExtension {
public:
    explicit StoreListedExtension(std::shared_ptr<FileProviderExtension> real) : real_(std::move(real)) {}

    void invalidate() override { real_->invalidate(); }
    std::shared_ptr<FP::Progress> item(const FP::ItemIdentifier& identifier, const FP::Request& request,
                                       FP::ItemCompletion completion) override {
        return real_->item(identifier, request, std::move(completion));
    }
    std::shared_ptr<FP::Progress> fetchContents(const FP::ItemIdentifier& identifier,
                                                const std::optional<FP::ItemVersion>& version, const FP::Request& request,
                                                FP::FetchContentsCompletion completion) override {
        return real_->fetchContents(identifier, version, request, std::move(completion));
    }
    std::shared_ptr<FP::Progress> createItem(FP::ItemPointer item, FP::ItemFields fields, std::optional<fs::path> contents,
                                             FP::CreateItemOptions options, const FP::Request& request,
                                             FP::ItemChangeCompletion completion) override {
        return real_->createItem(std::move(item), fields, std::move(contents), options, request, std::move(completion));
    }
    std::shared_ptr<FP::Progress> modifyItem(FP::ItemPointer item, const FP::ItemVersion& version, FP::ItemFields fields,
                                             std::optional<fs::path> contents, FP::ModifyItemOptions options,
                                             const FP::Request& request, FP::ItemChangeCompletion completion) override {
        return real_->modifyItem(std::move(item), version, fields, std::move(contents), options, request, std::move(completion));
    }
    std::shared_ptr<FP::Progress> deleteItem(const FP::ItemIdentifier& identifier, const FP::ItemVersion& version,
                                             FP::DeleteItemOptions options, const FP::Request& request,
                                             FP::ErrorCompletion completion) override {
        return real_->deleteItem(identifier, version, options, request, std::move(completion));
    }
    std::shared_ptr<FP::Enumerator> enumerator(const FP::ItemIdentifier& container, const FP::Request&) override {
        return std::make_shared<StoreEnumerator>(container);
    }

private:
    std::shared_ptr<FileProviderExtension> real_;
};

class HostOpensOnDemandTest : public ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        FileProviderHost::HostConfiguration configuration;
        configuration.directory = root / "data" / "host";
        configuration.userVisibleDirectory = root / "home";
        configuration.extensionFactory = [this](const FP::Domain& d, std::shared_ptr<FP::Manager> manager) {
            real = std::make_shared<FileProviderExtension>(d, std::move(manager));
            return std::make_shared<StoreListedExtension>(real);
        };
        configuration.retryCheckInterval = std::chrono::milliseconds(0);
        host = FileProviderHost::Host::make(configuration);
        std::exception_ptr added;
        host->addDomain(domain, [&](std::exception_ptr e) { added = e; });
        ASSERT_FALSE(added);
        view = host->fileSystem(domain.identifier);
        ASSERT_TRUE(view);
    }
    void TearDown() override {
        view.reset();
        host.reset();
        real.reset();
        ServiceFixture::TearDown();
    }
    static int errnoOf(const std::function<void()>& body) {
        try {
            body();
        } catch (const std::system_error& e) {
            return e.code().value();
        }
        return 0;
    }
    bool waitForNoBackgroundTask() {
        for (int i = 0; i < 3000; ++i) {
            if (real->backgroundTaskCount() == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::shared_ptr<FileProviderHost::Host> host;
    std::shared_ptr<FileProviderHost::DomainFileSystem> view;
    std::shared_ptr<FileProviderExtension> real;
};

TEST_F(HostOpensOnDemandTest, OpeningADatalessImageDownloadsItHandsTheFileOverAndCachesItsThumbnail) {
    EXPECT_TRUE(view->stat("/共有フォルダ/写真.jpg").isDataless);
    EXPECT_EQ(view->readFile("/共有フォルダ/写真.jpg", FP::Request{fs::path("/usr/bin/eog")}), photo);
    EXPECT_FALSE(view->stat("/共有フォルダ/写真.jpg").isDataless);
    EXPECT_EQ(downloads().size(), 1u);
    // The host took the file over: nothing of the fetch is left in the temporary directory.
    EXPECT_TRUE(temporaryLeftovers().empty());

    // Opened again, the local contents serve.
    EXPECT_EQ(view->readFile("/共有フォルダ/写真.jpg"), photo);
    EXPECT_EQ(downloads().size(), 1u);

    std::optional<std::string> thumbnail;
    real->fetchThumbnails({FP::ItemIdentifier("photo")}, {512, 512},
                          [&](const FP::ItemIdentifier&, std::optional<std::string> data, std::exception_ptr) { thumbnail = data; },
                          [](std::exception_ptr) {});
    ASSERT_TRUE(thumbnail);
    EXPECT_EQ(TestImages::decode(*thumbnail).width, 2048);

    // A file in a folder, and one the service hands out nothing for because it is empty.
    EXPECT_EQ(view->readFile("/共有フォルダ/営業部/large.bin"), large);
    EXPECT_EQ(view->readFile("/共有フォルダ/空.txt"), "");
}

TEST_F(HostOpensOnDemandTest, AFailedFetchKeepsTheFileDatalessAndLeavesNoTemporaryFile) {
    Emulator::Fault truncated;
    truncated.truncateAfter = 1000;
    service->addFault("download/large", truncated);
    EXPECT_EQ(errnoOf([&] { view->readFile("/共有フォルダ/営業部/large.bin"); }), EIO);
    EXPECT_TRUE(view->stat("/共有フォルダ/営業部/large.bin").isDataless);
    EXPECT_TRUE(temporaryLeftovers().empty());
    // Refused for the user: a read permission error.
    EXPECT_EQ(errnoOf([&] { view->readFile("/共有フォルダ/秘密.pdf"); }), EACCES);
    // The next open fetches again.
    EXPECT_EQ(view->readFile("/共有フォルダ/営業部/large.bin"), large);
}

TEST_F(HostOpensOnDemandTest, AnOpenThatGivesUpCancelsTheDownload) {
    view->list("/共有フォルダ/営業部");
    Emulator::Fault stall;
    stall.stallAfter = 1000;
    stall.stallFor = std::chrono::minutes(10);
    service->addFault("download/large", stall);
    std::stop_source stop;
    std::atomic<int> result{-1};
    std::thread reader([&] { result = errnoOf([&] { view->readFile("/共有フォルダ/営業部/large.bin", {}, stop.get_token()); }); });
    ASSERT_TRUE(waitForDownloadRequest());
    stop.request_stop();
    reader.join();
    EXPECT_EQ(result.load(), EINTR);
    // The progress was cancelled: the download ends without waiting out its stall.
    EXPECT_TRUE(waitForNoBackgroundTask());
    EXPECT_TRUE(temporaryLeftovers().empty());
    EXPECT_TRUE(view->stat("/共有フォルダ/営業部/large.bin").isDataless);
}

}  // namespace
}  // namespace ExtensionTest
