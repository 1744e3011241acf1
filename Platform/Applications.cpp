/*
 * Starts application bundles through a replaceable opener. A spawning opener is created on demand
 * when none is installed, and one mutex guards the installed pointer. The spawning opener launches
 * the bundle's executable and leaves a detached thread to wait for its end, while the recording
 * one only keeps the calls. With both, a given completion runs on the calling thread before
 * openApplication returns.
 */
#include "Platform/Applications.h"

#include "Platform/Process.h"

#include <cerrno>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace Platform::Applications {

namespace {

std::mutex installedMutex;
std::shared_ptr<Opener>& installed() {
    static std::shared_ptr<Opener> o;
    return o;
}

}  // namespace

// "/x/Foo.app" gives "/x/Foo.app/Contents/bin/Foo". The path must not end in a slash, since its
// stem would then be empty.
std::filesystem::path executableOfBundle(const std::filesystem::path& bundle) {
    return bundle / "Contents" / "bin" / bundle.stem();
}

void SpawnOpener::openApplication(const std::filesystem::path& bundle, bool activates, Completion completion) {
    (void)activates;  // a started application shows itself
    std::string program = executableOfBundle(bundle).string();
    if (::access(program.c_str(), X_OK) != 0) {
        // Saved first, because building the message may change errno.
        int e = errno;
        if (completion) completion("アプリケーションを開けません: " + program + ": " + std::strerror(e));
        return;
    }
    // Its own session, so the application outlives this process and its terminal.
    Process::SpawnAttributes attributes(POSIX_SPAWN_SETSID);
    std::vector<char*> argv{program.data(), nullptr};
    pid_t pid = 0;
    int r = posix_spawn(&pid, program.c_str(), nullptr, attributes.get(), argv.data(), environ);
    // posix_spawn returns its error number rather than setting errno, so r is what gets described.
    if (r != 0) {
        if (completion) completion("アプリケーションを開けません: " + program + ": " + std::strerror(r));
        return;
    }
    // Reap it whenever it ends, so it never lingers as a zombie of this process.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    if (completion) completion(std::nullopt);
}

void RecordingOpener::openApplication(const std::filesystem::path& bundle, bool activates, Completion completion) {
    std::optional<std::string> failure;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(Call{bundle, activates});
        failure = failure_;
    }
    // Called after the lock is released, so the completion may itself use this opener without
    // deadlock.
    if (completion) completion(failure);
}

std::vector<RecordingOpener::Call> RecordingOpener::calls() {
    std::lock_guard lock(mutex_);
    return calls_;
}

void RecordingOpener::setFailure(std::optional<std::string> description) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(description);
}

std::shared_ptr<Opener> opener() {
    std::lock_guard lock(installedMutex);
    if (!installed()) installed() = std::make_shared<SpawnOpener>();
    return installed();
}

void setOpener(std::shared_ptr<Opener> opener) {
    std::lock_guard lock(installedMutex);
    installed() = std::move(opener);
}

}  // namespace Platform::Applications
