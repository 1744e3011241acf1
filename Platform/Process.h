#pragma once
// Child processes, started with posix_spawn from an argument vector (never through a shell).
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Platform::Process {

// Starts the program; answers its process id, or nothing when it could not be started.
// The child inherits this process's environment.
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
