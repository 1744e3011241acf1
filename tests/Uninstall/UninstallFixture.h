#pragma once
// A sandbox for the uninstall: HOME and every XDG folder under the test's temporary directory (so the
// Trash is the sandbox's own), a loop on the manual clock, scripted alerts, and a stand-in for the
// controller's state that the hooks read and write.
#include "Platform/Async/Async.h"
#include "Platform/Bundle.h"
#include "Platform/Desktop/AlertPresenter.h"
#include "Platform/Desktop/QtWorkspace.h"
#include "Platform/Environment.h"
#include "Platform/FileTree.h"
#include "Shared/DriveSettings.h"
#include "Shared/DriveSharedState.h"
#include "VelmoraDrive/Uninstall/DriveUninstall.h"
#include "VelmoraDrive/Uninstall/DriveUninstallFiles.h"
#include "tests/support/TestEnvironment.h"

#include <QCoreApplication>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace UninstallTest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Platform::Async::Task;

// Forms the launcher's file name here, and the cache folder and settings suite names in the
// sequence tests.
inline const std::string bundleIdentifier = "com.ostrane-storage.velmora.drive";
inline const std::string groupIdentifier = "QX7R2MWD4K.com.ostrane-storage.velmora.drive";

// The Qt workspace, its Trash answer taken off the Qt loop as soon as it is posted.
class TrashWorkspace final : public Platform::Workspace {
public:
    bool openURL(const std::string& url, std::function<void(bool)> completion) override {
        return qt_.openURL(url, std::move(completion));
    }
    bool openFile(const fs::path& path, std::function<void(bool)> completion) override {
        return qt_.openFile(path, std::move(completion));
    }
    void activateFileViewerSelecting(const std::vector<fs::path>& paths,
                                     std::function<void(Platform::RevealOutcome)> completion) override {
        qt_.activateFileViewerSelecting(paths, std::move(completion));
    }
    void recycle(const std::vector<fs::path>& paths, std::function<void(Platform::RecycleResult)> completion) override {
        // Turns the Qt workspace's later answer into one given before this call returns: Qt events
        // are pumped here until the callback has filled `answer`, and the caller's completion then
        // runs on the calling stack.
        std::optional<Platform::RecycleResult> answer;
        // Capturing `answer` by reference works because the wait below keeps this frame alive
        // until the callback has run.
        qt_.recycle(paths, [&](Platform::RecycleResult result) { answer = std::move(result); });
        while (!answer) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        completion(std::move(*answer));
    }

private:
    // Constructing a QDBusConnection from a name opens nothing; it attaches to an existing
    // connection of that name. None is opened here, so the workspace gets a disconnected bus and
    // not the desktop's session bus.
    Platform::QtWorkspace qt_{QDBusConnection(QStringLiteral("velmora-uninstall-tests-unused"))};
};

// What the controller owns, as the hooks see it.
struct ControllerState {
    // Read through isBusy and raised by markUninstalling, so an uninstall that has begun also
    // blocks a second confirmation.
    bool busy = false;
    bool uninstalling = false;
    bool signedIn = false;
    bool domainRegistered = true;
    std::size_t pending = 0;
    std::vector<fs::path> preserved;
    // This counter and the ones below record how often hooks ran; they change no hook's answer.
    int pendingCountCalls = 0;
    int signOuts = 0;
    int healthCancels = 0;
    int activations = 0;
    int windowFronts = 0;
    int terminations = 0;
};

class UninstallFixture : public VelmoraTest::IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        fs::create_directories(root / "cache");
        // The last argument replaces an inherited value, so the developer's own cache folder is
        // not the one in use.
        setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
        home = root / "home";
        documents = home / "Documents";
        base = DriveSharedState::baseDirectory();
        loop = std::make_unique<Platform::Async::EventLoop>(clock);
        // Failures are kept as text here and judged in TearDown, because the sink runs in the
        // middle of the loop's work.
        loop->setFailureSink([this](std::exception_ptr failure) { failures.push_back(Platform::Async::describeFailure(failure)); });
        alerts = std::make_shared<Platform::ScriptedAlertPresenter>();
        cwd = fs::current_path();
    }
    void TearDown() override {
        // The loop goes first, so whatever it still holds is released while the overrides and the
        // sandbox are in place.
        loop.reset();
        // These overrides belong to the process, so they are emptied even when this test set none.
        Platform::FileTree::setRenameForTesting({});
        Platform::Environment::setAccountHomeLookupForTesting({});
        // Done before the base's TearDown, so the process does not stand inside the sandbox when
        // the base takes over.
        fs::current_path(cwd);
        unsetenv("XDG_CACHE_HOME");
        IsolatedTest::TearDown();
        // The streamed front() is evaluated only when the expectation fails, which is when the
        // list has an element.
        EXPECT_TRUE(failures.empty()) << failures.front();
    }

    // A conflict copy the extension left in an account's folder.
    fs::path conflictCopy(const std::string& name, const std::string& content, const std::string& account = "acme-7") {
        // The default account joins company "acme" and user id 7, the pair the full run signs in
        // with.
        fs::path path = base / "production" / "accounts" / account / "ConflictBackups" / name;
        writeFile(path, content);
        return path;
    }

    // The program as `cmake --install` lays it out, with its launcher and service configuration.
    fs::path installBundle() {
        // A test that needs service.json as well calls writeServiceConfiguration.
        fs::path bundle = root / "opt" / "VelmoraDrive.app";
        writeFile(bundle / "Contents" / "Info.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                  "\t<key>CFBundleExecutable</key>\n\t<string>VelmoraDrive</string>\n"
                  "\t<key>CFBundleIdentifier</key>\n\t<string>" + bundleIdentifier + "</string>\n"
                  "</dict>\n</plist>\n");
        writeFile(bundle / "Contents" / "bin" / "VelmoraDrive", "#!/bin/sh\n");
        // Exec holds the quoted path of this bundle's own program, which ties the launcher to the
        // bundle.
        writeFile(root / "data" / "applications" / (bundleIdentifier + ".desktop"),
                  "[Desktop Entry]\nType=Application\nName=Velmora Drive\nExec=\"" +
                      (bundle / "Contents" / "bin" / "VelmoraDrive").string() + "\"\nTerminal=false\n");
        return bundle;
    }
    void writeServiceConfiguration(const std::string& baseURL = "http://127.0.0.1:9/api/v1/",
                                   const std::string& apiKey = "uninstall-test-key-0123456789abcd") {
        fs::path folder = root / "config" / "VelmoraDrive";
        writeFile(folder / "ca.pem", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n");
        writeFile(folder / "service.json", nlohmann::json({{"apiBaseURL", baseURL},
                                                           {"apiKey", apiKey},
                                                           {"caFile", (folder / "ca.pem").string()}})
                                               .dump());
    }
    void setSettings() {
        auto& settings = DriveSettings::defaults();
        // Fills each key the uninstall must remove, plus one outside the list, so a check can tell
        // removing those keys from clearing the whole store.
        for (const char* key : DriveUninstall::settingsKeys) settings.set(key, true);
        settings.set("otherKey", "kept");
    }
    void setIdentity(const std::string& identifier) {
        Platform::Bundle::setMain(Platform::Bundle::make(identifier, "1.0.0", "1", groupIdentifier));
    }

    // Every entry below the folder: folders, files with their bytes, links with their targets.
    static std::map<std::string, std::string> snapshot(const fs::path& folder) {
        // The map is ordered by path, so two snapshots compare equal whatever order the folders
        // are walked in.
        std::map<std::string, std::string> entries;
        std::error_code ec;
        // The error_code forms end the walk instead of throwing; a folder that does not exist
        // gives an empty map.
        for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            // symlink_status does not follow links, so a link to a folder is recorded as a link
            // with its target.
            auto status = it->symlink_status();
            std::string kind = fs::is_symlink(status)     ? "link " + fs::read_symlink(it->path()).string()
                               : fs::is_directory(status) ? "folder"
                                                          : "file " + readFile(it->path());
            entries[fs::relative(it->path(), folder).string()] = kind;
        }
        return entries;
    }
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const auto& entry : journal.entries()) out.push_back(entry.message);
        return out;
    }
    // How many journal lines hold the text.
    int logCount(const std::string& text) {
        int count = 0;
        // The comparison adds 0 or 1, so a line holding the text twice still counts once.
        for (const auto& entry : journal.entries()) count += entry.message.find(text) != std::string::npos;
        return count;
    }
    bool logged(const std::string& text) { return logCount(text) > 0; }
    std::optional<Platform::UnifiedLog::Entry> logEntry(const std::string& text) {
        for (const auto& entry : journal.entries()) {
            if (entry.message.find(text) != std::string::npos) return entry;
        }
        return std::nullopt;
    }
    static bool exists(const fs::path& path) {
        std::error_code ec;
        // A dangling link counts as existing, because the link itself is examined; a path whose
        // status cannot be read counts as absent.
        return fs::exists(fs::symlink_status(path, ec));
    }

    // The hooks over `state`, with a sign-out that only signs out.
    DriveUninstall::Context makeContext(ControllerState& state) {
        // The login item, bundle, file provider manager and domain removal hook are left at their
        // defaults; a test that needs them sets them on the result.
        DriveUninstall::Context context;
        context.parts.alerts = alerts;
        context.parts.workspace = std::make_shared<TrashWorkspace>();
        auto& hooks = context.hooks;
        hooks.isBusy = [&state] { return state.busy; };
        hooks.isSignedIn = [&state] { return state.signedIn; };
        // The capture lives in the lambda object and not in the coroutine's frame, so the hook
        // must stay alive while its task runs.
        hooks.pendingItemCount = [&state]() -> Task<std::size_t> {
            ++state.pendingCountCalls;
            co_return state.pending;
        };
        hooks.markUninstalling = [&state] {
            state.busy = true;
            state.uninstalling = true;
            // Places kept by an earlier run must not turn up in this run's summary.
            state.preserved.clear();
        };
        hooks.signOut = [&state]() -> Task<> {
            ++state.signOuts;
            state.signedIn = false;
            co_return;
        };
        hooks.cancelHealthTask = [&state] { ++state.healthCancels; };
        hooks.addPreservedPlace = [&state](fs::path place) { state.preserved.push_back(std::move(place)); };
        hooks.preservedPlaces = [&state] { return state.preserved; };
        hooks.markDomainsRemoved = [&state] { state.domainRegistered = false; };
        hooks.activateApplication = [&state] { ++state.activations; };
        hooks.showMainWindow = [&state] { ++state.windowFronts; };
        // Only counts, so the test process lives on to check the result.
        hooks.terminate = [&state] { ++state.terminations; };
        return context;
    }
    void run(Task<> task) {
        auto handle = Platform::Async::spawn(*loop, std::move(task));
        // A fatal failure leaves only this helper; the calling test goes on to its own checks.
        ASSERT_TRUE(loop->runUntil([&] { return handle.isDone(); }, 1h)) << "the uninstall did not end";
    }

    fs::path home, documents, base, cwd;
    std::unique_ptr<Platform::Async::EventLoop> loop;
    // makeContext copies this pointer, so a test that wants a fresh presenter must replace it
    // before building the context.
    std::shared_ptr<Platform::ScriptedAlertPresenter> alerts;
    std::vector<std::string> failures;
};

}  // namespace UninstallTest
