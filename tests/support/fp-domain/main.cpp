// A domain's process as VelmoraDriveFP runs it, with the host tests' scripted extension in place of
// the drive's: it serves a small tree (Docs/a.txt holding "hello"), so tests of the manager across
// processes mount, list and remove a drive without a service.
//
// With "--as-older" (or "--as-older-ignoring-sigterm") before the usual arguments it stands for the
// process of an earlier version left running: it holds the domain's lock and answers "hello" and no
// call it does not know, mounts nothing, and ends on SIGTERM (or, ignoring it, only on SIGKILL).
//
// Its keychain stands in for a desktop session's, as the environment says:
// - VELMORA_TEST_LIVE_BUS names a file holding the address of the session bus that is up now; the
//   keychain answers only through that bus (a bus that has ended answers "not available"), and the
//   process reads through the one it was started on until it is handed another (which it takes only
//   when the keychain answers through it).
// - VELMORA_TEST_KEYCHAIN_GATE names a file; a read of the keychain answers once that file exists, as
//   a keyring that is slow to answer does.
//
// VELMORA_TEST_LISTING_GATE names a file; the drive's listings are answered once that file exists, as a
// slow service or a loaded machine answers them.
#include "FileProviderMount/DomainProcess.h"
#include "FileProviderMount/ManagerProtocol.h"
#include "FileProviderMount/ManagerServer.h"
#include "Platform/Bundle.h"
#include "Platform/Files.h"
#include "Platform/FileProvider/Error.h"
#include "Platform/Keychain.h"
#include "tests/FileProviderHost/ScriptedExtension.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

int runAsOlder(int argc, char** argv, bool ignoringSigterm) {
    std::string domain;
    std::filesystem::path runtime;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--domain") domain = argv[i + 1];
        if (option == "--runtime-directory") runtime = argv[i + 1];
    }
    if (domain.empty() || runtime.empty()) return FileProviderMount::exitUnusable;
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    if (ignoringSigterm) std::signal(SIGTERM, SIG_IGN);
    else pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    Platform::Files::FileLock lock(FileProviderMount::ManagerProtocol::lockPath(runtime, domain));
    if (!lock.tryLock()) return 0;
    FileProviderMount::ManagerServer server(
        FileProviderMount::ManagerProtocol::socketPath(runtime, domain),
        [](const nlohmann::json& request, const FileProviderMount::ManagerProtocol::Peer&) -> nlohmann::json {
            if (request.at("call") == "hello") return {{"pid", ::getpid()}, {"mounted", false}};
            throw Platform::FileProvider::Error::featureUnsupportedError();
        });
    if (ignoringSigterm) {
        for (;;) ::pause();
    }
    int received = 0;
    sigwait(&signals, &received);
    return 0;
}

// The keychain the environment describes; none without either variable (it always reads).
FileProviderMount::CredentialsReader keychainOfTheEnvironment() {
    namespace Keychain = Platform::Keychain;
    const char* liveBus = std::getenv("VELMORA_TEST_LIVE_BUS");
    const char* gate = std::getenv("VELMORA_TEST_KEYCHAIN_GATE");
    if (!liveBus && !gate) return {};
    struct State {
        std::mutex mutex;
        std::string bus;
        std::optional<Keychain::Status> last;
    };
    auto state = std::make_shared<State>();
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) state->bus = bus;
    FileProviderMount::CredentialsReader reader;
    // How the keychain answers through the bus at the address.
    auto through = [liveFile = std::string(liveBus ? liveBus : "")](const std::string& address) {
        if (liveFile.empty()) return Keychain::success;
        std::ifstream file(liveFile);
        std::string live((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        return live == address ? Keychain::success : Keychain::notAvailable;
    };
    reader.readNow = [state, through, gateFile = std::string(gate ? gate : "")] {
        if (!gateFile.empty()) {
            // Bounded, so a test that never opens the gate leaves no process behind for good.
            for (int i = 0; i < 60000 && !std::filesystem::exists(gateFile); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        std::string bus;
        {
            std::lock_guard lock(state->mutex);
            bus = state->bus;
        }
        const Keychain::Status status = through(bus);
        std::lock_guard lock(state->mutex);
        state->last = status;
        return status;
    };
    reader.readThrough = [through](const std::string& address, std::chrono::milliseconds) { return through(address); };
    reader.lastRead = [state] {
        std::lock_guard lock(state->mutex);
        return state->last;
    };
    reader.useSessionBus = [state](const std::string& address) {
        std::lock_guard lock(state->mutex);
        state->bus = address;
    };
    return reader;
}

}  // namespace

int main(int argc, char** argv) {
    VELMORA_INSTALL_MAIN_BUNDLE();
    if (argc > 1 && std::string(argv[1]) == "--as-older") return runAsOlder(argc, argv, false);
    if (argc > 1 && std::string(argv[1]) == "--as-older-ignoring-sigterm") return runAsOlder(argc, argv, true);
    // Inside the test's own data folder, so a killed process leaves nothing outside it.
    const char* data = std::getenv("XDG_DATA_HOME");
    auto scratch = (data ? std::filesystem::path(data) : std::filesystem::temp_directory_path()) /
                   ("velmora-fp-test-domain-" + std::to_string(::getpid()));
    auto extension = std::make_shared<HostTest::ScriptedExtension>(scratch);
    auto docs = extension->addRemote("", "Docs", true);
    extension->addRemote(docs, "a.txt", false, "hello");
    if (const char* gate = std::getenv("VELMORA_TEST_LISTING_GATE")) {
        extension->holdEnumerations(true);
        std::thread([extension, gateFile = std::string(gate)] {
            // Bounded, so a test that never opens the gate leaves no process behind for good.
            for (int i = 0; i < 60000 && !std::filesystem::exists(gateFile); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            extension->releaseEnumerations();
        }).detach();
    }
    int status = FileProviderMount::runDomainProcessMain(
        argc, argv, [extension](const Platform::FileProvider::Domain&, std::shared_ptr<Platform::FileProvider::Manager>) {
            return extension;
        },
        keychainOfTheEnvironment());
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
    return status;
}
