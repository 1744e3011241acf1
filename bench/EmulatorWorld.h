#pragma once
// A private home (XDG directories in a temporary folder) and a running service emulator with one account
// and its tokens, with the service configuration written where the client reads it. Shared by the
// benchmarks that talk HTTP.
#include "Emulator/Service.h"
#include "Platform/Bundle.h"
#include "Platform/Files.h"
#include "Shared/DriveServiceConfiguration.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>

struct EmulatorWorld {
    static inline const std::string apiKey = "bench-key-0123456789abcdef0123456";

    std::filesystem::path root;
    std::unique_ptr<Emulator::Service> service;
    Emulator::TokenPair tokens;

    // `options.apiKey` is set here; `seed` fills the drive before the account signs in.
    EmulatorWorld(Emulator::ServiceOptions options, const std::function<void(Emulator::Service&)>& seed) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        root = tmpl;
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        Platform::Bundle::setMain(Platform::Bundle::make("com.ostrane-storage.velmora.drive", "1.0.0", "1",
                                                         "QX7R2MWD4K.com.ostrane-storage.velmora.drive"));

        options.apiKey = apiKey;
        service = std::make_unique<Emulator::Service>(options);
        service->start();
        seed(*service);
        Emulator::Account account;
        account.company = "acme";
        account.loginId = "bench";
        account.password = "bench-password";
        account.userId = 1;
        // The benchmarks send a fixed device token of their own: what is measured is the transfer.
        account.requiresDeviceApproval = false;
        service->addAccount(account);
        tokens = service->issueTokens(1);

        std::filesystem::create_directories(DriveServiceConfiguration::fileURL().parent_path());
        Platform::Files::writeAtomically(
            DriveServiceConfiguration::fileURL(),
            nlohmann::json({{"apiBaseURL", service->baseURL()}, {"apiKey", apiKey}}).dump());
        DriveServiceConfiguration::resetSharedForTesting();
    }

    ~EmulatorWorld() {
        service.reset();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

// A libcurl write callback that appends the body to the file descriptor its user pointer points at.
inline size_t writeToFile(char* data, size_t size, size_t count, void* user) {
    const int fd = *static_cast<int*>(user);
    size_t total = size * count, written = 0;
    while (written < total) {
        ssize_t n = ::write(fd, data + written, total - written);
        if (n <= 0) return 0;
        written += size_t(n);
    }
    return total;
}
