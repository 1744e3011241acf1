/*
 * Supplies the fixture and the helpers from which the update tests assemble a release. The usual
 * path is makeBundle, then sign, then BundleArchive::write, which signedRelease runs in one go;
 * releaseRecord then describes the archive's address for the service to announce. The order in
 * SetUp matters, because the configuration contains the address of the service and can be written
 * only once that runs. The certificates are shared by the whole test program, while the service
 * and the bundles belong to a single test.
 */
#pragma once
// The update's world: an isolated home, the emulator with its release archives, a service
// configuration that trusts a root minted for this test run, and small application bundles whose
// program, once started, leaves a marker file.
#include "Emulator/Service.h"
#include "Shared/DriveAPIClient.h"
#include "Shared/DriveServiceConfiguration.h"
#include "VelmoraDrive/Update/BundleArchive.h"
#include "VelmoraDrive/Update/CodeSignature.h"
#include "VelmoraDrive/Update/DriveUpdateService.h"
#include "VelmoraDrive/Update/DriveUpdater.h"
#include "tests/support/APIErrorCapture.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/ThrowAwayPKI.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace UpdateTest {

namespace fs = std::filesystem;
using nlohmann::json;

// Given both to the service and to the client's configuration, so the two agree on the key.
inline const std::string apiKey = "update-test-key-0123456789abcdef";
inline const std::string teamId = "VLMTEAM001";
constexpr uid_t nobody = 65534;

// Minted once per test program: key generation is the slow part.
struct Certificates {
    // Members are initialised in the order they are declared, so each root has to stand before the
    // signers made from it.
    VelmoraTest::ThrowAwayIdentity root = VelmoraTest::ThrowAwayPKI::root();
    VelmoraTest::ThrowAwayIdentity signer = VelmoraTest::ThrowAwayPKI::signer(root, teamId);
    VelmoraTest::ThrowAwayIdentity otherTeam = VelmoraTest::ThrowAwayPKI::signer(root, "OTHERTEAM1");
    // Valid from three days ago until one day ago (-259200 and -86400 seconds). Root and team are
    // the right ones, so the dates alone can cause the refusal.
    VelmoraTest::ThrowAwayIdentity expired = VelmoraTest::ThrowAwayPKI::signer(root, teamId, -86400 * 3, -86400);
    VelmoraTest::ThrowAwayIdentity otherRoot = VelmoraTest::ThrowAwayPKI::root("Somebody Else's Root");
    // Carries our team id but descends from the other root, so checking the team alone would let
    // it through.
    VelmoraTest::ThrowAwayIdentity otherRootSigner = VelmoraTest::ThrowAwayPKI::signer(otherRoot, teamId);

    // The local static is built on the first call and then reused, which C++ guarantees to happen
    // once even with several threads.
    static const Certificates& shared() {
        static const Certificates certificates;
        return certificates;
    }
};

// Matches what the default arguments of sign produce; tests change one field of a copy to provoke
// a refusal.
inline CodeSignature::Trust trust() {
    return {Certificates::shared().root.certificatePEM, teamId, CodeSignature::builtInBundleIdentifier()};
}

inline std::string infoPlist(const std::optional<std::string>& version) {
    std::string plist =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<plist version=\"1.0\">\n<dict>\n"
        "  <key>CFBundleIdentifier</key>\n  <string>com.ostrane-storage.velmora.drive</string>\n";
    if (version) plist += "  <key>CFBundleShortVersionString</key>\n  <string>" + *version + "</string>\n";
    return plist + "</dict>\n</plist>\n";
}

class UpdateFixture : public VelmoraTest::IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        service = std::make_unique<Emulator::Service>(Emulator::ServiceOptions{apiKey, clock, {}, true});
        service->start();
        writeConfiguration(true);
    }
    void TearDown() override {
        // Undoes SetUp in reverse: the service goes before the environment it was started in.
        service.reset();
        IsolatedTest::TearDown();
    }

    // Can be called again in the middle of a test; with false the service stays reachable, but no
    // update can be verified.
    void writeConfiguration(bool withTrust) {
        json configuration = {{"apiBaseURL", service->baseURL()}, {"apiKey", apiKey}};
        if (withTrust) {
            configuration["updateRootCertificate"] = Certificates::shared().root.certificatePEM;
            configuration["updateTeamId"] = teamId;
        }
        writeFile(DriveServiceConfiguration::fileURL(), configuration.dump());
        // Drops the shared configuration, so that the next use reads the file just written and not
        // the earlier values.
        DriveServiceConfiguration::resetSharedForTesting();
    }

    // <folder>/VelmoraDrive.app: Info.plist, a program that writes `marker` when started, a
    // resource and a relative symlink.
    static fs::path makeBundle(const fs::path& folder, const std::optional<std::string>& version,
                               const fs::path& marker) {
        fs::path bundle = folder / DriveUpdater::bundleName;
        writeFile(bundle / "Contents" / "Info.plist", infoPlist(version));
        fs::path program = bundle / "Contents" / "bin" / "VelmoraDrive";
        // The program writes the version, or "-" without one, so the marker is never empty;
        // waitForFile depends on that.
        writeFile(program, "#!/bin/sh\necho " + version.value_or("-") + " > " + DriveUpdater::shellQuoted(marker.string()) + "\n");
        // Has to happen before signing, because the signature covers the executable bit.
        fs::permissions(program, static_cast<fs::perms>(0755));
        writeFile(bundle / "Contents" / "Resources" / "readme.txt", "Velmora Drive " + version.value_or("") + "\n");
        fs::create_directories(bundle / "Contents" / "lib");
        // The target is relative, so the link still resolves after the bundle has been unpacked or
        // moved elsewhere.
        fs::create_symlink("../bin/VelmoraDrive", bundle / "Contents" / "lib" / "launcher");
        return bundle;
    }

    static void sign(const fs::path& bundle, const VelmoraTest::ThrowAwayIdentity& identity = Certificates::shared().signer,
                     const std::string& identifier = CodeSignature::builtInBundleIdentifier()) {
        CodeSignature::sign(bundle, identity.keyPEM, identity.certificatePEM, identifier);
    }

    // A signed release of `version` packed as an archive; answers the archive's path.
    fs::path signedRelease(const std::string& version, const fs::path& marker) {
        // One folder per version keeps several releases of a test apart. A second call with the
        // same version in one test would throw at the existing symlink.
        fs::path folder = root / ("release-" + version);
        auto bundle = makeBundle(folder, version, marker);
        sign(bundle);
        fs::path archive = folder / DriveUpdater::fallbackArchiveName;
        // Packing comes last, since the signature is stored inside the bundle and must be in the
        // archive.
        BundleArchive::write(bundle, archive);
        return archive;
    }

    // Uses the platform and architecture of the machine running the test, so evaluate accepts the
    // record there. Without a minimum the key is absent, not null.
    json releaseRecord(const std::string& version, const std::string& url, const std::optional<std::string>& minimum = {}) {
        json record = {{"platform", "linux"}, {"version", version}, {"moduleUrl", {{DriveUpdateService::architectureKey(), url}}}};
        if (minimum) record["minimumVersion"] = *minimum;
        return record;
    }

    // Waits for a file a started program writes (the installer and the programs it starts run on
    // their own); false when it has not appeared within the limit.
    static bool waitForFile(const fs::path& path, std::chrono::seconds limit = std::chrono::seconds(30)) {
        // The steady clock is unaffected by changes to the system time.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            std::error_code ec;
            // Existence is not enough: the shell creates the file for the redirection before echo
            // writes to it, so an empty file means the program is still at work.
            if (fs::exists(path, ec) && fs::file_size(path, ec) > 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // A process standing in for the running application; the test ends and reaps it.
    static pid_t startStandIn(const std::string& shellCommand = "exec sleep 300") {
        // With the default command exec replaces the shell, so the returned pid is that of sleep
        // itself and a signal reaches it directly.
        pid_t pid = ::fork();
        if (pid == 0) {
            ::execl("/bin/sh", "sh", "-c", shellCommand.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    }
    static void endStandIn(pid_t pid) {
        ::kill(pid, SIGKILL);
        // Waiting returns once the process has really ended. Left unreaped it would remain a
        // zombie, whose pid still counts as existing.
        int status = 0;
        ::waitpid(pid, &status, 0);
    }

    static Emulator::Fault answer(int status, std::string body) {
        Emulator::Fault fault;
        fault.status = status;
        fault.body = std::move(body);
        return fault;
    }

    template <typename F>
    static std::optional<DriveUpdater::UpdateError> updateError(F&& body) {
        // Only UpdateError is turned into a result; another exception passes through and fails the
        // test. An empty result means the body ran to its end.
        try {
            body();
        } catch (const DriveUpdater::UpdateError& error) {
            return error;
        }
        return std::nullopt;
    }

    static bool runningAsRoot() { return ::geteuid() == 0; }

    std::unique_ptr<Emulator::Service> service;
};

}  // namespace UpdateTest
