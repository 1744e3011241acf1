// velmora-demo-signin <company> <login id> <password>: a password sign-in against the configured
// service, stored as a completed sign-in leaves it (the active account, its session, "autoLogin"
// on), so the next start of the application signs back in. The demo run uses it until the
// application's own sign-in page does the same; it prints nothing secret.
#include "Platform/Bundle.h"
#include "Shared/DriveAPIClient.h"
#include "Shared/DriveSettings.h"
#include "Shared/DriveSharedStateAccounts.h"
#include "Shared/DriveSharedStateCredentials.h"
#include "Platform/Clock.h"

#include <iostream>

int main(int argc, char** argv) {
    VELMORA_INSTALL_MAIN_BUNDLE();
    if (argc != 4) {
        std::cerr << "usage: velmora-demo-signin <company> <login id> <password>\n";
        return 2;
    }
    const std::string company = argv[1], loginId = argv[2], password = argv[3];
    try {
        DriveLoginOutcome outcome = DriveAPIClient::login(company, loginId, password, std::nullopt);
        auto* success = std::get_if<DriveLoginOutcome::Success>(&outcome.value);
        if (!success) {
            std::cerr << "velmora-demo-signin: the account needs a step this tool does not take (two-factor or device approval)\n";
            return 1;
        }
        const DriveLoginResponse& answer = success->response;
        DriveSharedState::Account account{company, loginId, answer.userId};
        DriveSharedState::setActiveAccount(account);
        DriveSharedState::setCurrentAccount(account);
        DriveSharedState::saveSession(DriveSharedState::Session{company, loginId, answer.userAccessToken.value_or(""),
                                                                answer.refreshToken.value_or(""), answer.userId,
                                                                Platform::clock().now(), std::nullopt});
        auto settings = DriveSettings::sharedSuite();
        settings->set(DriveSettings::Key::autoLogin, true);
        settings->set(DriveSettings::Key::company, company);
        settings->set(DriveSettings::Key::loginId, loginId);
        std::cout << "signed in as " << loginId << " (" << company << ")\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "velmora-demo-signin: " << DriveAPIClient::loginErrorMessage(e) << "\n";
        return 1;
    }
}
