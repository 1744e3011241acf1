// velmora-demo-drive: what ./scripts/run needs of the application until the application's own
// sign-in adds its domain: signs in to an account through the client's sign-in endpoints (the
// password read from standard input, never from the command line), stores the session as the
// application does, registers the account's domain and starts its VelmoraDriveFP, which mounts the
// drive; or stops that process again, leaving the registration for the next run.
//
//   velmora-demo-drive sign-in <company> <login id>    prints the drive's folder
//   velmora-demo-drive stop                             stops every registered drive's process
#include "FileProviderMount/ManagerClient.h"
#include "FileProviderMount/ManagerProtocol.h"
#include "Platform/Bundle.h"
#include "Platform/Files.h"
#include "Shared/DriveAPIClient.h"
#include "Shared/DriveSharedStateAccounts.h"
#include "Shared/DriveSharedStateCredentials.h"

#include <csignal>
#include <future>
#include <iostream>
#include <thread>

namespace FP = Platform::FileProvider;
using namespace FileProviderMount;

namespace {

FP::Domain domainOf(const DriveSharedState::Account& account) {
    // As the application names it.
    return FP::Domain{DriveSharedState::domainIdentifierPrefix + DriveSharedState::accountKey(account), "Velmora - " + account.loginId};
}

int signIn(const std::string& company, const std::string& loginId) {
    std::string password;
    std::getline(std::cin, password);
    auto outcome = DriveAPIClient::login(company, loginId, password, std::nullopt);
    password.assign(password.size(), '\0');
    auto* success = std::get_if<DriveLoginOutcome::Success>(&outcome.value);
    if (!success || !success->response.userId) {
        std::cerr << "velmora-demo-drive: the account needs a second factor or an approved device, which the demo does not do\n";
        return 1;
    }
    const auto& response = success->response;
    DriveSharedState::Account account{company, loginId, *response.userId};
    DriveSharedState::setActiveAccount(account);
    DriveSharedState::Session session;
    session.domain = company;
    session.loginId = loginId;
    session.accessToken = response.userAccessToken.value_or("");
    session.refreshToken = response.refreshToken.value_or("");
    session.userId = response.userId;
    session.maxFolderDepth = response.max_folder_depth;
    DriveSharedState::saveSession(session);

    auto configuration = ManagerClientConfiguration::standard();
    if (!configuration) {
        std::cerr << "velmora-demo-drive: no home, data or runtime folder\n";
        return 1;
    }
    auto manager = SocketManager::make(*configuration);
    auto domain = domainOf(account);
    std::promise<std::exception_ptr> added;
    manager->addDomain(domain, [&](std::exception_ptr error) { added.set_value(error); });
    if (auto error = added.get_future().get()) {
        std::cerr << "velmora-demo-drive: the drive cannot be started: " << FP::describe(error) << "\n";
        return 1;
    }
    auto connection = ManagerProtocol::Connection::connect(
        ManagerProtocol::socketPath(configuration->locations.runtimeDirectory, domain.identifier));
    auto answer = connection && connection->send({{"call", "hello"}}) ? connection->receive() : std::nullopt;
    if (!answer || !answer->value("mounted", false)) {
        std::cerr << "velmora-demo-drive: the drive is not mounted: " << (answer ? answer->value("mountError", "") : "") << "\n";
        return 1;
    }
    std::cout << answer->value("mountPoint", "") << std::endl;
    return 0;
}

int stop() {
    auto configuration = ManagerClientConfiguration::standard();
    if (!configuration) return 1;
    int status = 0;
    for (const auto& domain : DomainRegistrations::all(configuration->locations)) {
        auto connection = ManagerProtocol::Connection::connect(
            ManagerProtocol::socketPath(configuration->locations.runtimeDirectory, domain.identifier));
        auto answer = connection && connection->send({{"call", "hello"}}) ? connection->receive() : std::nullopt;
        if (!answer || !answer->contains("pid")) continue;  // not running
        // SIGTERM unmounts cleanly; the process has ended once its lock is free.
        if (::kill(answer->at("pid").get<pid_t>(), SIGTERM) != 0) {
            status = 1;
            continue;
        }
        Platform::Files::FileLock lock(ManagerProtocol::lockPath(configuration->locations.runtimeDirectory, domain.identifier));
        auto deadline = std::chrono::steady_clock::now() + configuration->stopTimeout;
        while (!lock.tryLock() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!lock.isLocked()) status = 1;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    VELMORA_INSTALL_MAIN_BUNDLE();
    std::vector<std::string> arguments(argv + 1, argv + argc);
    try {
        if (arguments.size() == 3 && arguments[0] == "sign-in") return signIn(arguments[1], arguments[2]);
        if (arguments.size() == 1 && arguments[0] == "stop") return stop();
    } catch (const std::exception& e) {
        std::cerr << "velmora-demo-drive: " << e.what() << "\n";
        return 1;
    }
    std::cerr << "usage: velmora-demo-drive sign-in <company> <login id>   (the password on standard input)\n"
                 "       velmora-demo-drive stop\n";
    return 2;
}
