#pragma once
// Child processes, started with posix_spawn from an argument vector (never through a shell).
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Platform::Process {

// The attributes every child is started with: no signal blocked and every signal at its default
// action. A program inherits both from the thread that starts it, and a process that blocks
// SIGTERM to take it on a thread of its own (the drive's process does) would otherwise start
// programs that SIGTERM cannot end. `flags` adds flags of its own (POSIX_SPAWN_SETSID).
class SpawnAttributes {
public:
    explicit SpawnAttributes(short flags = 0);
    ~SpawnAttributes();
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    const posix_spawnattr_t* get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

// Starts the program; answers its process id, or nothing when it could not be started.
// The child inherits this process's environment, and starts with the default signal mask and actions.
std::optional<pid_t> spawn(const std::string& path, const std::vector<std::string>& arguments);
// Waits for the child; answers its exit status, or -1 when it did not exit normally.
int wait(pid_t pid);
// spawn + wait; -1 when it could not be started.
int run(const std::string& path, const std::vector<std::string>& arguments);
bool isRunning(pid_t pid);
// The first executable regular file of that name in the directories of $PATH (a name holding "/" is
// never searched); none when there is none.
std::optional<std::string> findInPath(const std::string& name);

}  // namespace Platform::Process
