#include "FileProvider/ExtensionMain.h"

#include "FileProvider/DriveEnumerator.h"
#include "FileProvider/ExtensionAccount.h"
#include "FileProvider/FileProviderExtension.h"
#include "FileProviderMount/DomainProcess.h"
#include "Platform/Bundle.h"
#include "Platform/Keychain.h"
#include "Shared/DriveKeychain.h"
#include "Shared/DriveLog.h"

int runFileProviderExtension(int argc, char** argv) {
    auto bundle = Platform::Bundle::main();
    DriveLog::log(DriveLog::Level::info, "launch: VelmoraDriveFP " + bundle.shortVersion() + " (" + bundle.version() + ")");
    // One process per registered domain: the host and this extension, the drive mounted, the manager
    // calls of the application answered on the domain's socket.
    // The application asks whether the session can be read here: a process left from an earlier
    // desktop session, whose bus has ended, cannot, and is replaced.
    // One that outlived its session is handed the application's bus instead, and reads through it.
    FileProviderMount::CredentialsReader credentials{
        [] { return DriveSharedState::sessionReadStatus(); }, [] { return DriveKeychain::lastReadStatus(); },
        [](const std::string& busAddress) {
            Platform::Keychain::setBackend(std::make_shared<Platform::Keychain::SecretServiceBackend>(busAddress));
        },
        [](const std::string& busAddress, std::chrono::milliseconds bound) {
            return DriveSharedState::sessionReadStatus(busAddress, bound);
        }};
    int status = FileProviderMount::runDomainProcessMain(argc, argv, FileProviderExtension::factory(), std::move(credentials));
    // A listing runs on a thread of its own, which may still be reading the database when the host
    // has stopped: the process ends only after it, or its exit would destroy what the listing reads.
    DriveEnumerator::waitForListingTasks();
    return status;
}
