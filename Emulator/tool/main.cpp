// velmora-service-emulator: the local emulator of the cloud service as a program, for the demo run
// and for scripts. Serves until SIGINT or SIGTERM.
//
//   velmora-service-emulator --port N --seed file.json --api-key KEY [--write-config path]
//                            [--sso-web-domain D] [--help-url U]
#include "Emulator/Service.h"
#include "Platform/Files.h"

#include <csignal>
#include <cstring>
#include <iostream>
#include <string>

namespace {

int usage() {
    std::cerr << "usage: velmora-service-emulator --port N --seed file.json --api-key KEY [--write-config path]\n"
                 "                                [--sso-web-domain DOMAIN] [--help-url URL]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string port = "0", seedPath, apiKey, configPath, ssoWebDomain = "sso.localhost", helpURL = "http://127.0.0.1/help";
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (i + 1 >= argc) return usage();
        std::string value = argv[++i];
        if (option == "--port") port = value;
        else if (option == "--seed") seedPath = value;
        else if (option == "--api-key") apiKey = value;
        else if (option == "--write-config") configPath = value;
        else if (option == "--sso-web-domain") ssoWebDomain = value;
        else if (option == "--help-url") helpURL = value;
        else return usage();
    }
    if (apiKey.empty() || port.empty() || port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
        std::stoul(port) > 65535)
        return usage();

    // Block the stop signals before any thread starts, so only sigwait below receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    try {
        Emulator::Service service(Emulator::ServiceOptions{apiKey, nullptr, {}, true});
        if (!seedPath.empty()) service.seedFile(seedPath);
        service.start(static_cast<std::uint16_t>(std::stoul(port)));
        if (!configPath.empty()) {
            nlohmann::ordered_json config = {{"apiBaseURL", service.baseURL()},
                                             {"apiKey", apiKey},
                                             {"ssoWebDomain", ssoWebDomain},
                                             {"helpURL", helpURL}};
            // The file holds the API key: written 0600, atomically, so a reader never sees half of it.
            Platform::Files::writeAtomically(configPath, config.dump(2) + "\n", 0600);
        }
        std::cout << service.baseURL() << std::endl;
        int received = 0;
        sigwait(&signals, &received);
        service.stop();
    } catch (const std::exception& error) {
        std::cerr << "velmora-service-emulator: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
