#pragma once
// The program as a login item: started when the user logs in to the desktop. On Linux this is an XDG
// autostart entry, $XDG_CONFIG_HOME/autostart/<desktop file id>.desktop, written atomically.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace Platform {

class LoginItem {
public:
    enum class Status { notRegistered, enabled };

    // A change that did not happen; what() is the description shown to the user.
    class Error : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    virtual ~LoginItem() = default;
    virtual Status status() const = 0;
    // Throws Error; a failed change leaves the previous registration.
    virtual void registerItem() = 0;
    virtual void unregisterItem() = 0;
};

class AutostartLoginItem final : public LoginItem {
public:
    // `desktopFileId` names the entry file (the launcher's id, so the entry stands for the same
    // program); `executable` is the absolute path the desktop starts.
    AutostartLoginItem(std::string desktopFileId, std::string name, std::filesystem::path executable);

    Status status() const override;
    void registerItem() override;
    void unregisterItem() override;

    // The entry's file; none without a configuration directory.
    std::optional<std::filesystem::path> entryFile() const;

private:
    std::string desktopFileId_;
    std::string name_;
    std::filesystem::path executable_;
};

// For tests: a registration in memory; a scripted error makes every change fail.
class ScriptedLoginItem final : public LoginItem {
public:
    Status status() const override { return registered ? Status::enabled : Status::notRegistered; }
    void registerItem() override;
    void unregisterItem() override;

    bool registered = false;
    std::optional<std::string> failure;  // set: changes throw Error(failure) and change nothing
    int changes = 0;
};

}  // namespace Platform
