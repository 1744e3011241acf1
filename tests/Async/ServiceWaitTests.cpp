/*
 * Runs manual-clock sleeps beside a real request to the fixture's service on one loop. The request
 * blocks a worker through offload, while the sleeping task waits for timers. The clock must not
 * jump while that work is in flight, or the answer would be stamped later than 0 s.
 */
#include "tests/Async/AsyncFixture.h"
#include "tests/Client/ClientFixture.h"

namespace AsyncTest {
namespace {

class RuntimeWithServiceTest : public LoopFixture<ClientTest::ClientFixture> {
protected:
    void SetUp() override {
        LoopFixture::SetUp();
        addAccount(account());
        // The one node seeded here is the one the listing must return.
        service->seed({{"drive", {{{"type", "base"}, {"name", "Docs"}, {"id", "docs"}}}}});
        client = makeClient(service->issueTokens(7), device);
    }
    std::unique_ptr<DriveAPIClient> client;
};

TEST_F(RuntimeWithServiceTest, WaitsOf15And300SecondsPassInNoWallTimeWhileARealRequestCompletes) {
    std::vector<Duration> wokeAt;
    std::optional<Duration> answeredAt;
    std::size_t nodes = 0;
    auto waits = spawn(*loop, [&]() -> Task<> {
        for (Duration wait : {Duration(15s), Duration(300s)}) {
            bool slept = co_await sleepFor(wait);
            EXPECT_TRUE(slept);
            wokeAt.push_back(elapsed());
        }
    });
    auto request = spawn(*loop, [&]() -> Task<> {
        auto response = co_await offload([&] { return listTop(*client); });
        nodes = response.nodes.size();
        answeredAt = elapsed();
    });
    auto wallStart = std::chrono::steady_clock::now();

    EXPECT_TRUE(runUntil([&] { return waits.isDone() && request.isDone(); }, 10min));

    // The clock stood still while the request was in flight, then jumped from timer to timer.
    EXPECT_EQ(answeredAt, 0s);
    EXPECT_EQ(nodes, 1u);
    // The waits follow each other in one task, so the second ends at 15 + 300 = 315 s.
    EXPECT_EQ(wokeAt, (std::vector<Duration>{15s, 315s}));
    EXPECT_EQ(service->requests("nodes/index-with-limit").size(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - wallStart, 30s);
}

}  // namespace
}  // namespace AsyncTest
