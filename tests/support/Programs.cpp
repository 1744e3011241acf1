/*
 * Starts helper programs and collects their output, blocks or ignores some signals for an object's
 * lifetime, and reads a process's signal sets from /proc. runProgram reports a failed start as
 * text in the result rather than by an exception, and secretServiceProcess builds on it to ask the
 * session bus which process owns the secrets name.
 */
#include "tests/support/Programs.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace VelmoraTest {

ProgramResult runProgram(const std::vector<std::string>& arguments, Output collected) {
    ProgramResult result;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        result.output = "cannot make a pipe for " + arguments[0];
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The dup2 copies lose close-on-exec, so the program keeps just these and not the original
    // pipe ends.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    if (collected == Output::standardOutputAndError) posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        result.output = "cannot start " + arguments[0] + " (is its package installed? getfattr comes with attr)";
        return result;
    }
    result.started = true;
    char buffer[4096];
    // Reading to end of file comes before waitpid, since a program that fills the pipe would block
    // and never exit. The end is seen only once every write end is closed, the parent's included.
    for (;;) {
        ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program ended by a signal has no exit code and gives -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

SignalsHeldBack::SignalsHeldBack() {
    sigset_t held;
    sigemptyset(&held);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&held, s);
    ::pthread_sigmask(SIG_BLOCK, &held, &previousMask_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGUSR1, &ignore, &previousAction_);
}

// Must run on the constructing thread, as the mask belongs to a thread; a blocked signal that
// arrived meanwhile is delivered once the old mask lets it through.
SignalsHeldBack::~SignalsHeldBack() {
    ::sigaction(SIGUSR1, &previousAction_, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
}

SignalState signalState(pid_t pid) {
    SignalState state;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // The sets are hexadecimal with signal n at bit n - 1: SIGHUP, SIGINT and SIGTERM (1, 2
        // and 15) together give 4003. substr(7) skips the label.
        if (line.rfind("SigBlk:", 0) == 0) state.blocked = std::stoull(line.substr(7), nullptr, 16);
        if (line.rfind("SigIgn:", 0) == 0) state.ignored = std::stoull(line.substr(7), nullptr, 16);
    }
    return state;
}

std::optional<pid_t> secretServiceProcess() {
    auto owner = runProgram({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:org.freedesktop.secrets"},
                            Output::standardOutput);
    // The reply carries the process id as in "uint32 4242"; the 7 below skips the type and its
    // space.
    const auto at = owner.output.find("uint32 ");
    if (owner.status != 0 || at == std::string::npos) return std::nullopt;
    return static_cast<pid_t>(std::stol(owner.output.substr(at + 7)));
}

}  // namespace VelmoraTest
