/*
 * Runs the application against the fixture's service and reads the text it prints, then lets
 * spawned tasks fail and reads what its failure log leaves in the journal. Both runs must give 0,
 * with a service configuration and without one. The failure test uses an event loop on the manual
 * clock, so its one-second sleeps cost no real time.
 */
#include "Platform/Async/Async.h"
#include "Shared/JSONCoding.h"
#include "VelmoraDrive/DriveApplication.h"
#include "tests/Client/ClientFixture.h"

#include <gmock/gmock.h>

#include <sstream>

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Platform::TransportError;

class DriveApplicationTest : public ClientTest::ClientFixture {
protected:
    void SetUp() override {
        ClientFixture::SetUp();
        VelmoraTest::installIdentity("app");
    }
};

TEST_F(DriveApplicationTest, RunTellsTheVersionAndWhetherTheServiceAnswers) {
    std::ostringstream out;
    EXPECT_EQ(DriveApplication::run(out), 0);
    EXPECT_THAT(out.str(), HasSubstr("VelmoraDrive "));
    EXPECT_THAT(out.str(), HasSubstr("service " + service->baseURL() + ": reachable\n"));
    EXPECT_EQ(service->requests("healthcheck").size(), 1u);
}

TEST_F(DriveApplicationTest, RunWithoutAServiceConfigurationSaysWhy) {
    std::filesystem::remove(DriveServiceConfiguration::fileURL());
    // The file goes first, so nothing loaded after this reset can find it.
    DriveServiceConfiguration::resetSharedForTesting();
    std::ostringstream out;
    EXPECT_EQ(DriveApplication::run(out), 0);
    EXPECT_THAT(out.str(), HasSubstr("\nservice: "));
}

TEST_F(DriveApplicationTest, FailuresNoTaskAwaitedAreLoggedWithTheirUserText) {
    struct Case {
        const char* name;
        std::exception_ptr failure;
        std::optional<std::string> logged;
    };
    const TransportError lost(TransportError::Kind::connectionLost, "http://127.0.0.1:1/api/v1/secret-path");
    const std::vector<Case> cases{
        {"a transport failure, without its URL", std::make_exception_ptr(lost), "task: 失敗: " + userMessage(lost)},
        {"another failure", std::make_exception_ptr(std::runtime_error("disk full")), "task: 失敗: disk full"},
        {"a transfer cancelled on request", std::make_exception_ptr(TransportError(TransportError::Kind::cancelled, "x")),
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The journal keeps growing from case to case, so the comparison starts at this count.
        auto before = journal.entries().size();
        {
            Platform::Async::EventLoop loop(clock);
            loop.setFailureSink(DriveApplication::taskFailureLog());
            // The task has its own copy of the failure and throws it after a suspension; the
            // handle is asked for isDone alone, so no awaiting code receives the exception.
            auto task = Platform::Async::spawn(loop, [failure = c.failure]() -> Platform::Async::Task<> {
                co_await Platform::Async::sleepFor(1s);
                std::rethrow_exception(failure);
            });
            ASSERT_TRUE(loop.runUntil([&] { return task.isDone(); }, 1min));
        }
        auto entries = journal.entries();
        std::vector<std::string> lines;
        for (auto i = before; i < entries.size(); ++i) lines.push_back(entries[i].message);
        // A case without a text expects no entry at all, not an empty one.
        EXPECT_EQ(lines, c.logged ? std::vector<std::string>{*c.logged} : std::vector<std::string>{});
    }
}

}  // namespace
