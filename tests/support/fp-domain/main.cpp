// A domain's process as VelmoraDriveFP runs it, with the host tests' scripted extension in place of
// the drive's: it serves a small tree (Docs/a.txt holding "hello"), so tests of the manager across
// processes mount, list and remove a drive without a service.
//
// With "--as-older" (or "--as-older-ignoring-sigterm") before the usual arguments it stands for the
// process of an earlier version left running: it holds the domain's lock and answers "hello" and no
// call it does not know, mounts nothing, and ends on SIGTERM (or, ignoring it, only on SIGKILL).
#include "FileProviderMount/DomainProcess.h"
#include "FileProviderMount/ManagerProtocol.h"
#include "FileProviderMount/ManagerServer.h"
#include "Platform/Bundle.h"
#include "Platform/Files.h"
#include "Platform/FileProvider/Error.h"
#include "tests/FileProviderHost/ScriptedExtension.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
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
        FileProviderMount::ManagerProtocol::socketPath(runtime, domain), [](const nlohmann::json& request) -> nlohmann::json {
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
    int status = FileProviderMount::runDomainProcessMain(
        argc, argv, [extension](const Platform::FileProvider::Domain&, std::shared_ptr<Platform::FileProvider::Manager>) {
            return extension;
        });
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
    return status;
}
