#pragma once
// A message bus of a test's own, as a desktop session has one: a private dbus-daemon listening at
// a socket in a folder of the test, ended with the object or by end() (as a logout ends the
// session's bus). With `otherUser` (tests run as root) it runs as that user and lets anyone in: a
// bus that answers, but is not the user's. With Keyring::fresh it starts a Secret Service of its own
// on the first call, as a plain session bus of a desktop does: a keyring in the test's folder that
// holds nothing (without, no service answers for the keychain there).
#include "Platform/Process.h"

#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <thread>

namespace VelmoraTest {

class PrivateBus {
public:
    enum class Keyring { none, fresh };

    explicit PrivateBus(const std::filesystem::path& folder, std::optional<uid_t> otherUser = std::nullopt,
                        Keyring keyring = Keyring::none) {
        std::filesystem::create_directories(folder);
        const auto socket = folder / "bus";
        address_ = "unix:path=" + socket.string();
        std::string services;
        if (keyring == Keyring::fresh) {
            // Its own home and runtime folder: it neither finds the test's keyring nor joins its daemon.
            const auto own = folder / "keyring";
            for (const char* part : {"home", "data", "runtime", "services"}) std::filesystem::create_directories(own / part);
            std::filesystem::permissions(own / "runtime", std::filesystem::perms::owner_all);
            std::ofstream(own / "services" / "org.freedesktop.secrets.service")
                << "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/usr/bin/env HOME=" << (own / "home").string()
                << " XDG_DATA_HOME=" << (own / "data").string() << " XDG_RUNTIME_DIR=" << (own / "runtime").string()
                << " /usr/bin/gnome-keyring-daemon --start --foreground --components=secrets\n";
            services = "<servicedir>" + (own / "services").string() + "</servicedir>";
        }
        const auto config = folder / "bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                 "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><listen>" << address_ << "</listen><auth>EXTERNAL</auth>"
                              << services
                              << "<policy context=\"default\">" << (otherUser ? "<allow user=\"*\"/>" : "")
                              << "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                 "<allow own=\"*\"/></policy></busconfig>\n";
        std::vector<std::string> arguments = {"/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile"};
        if (otherUser) {
            std::filesystem::permissions(folder, std::filesystem::perms::all);
            std::filesystem::permissions(config, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                                     std::filesystem::perms::others_read);
            const std::string id = std::to_string(*otherUser);
            arguments.insert(arguments.begin(), {"--reuid=" + id, "--regid=" + id, "--clear-groups"});
            pid_ = Platform::Process::spawn("/usr/bin/setpriv", arguments);
        } else {
            pid_ = Platform::Process::spawn(arguments.front(), {arguments.begin() + 1, arguments.end()});
        }
        if (!pid_) throw std::runtime_error("dbus-daemon cannot be started");
        // It takes connections once its socket is there.
        for (int i = 0; i < 30000 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!std::filesystem::exists(socket)) throw std::runtime_error("dbus-daemon did not listen");
    }
    ~PrivateBus() { end(); }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }
    void end() {
        if (!pid_) return;
        ::kill(*pid_, SIGTERM);
        Platform::Process::wait(*pid_);
        pid_.reset();
    }

private:
    std::string address_;
    std::optional<pid_t> pid_;
};

}  // namespace VelmoraTest
