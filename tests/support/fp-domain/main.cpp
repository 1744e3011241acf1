// A domain's process as VelmoraDriveFP runs it, with the host tests' scripted extension in place of
// the drive's: it serves a small tree (Docs/a.txt holding "hello"), so tests of the manager across
// processes mount, list and remove a drive without a service.
#include "FileProviderMount/DomainProcess.h"
#include "Platform/Bundle.h"
#include "tests/FileProviderHost/ScriptedExtension.h"

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

int main(int argc, char** argv) {
    VELMORA_INSTALL_MAIN_BUNDLE();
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
