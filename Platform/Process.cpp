/*
 * Starts programs with a reset signal state, collects their exit status, tests whether a process
 * exists and finds executables by name. A child started with spawn needs a later wait, or it
 * remains as a zombie once it ends; run does both.
 */
#include "Platform/Process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

extern char** environ;

namespace Platform::Process {

SpawnAttributes::SpawnAttributes(short flags) {
    posix_spawnattr_init(&attributes_);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setsigdefault(&attributes_, &all);
    // The mask and the default set take effect only with these two flags.
    posix_spawnattr_setflags(&attributes_, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

SpawnAttributes::~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }

std::optional<pid_t> spawn(const std::string& path, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    // argv needs writable char pointers, so the strings are copied; the copies must outlive the
    // posix_spawn call.
    std::string program = path;
    argv.push_back(program.data());
    std::vector<std::string> copies = arguments;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    SpawnAttributes attributes;
    if (posix_spawn(&pid, path.c_str(), nullptr, attributes.get(), argv.data(), environ) != 0) return std::nullopt;
    return pid;
}

int wait(pid_t pid) {
    int status = 0;
    // A signal handler can interrupt the wait, which is then repeated. Any other error, such as no
    // such child, gives -1.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run(const std::string& path, const std::vector<std::string>& arguments) {
    auto pid = spawn(path, arguments);
    return pid ? wait(*pid) : -1;
}

// Signal 0 delivers nothing and only checks existence; EPERM means the process exists but may not
// be signalled. Zero and negative values would address process groups, so they are refused first.
// A child that ended but was not waited for still counts as running.
bool isRunning(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

std::optional<std::string> findInPath(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    const char* path = std::getenv("PATH");
    std::string directories = path ? path : "";
    std::size_t start = 0;
    // For "/a:/b" (length 5) start goes 0, 3, 6 and the loop ends.
    while (start <= directories.size()) {
        std::size_t end = directories.find(':', start);
        if (end == std::string::npos) end = directories.size();
        std::string directory = directories.substr(start, end - start);
        start = end + 1;
        // An empty entry would mean the current directory: never search it.
        if (directory.empty() || directory.front() != '/') continue;
        std::string candidate = directory + "/" + name;
        struct stat info {};
        // Directories can pass the X_OK test too, hence the regular file check.
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace Platform::Process
