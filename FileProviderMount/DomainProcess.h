#pragma once
// VelmoraDriveFP's body: for one registered domain it runs the host and the extension in this
// process, mounts the drive at the domain's user-visible folder and answers the manager calls of
// other processes on the domain's socket. SIGTERM (or SIGINT, SIGHUP) unmounts cleanly and ends it;
// the domain's removal unmounts, removes the local data and ends it. A dead mount left by a crash is
// cleared at the next start.
#include "FileProviderMount/DomainLocations.h"
#include "Platform/FileProvider/Extension.h"
#include "Platform/Keychain.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace FileProviderMount {

// How the domain's process reads the credentials its extension works with (in the keychain of the
// session it was started in), for the application, which keeps a running process only when it can
// work for the application's session: the keychain's status of a read made now, and of the last
// read the process made (none before its first). Without them the process has no credentials to
// read and always can.
//
// A process left from an earlier session is handed the bus of the application's session, and reads
// through it from then on (`useSessionBus`), so it goes on serving the mount, its open files and
// working folders instead of being replaced. A bus is taken only when the session itself reads
// through it within the bound (`readThrough`; success, not a missing item: a keyring of another
// session answers that too).
struct CredentialsReader {
    std::function<Platform::Keychain::Status()> readNow;
    std::function<std::optional<Platform::Keychain::Status>()> lastRead;
    std::function<void(const std::string& busAddress)> useSessionBus;
    std::function<Platform::Keychain::Status(const std::string& busAddress, std::chrono::milliseconds bound)> readThrough;
};

// Exit statuses.
inline constexpr int exitNotRegistered = 2;  // the domain is not registered
inline constexpr int exitUnusable = 3;       // no runtime folder, no socket or no host

// Serves the domain until asked to stop. Answers at once (0) when the domain's process already runs.
int runDomainProcess(const std::string& domainIdentifier, const DomainLocations& locations,
                     Platform::FileProvider::ExtensionFactory factory, CredentialsReader credentials = {});

// The command line: --domain <identifier>, and optionally --data-directory, --runtime-directory and
// --user-visible-directory (the application passes the places it uses, so both sides agree). The
// domain's process starts the program again as "--take-in <folder>" to take in what it set aside.
int runDomainProcessMain(int argc, char** argv, Platform::FileProvider::ExtensionFactory factory,
                         CredentialsReader credentials = {});

}  // namespace FileProviderMount
