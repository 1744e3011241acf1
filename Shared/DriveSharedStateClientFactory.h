#pragma once
// DriveSharedState: the client factory. Every job that talks to the service (a poll cycle, a launch
// step, an enumeration, a file operation, a Finder action) asks for a client built from what is
// stored now; the extension's file operations share one while nothing it was built from changed
// (SharedAPIClient).
#include "Shared/DriveAPIClient.h"
#include "Shared/DriveNode.h"
#include "Shared/DriveSharedStateAccounts.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace DriveSharedState {

// A client of the current account's stored session, with the device credential's token and the
// configured API key; token renewals go through rotateTokens and every node list it returns through
// defaultNodePlacement. None (nullptr) when no session is stored, when its access token is marked
// expired (after running the expiry hook, where one is installed) or when the service configuration
// cannot be loaded. The client keeps to the account current when it was made: its renewals and
// placements use that account's session and database whatever is selected later. Never throws;
// costs two keychain reads and one small file read, no network.
std::unique_ptr<DriveAPIClient> makeAPIClient();
// The same on a transport the caller keeps from one job to the next (one of makeClientSession), so
// that its connections to the service stay open between them; none: a transport of its own.
std::unique_ptr<DriveAPIClient> makeAPIClient(std::shared_ptr<Platform::Http::Session> transport);
// The transport of a client made here: up to 10 connections to the service at once. Throws when the
// session cannot be set up.
std::shared_ptr<Platform::Http::Session> makeClientSession();

// One client for the many jobs of a long-lived part of a program (the extension's uploads, fetches
// and changes): made as makeAPIClient makes one, on the given transport, and handed out again while
// the keychain stamp (a rotation, a sign-in or a sign-out by any program), the current account and
// the expiry mark of its access token are as they were. Its own renewals change the keychain too, so
// the next job gets a client of the renewed pair. Thread-safe; never throws.
class SharedAPIClient {
public:
    explicit SharedAPIClient(std::shared_ptr<Platform::Http::Session> transport);
    // The client; none whenever makeAPIClient would answer none (nothing is kept then).
    std::shared_ptr<DriveAPIClient> client();

private:
    std::shared_ptr<Platform::Http::Session> transport_;
    std::mutex mutex_;
    std::shared_ptr<DriveAPIClient> client_;
    std::string stamp_;
    std::optional<Account> account_;
};

// The nodes placed against the current account's metadata database; unchanged when the database
// cannot be opened or the placement fails.
std::vector<DriveNode> defaultNodePlacement(std::vector<DriveNode> nodes);

}  // namespace DriveSharedState
