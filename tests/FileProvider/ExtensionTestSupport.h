/*
 * Builds canned drive nodes and sessions, and gives each extension test an environment where
 * notifications and application launches go to recording objects the test can read. SetUp runs the
 * base isolation first, then resets the caches and installs the recorders; TearDown takes the
 * process-wide registrations back before the base class cleans up. A test that needs an account
 * calls signIn before it touches stored data, then reads the results back through messages and
 * notices.
 */
#pragma once
// Fixtures of the extension's tests: the extension's identity, recording stand-ins for the banner
// and the application launcher, nodes, stored notifications and log lines.
#include "FileProvider/DriveItem.h"
#include "FileProvider/FileProviderExtension.h"
#include "Platform/Applications.h"
#include "Platform/Notifications.h"
#include "Shared/DriveSharedState.h"
#include "Shared/DriveSharedStateAccounts.h"
#include "Shared/DriveSharedStateCredentials.h"
#include "Shared/DriveSharedStateMarks.h"
#include "Shared/DriveSharedStateStore.h"
#include "tests/support/TestEnvironment.h"

#include <string>
#include <utility>
#include <vector>

namespace ExtensionTest {

inline DriveNode node(const std::string& id, NodeType type, const std::string& name = "report.pdf") {
    DriveNode n;
    n.nodeId = id;
    n.nodeType = type;
    n.name = name;
    n.parentNodeId = "parent-1";
    n.parentDirectory = "/営業部";
    n.serverTimestamp = "2026-12-15T00:41:07.1230000";
    n.hash = "0a1b2c3d";
    n.size = 1234;
    return n;
}

// Passing std::nullopt gives a session without a user id while domain and login stay the same.
inline DriveSharedState::Session session(std::optional<std::int64_t> userId = 42) {
    DriveSharedState::Session s;
    s.domain = "acme";
    s.loginId = "taro.yamada";
    s.accessToken = "access-token";
    s.refreshToken = "refresh-token";
    s.userId = userId;
    return s;
}

class ExtensionTestBase : public VelmoraTest::IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        VelmoraTest::installIdentity("fp");
        DriveItem::resetCachesForTesting();
        FileProviderExtension::resetNoticesForTesting();
        poster = std::make_shared<Platform::Notifications::RecordingPoster>();
        opener = std::make_shared<Platform::Applications::RecordingOpener>();
        Platform::Notifications::setPoster(poster);
        Platform::Applications::setOpener(opener);
    }
    void TearDown() override {
        // These setters change process-wide state, so a callback or recorder left in place would
        // outlive the test that registered it.
        DriveSharedState::setOnAuthExpired(nullptr);
        DriveSharedState::setCurrentAccount(std::nullopt);
        Platform::Notifications::setPoster(nullptr);
        Platform::Applications::setOpener(nullptr);
        DriveItem::resetCachesForTesting();
        IsolatedTest::TearDown();
    }
    // Makes acme / taro.yamada / 42 the current account with a stored session.
    std::filesystem::path signIn(std::optional<std::int64_t> userId = 42) {
        auto s = session(userId);
        // The account is activated before its session is saved, and the returned directory belongs
        // to the account active at that point.
        DriveSharedState::setActiveAccount(s.account());
        DriveSharedState::saveSession(s);
        return DriveSharedState::currentAccountDirectory();
    }
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const auto& e : journal.entries()) out.push_back(e.message);
        return out;
    }
    // Oldest first.
    std::vector<std::pair<std::string, std::string>> notices() {
        std::vector<std::pair<std::string, std::string>> out;
        auto store = DriveSharedState::openMetadataStore();
        // Inserting at the front reverses the order the store returns: C, B, A comes out as A, B,
        // C.
        for (const auto& n : store.notifications(false)) out.emplace(out.begin(), n.title, n.body);
        return out;
    }

    std::shared_ptr<Platform::Notifications::RecordingPoster> poster;
    std::shared_ptr<Platform::Applications::RecordingOpener> opener;
};

}  // namespace ExtensionTest
