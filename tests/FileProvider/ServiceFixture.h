/*
 * Builds a complete signed-in client around an emulator in the same process, so that a test can
 * act through the extension and then check both the stored state and what the service received.
 * The service starts first because the client's configuration needs its address; the account,
 * device and tokens follow, and the tree sync comes last because it needs them all. Fetches answer
 * through a completion that fulfils a promise, which the helpers wait on with a time limit. The
 * extension is created on first use and released before the service goes away.
 */
#pragma once
// The extension against the emulator over loopback: a running emulator on the test's manual clock
// with a small drive, the service configuration pointing at it, a signed-in account (acme / taro,
// user 7, approved device) stored as the application stores it, the drive stored by a full tree sync,
// and the extension of the account's domain.
#include "Emulator/Service.h"
#include "Platform/Files.h"
#include "Shared/DriveAPIClient.h"
#include "Shared/DriveAPIDate.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveServiceConfiguration.h"
#include "Shared/DriveSharedStateApply.h"
#include "Shared/DriveSharedStateClientFactory.h"
#include "tests/FileProvider/ExtensionTestSupport.h"
#include "tests/FileProvider/TestImages.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ExtensionTest {

namespace FP = Platform::FileProvider;

// The emulator is constructed with this key and the configuration file carries the same one, so
// both sides agree on it.
inline const std::string serviceAPIKey = "fp-ext-test-key-0123456789abcdef";

class ServiceFixture : public ExtensionTestBase {
protected:
    void SetUp() override {
        ExtensionTestBase::SetUp();
        service = std::make_unique<Emulator::Service>(Emulator::ServiceOptions{serviceAPIKey, clock, {}, true});
        // Must run before the configuration is written, because baseURL() goes into that file.
        service->start();
        writeFile(DriveServiceConfiguration::fileURL(),
                  nlohmann::json({{"apiBaseURL", service->baseURL()}, {"apiKey", serviceAPIKey},
                                  {"ssoWebDomain", "sso.velmora.test"}})
                      .dump());
        // The shared configuration is reset once the new file is in place, so that one held from
        // an earlier test is not used with this test's service.
        DriveServiceConfiguration::resetSharedForTesting();

        Emulator::Account account;
        account.company = "acme";
        account.loginId = "taro";
        account.password = "p@ss-word";
        // The same number is passed to registerDevice, issueTokens, the active account and the
        // session below; change them together.
        account.userId = 7;
        account.userName = "山田 太郎";
        service->addAccount(account);
        deviceToken = service->registerDevice(7);

        // The photo and the 400 * 1024 = 409600 random bytes are kept in members so that tests can
        // compare what they download. They are added through withDrive after the seed, since
        // arbitrary bytes cannot be written as JSON text.
        photo = TestImages::jpeg(2100, 700);
        large = Platform::Files::randomBytes(400 * 1024);
        service->seed(nlohmann::json::parse(R"({"drive": [{"type": "base", "name": "共有フォルダ", "id": "shared", "children": [
            {"type": "folder", "name": "営業部", "id": "sales"},
            {"type": "file", "name": "メモ.txt", "id": "memo", "content": "memo v1"},
            {"type": "file", "name": "空.txt", "id": "empty", "content": ""},
            {"type": "file", "name": "秘密.pdf", "id": "secret", "content": "secret", "viewPermission": false}]}]})"));
        service->withDrive([&](Emulator::Drive& drive) {
            drive.add("shared", "file", "写真.jpg", photo, std::string("photo"));
            drive.add("sales", "file", "large.bin", large, std::string("large"));
            return 0;
        });

        tokens = service->issueTokens(7);
        DriveSharedState::setActiveAccount(DriveSharedState::Account{"acme", "taro", 7});
        DriveSharedState::saveSession(
            DriveSharedState::Session{"acme", "taro", tokens.accessToken, tokens.refreshToken, 7, std::nullopt, 10});
        DriveSharedState::saveDeviceCredential(DriveSharedState::DeviceCredential{deviceToken},
                                               DriveSharedState::deviceKeychainAccount,
                                               DriveSharedState::legacyDeviceFile());
        auto client = DriveSharedState::makeAPIClient();
        ASSERT_TRUE(client);
        // A fatal failure here makes the test framework skip the test body, while TearDown still
        // runs.
        ASSERT_TRUE(DriveSharedState::replaceTree(client->fetchFullTree(), std::nullopt));
        // Drops the requests made by the setup itself, so that a test sees only those it causes.
        service->clearRequests();
    }
    void TearDown() override {
        // The extension goes first, while the service it talks to still exists. The base class is
        // torn down last, in reverse of SetUp.
        extension_.reset();
        DriveAPIClient::setDownloadIdleClock(nullptr);
        service.reset();
        DriveServiceConfiguration::resetSharedForTesting();
        ExtensionTestBase::TearDown();
    }

    // Created on the first call and reused afterwards, so a test can still change the environment
    // or the stored state before the extension exists.
    FileProviderExtension& extension() {
        if (!extension_) extension_ = std::make_shared<FileProviderExtension>(domain, nullptr);
        return *extension_;
    }

    struct Fetched {
        std::optional<std::filesystem::path> file;
        FP::ItemPointer item;
        std::exception_ptr error;
    };
    // Starts a fetch; the future is ready when its completion has run.
    std::pair<std::shared_ptr<FP::Progress>, std::future<Fetched>> startFetch(const std::string& id,
                                                                              std::optional<std::filesystem::path> executable =
                                                                                  std::filesystem::path("/usr/bin/nautilus")) {
        // The promise is shared because the completion may be copied and can outlive this method,
        // while a promise itself can only be moved. A second completion would make set_value
        // throw.
        auto promise = std::make_shared<std::promise<Fetched>>();
        auto future = promise->get_future();
        auto progress = extension().fetchContents(
            FP::ItemIdentifier(id), std::nullopt, FP::Request{std::move(executable)},
            [promise](std::optional<std::filesystem::path> file, FP::ItemPointer item, std::exception_ptr error) {
                promise->set_value(Fetched{std::move(file), std::move(item), std::move(error)});
            });
        return {progress, std::move(future)};
    }
    // Waits (on the wall clock, only for the fetch's thread to answer) for the fetch to end.
    Fetched fetch(const std::string& id, std::optional<std::filesystem::path> executable =
                                             std::filesystem::path("/usr/bin/nautilus")) {
        // Holding progress in this binding keeps the caller's reference to it until the fetch has
        // answered.
        auto [progress, future] = startFetch(id, std::move(executable));
        return wait(future);
    }
    static Fetched wait(std::future<Fetched>& future) {
        // The limit turns a lost completion into a test failure instead of a hang. The caller then
        // gets an empty result: no file, no item and no error.
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the fetch did not answer";
            return {};
        }
        // get() uses up the future, so wait for each one only once.
        return future.get();
    }

    // The extension's files left in the private temporary directory or where it stages them
    // (fetched contents, partial downloads, snapshots).
    static std::vector<std::string> temporaryLeftovers() {
        std::vector<std::string> out;
        // A set, so that files are listed once if both calls return the same folder.
        std::set<std::filesystem::path> folders{Platform::Files::privateTemporaryDirectory(), Platform::Files::stagingDirectory()};
        for (const auto& folder : folders) {
            for (const auto& entry : std::filesystem::directory_iterator(folder)) {
                auto name = entry.path().filename().string();
                if (name.find("vmdrive-") != std::string::npos) out.push_back(name);
            }
        }
        return out;
    }
    std::vector<Emulator::RequestRecord> downloads() {
        std::vector<Emulator::RequestRecord> out;
        for (const auto& record : service->requests())
            if (record.path.starts_with("/download/")) out.push_back(record);
        return out;
    }
    // Waits until the emulator has received a request for the contents.
    bool waitForDownloadRequest() {
        // Up to 3000 rounds of 10 ms, about 30 seconds. A download already recorded makes it
        // return at once, so clear the requests first when waiting for a later one.
        for (int i = 0; i < 3000; ++i) {
            if (!downloads().empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    static Emulator::Fault answer(int status, std::string body = "{}") {
        Emulator::Fault fault;
        fault.status = status;
        fault.body = std::move(body);
        return fault;
    }
    static std::optional<FP::Error> frameworkError(const std::exception_ptr& error) { return FP::Error::from(error); }

    // Points XDG_RUNTIME_DIR at a folder whose path is so long that nothing can be made in it, so
    // that the private temporary directory cannot be made (whoever runs the test, root included).
    void breakPrivateTemporaryDirectory() {
        // The value is copied before setenv, which may invalidate the pointer from getenv. An
        // unset variable is saved as an empty string.
        const std::string saved = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
        savedRuntimeDirectory_ = saved;
        std::filesystem::path base = root / "deep";
        std::filesystem::create_directories(base);
        std::string path = base.string();
        int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // 4082 bytes and more: the folder itself can be named, "/velmora-drive" beyond it cannot.
        constexpr std::size_t length = 4090;
        // Each round adds a slash and at most 200 characters, within the usual 255-byte limit for
        // one name. The "+ 1" leaves room for at least one character after the slash: from 4000
        // characters the last name has 89 and the path ends at 4090, while a path of 4089 stops
        // the loop.
        while (path.size() + 1 < length) {
            std::string name(std::min<std::size_t>(200, length - path.size() - 1), 'd');
            ::mkdirat(fd, name.c_str(), 0700);
            // Each level is made and opened relative to its parent's descriptor, so the long path
            // is never passed as a whole. The parent is closed only once the child has been
            // opened.
            int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(fd);
            ASSERT_GE(next, 0);
            fd = next;
            path += "/" + name;
        }
        ::close(fd);
        ::setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
        // Confirms that the setup really has the intended effect. The variable is already changed
        // here, so restorePrivateTemporaryDirectory() is still needed afterwards.
        ASSERT_THROW(Platform::Files::privateTemporaryDirectory(), std::system_error);
    }
    // Call only after breakPrivateTemporaryDirectory(); before that the saved value is empty and
    // would replace the real one.
    void restorePrivateTemporaryDirectory() { ::setenv("XDG_RUNTIME_DIR", savedRuntimeDirectory_.c_str(), 1); }

    FP::Domain domain{"VelmoraDrive.acme-7", "Velmora - taro"};
    std::unique_ptr<Emulator::Service> service;
    std::string deviceToken;
    Emulator::TokenPair tokens;
    std::string photo;
    std::string large;

private:
    std::shared_ptr<FileProviderExtension> extension_;
    std::string savedRuntimeDirectory_;
};

}  // namespace ExtensionTest
