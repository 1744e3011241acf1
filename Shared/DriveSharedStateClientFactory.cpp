#include "Shared/DriveSharedStateClientFactory.h"

#include "Shared/DriveKeychain.h"
#include "Shared/DriveServiceConfiguration.h"
#include "Shared/DriveSharedStateApply.h"
#include "Shared/DriveSharedStateCredentials.h"
#include "Shared/DriveSharedStateMarks.h"
#include "Shared/DriveSharedStateStore.h"
#include "Shared/DriveSharedStateTokens.h"

namespace DriveSharedState {

std::shared_ptr<Platform::Http::Session> makeClientSession() {
    auto configuration = DriveAPIClient::makeSessionConfiguration();
    configuration.maxConnectionsPerHost = 10;
    return std::make_shared<Platform::Http::Session>(configuration);
}

std::unique_ptr<DriveAPIClient> makeAPIClient() { return makeAPIClient(nullptr); }

std::unique_ptr<DriveAPIClient> makeAPIClient(std::shared_ptr<Platform::Http::Session> transport) {
    try {
        auto session = loadSession();
        if (!session) return nullptr;
        if (isAuthExpired(*session)) {
            runOnAuthExpired();  // the hook throttles itself
            return nullptr;
        }
        auto credential = loadDeviceCredential();
        auto configuration = DriveServiceConfiguration::shared();
        if (!configuration) return nullptr;

        std::optional<std::string> deviceToken;
        if (credential) deviceToken = credential->deviceToken;
        // The client belongs to the account it was made for: its renewals and placements keep using
        // that account's session and database, on whichever thread they run, after a switch too.
        auto account = currentAccount();
        auto client = std::make_unique<DriveAPIClient>(
            configuration->apiKey, session->accessToken, session->refreshToken, std::move(deviceToken),
            // rotateTokens has already stored the new pair.
            [](const std::string&, const std::string&) {},
            DriveAPIClient::RotationCoordinator(
                [account](const std::string& expiredAccessToken, const DriveAPIClient::RefreshOperation& refresh) {
                    AccountScope scope(account);
                    return rotateTokens(expiredAccessToken, refresh);
                }),
            transport ? std::move(transport) : makeClientSession(),
            DriveAPIClient::NodePlacement([account](std::vector<DriveNode> nodes) {
                AccountScope scope(account);
                return defaultNodePlacement(std::move(nodes));
            }));
        client->setFolderDepthLimit(session->maxFolderDepth);
        return client;
    } catch (...) {
        return nullptr;
    }
}

SharedAPIClient::SharedAPIClient(std::shared_ptr<Platform::Http::Session> transport) : transport_(std::move(transport)) {}

std::shared_ptr<DriveAPIClient> SharedAPIClient::client() {
    try {
        // Read before the items the client is made from: a change landing in between makes the next
        // call build again.
        std::string stamp = DriveKeychain::stamp();
        auto account = currentAccount();
        {
            std::lock_guard lock(mutex_);
            if (client_ && !stamp.empty() && stamp == stamp_ && account == account_ &&
                !isAccessTokenMarkedExpired(client_->accessToken())) {
                return client_;
            }
        }
        std::shared_ptr<DriveAPIClient> made = makeAPIClient(transport_);
        std::lock_guard lock(mutex_);
        client_ = made;
        stamp_ = std::move(stamp);
        account_ = std::move(account);
        return made;
    } catch (...) {
        return nullptr;
    }
}

std::vector<DriveNode> defaultNodePlacement(std::vector<DriveNode> nodes) {
    // A listing never fails for want of its database: the nodes then pass as the service sent them.
    try {
        auto store = openMetadataStore();
        placeNodesInPlace(nodes, store);
        return nodes;
    } catch (...) {
        return nodes;
    }
}

}  // namespace DriveSharedState
