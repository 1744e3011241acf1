#pragma once
// Opening an installed application bundle: "<bundle>/Contents/bin/<bundle name>" started detached
// (its own session, reaped by this process) with posix_spawn. Tests install a recording opener.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Platform::Applications {

// Called once: nothing when the application was started, else a description of the failure.
using Completion = std::function<void(std::optional<std::string> errorDescription)>;

class Opener {
public:
    virtual ~Opener() = default;
    // `activates`: the application should come to the front (it decides itself how).
    virtual void openApplication(const std::filesystem::path& bundle, bool activates, Completion completion) = 0;
};

class SpawnOpener final : public Opener {
public:
    void openApplication(const std::filesystem::path& bundle, bool activates, Completion completion) override;
};

class RecordingOpener final : public Opener {
public:
    struct Call {
        std::filesystem::path bundle;
        bool activates = false;
    };
    void openApplication(const std::filesystem::path& bundle, bool activates, Completion completion) override;
    std::vector<Call> calls();
    void setFailure(std::optional<std::string> description);

private:
    std::mutex mutex_;
    std::vector<Call> calls_;
    std::optional<std::string> failure_;
};

// The executable of an application bundle: Contents/bin/ and the bundle's name without ".app".
std::filesystem::path executableOfBundle(const std::filesystem::path& bundle);

std::shared_ptr<Opener> opener();
void setOpener(std::shared_ptr<Opener> opener);  // nullptr restores the spawning opener

}  // namespace Platform::Applications
