#pragma once
// Ordinary programs (ls, cat, cp, getfattr…) run as a person would, for tests that check what they see.
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace VelmoraTest {

struct ProgramResult {
    bool started = false;
    int status = -1;     // the exit status, -1 when it did not exit normally
    std::string output;  // what it wrote (see Output); why it did not start when it did not
};

enum class Output { standardOutput, standardOutputAndError };

// Runs a program found in $PATH (unless a path is given) with its arguments, no shell, standard input
// from /dev/null, and collects what it writes.
ProgramResult runProgram(const std::vector<std::string>& arguments, Output collected = Output::standardOutputAndError);

// While it lives, the variable has that value here and in every process started meanwhile.
class EnvironmentVariable {
public:
    EnvironmentVariable(const char* name, const std::string& value) : name_(name) {
        if (const char* current = std::getenv(name)) saved_ = current;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvironmentVariable() {
        if (saved_) ::setenv(name_, saved_->c_str(), 1);
        else ::unsetenv(name_);
    }
    EnvironmentVariable(const EnvironmentVariable&) = delete;
    EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> saved_;
};

// While it lives, the calling thread blocks SIGTERM, SIGINT and SIGHUP and the process ignores
// SIGUSR1, as a process that takes its signals on a thread of its own does: what a program it
// starts meanwhile must not inherit.
class SignalsHeldBack {
public:
    SignalsHeldBack();
    ~SignalsHeldBack();
    SignalsHeldBack(const SignalsHeldBack&) = delete;
    SignalsHeldBack& operator=(const SignalsHeldBack&) = delete;

private:
    sigset_t previousMask_;
    struct sigaction previousAction_ {};
};

// The signals a running process blocks and ignores, as the kernel reports them (bit n-1 for signal n).
// The C library's posix_spawn leaves its own two internal signals (32 and 33) ignored in every child:
// programs see only the standard ones.
inline constexpr std::uint64_t standardSignals = (std::uint64_t{1} << 31) - 1;
struct SignalState {
    std::uint64_t blocked = 0, ignored = 0;
};
SignalState signalState(pid_t pid);

// The process that serves the Secret Service on this session's bus (the keyring daemon); none when
// the bus cannot tell.
std::optional<pid_t> secretServiceProcess();

}  // namespace VelmoraTest
