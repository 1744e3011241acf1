// The health-check loop while signed out, on the manual clock against the emulator.
#include "ControllerFixture.h"

namespace ControllerTest {
namespace {

// No test here signs in, so the loop runs without a session.
class HealthLoopTest : public ControllerFixture {
protected:
    std::size_t checks() { return service->requests("healthcheck").size(); }
};

// The wait follows the last result: failure at 0 s, next check at 15 s; success there, next at 75
// s; a 404 counts as failure, so 90 s, then 150 s.
TEST_F(HealthLoopTest, ChecksEverySixtySecondsWhileTheServiceAnswersAndFifteenOtherwise) {
    service->addFault("healthcheck", answering(503));
    makeController();
    controller->startHealthTask();
    struct Step {
        Duration at;
        bool online;
    };
    // 503, then answers, then 404, then answers.
    const Step steps[] = {{0s, false}, {15s, true}, {75s, false}, {90s, true}, {150s, true}};
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        if (i == 2) service->addFault("healthcheck", answering(404));
        // Both are awaited because the service counts a request before the controller has its
        // answer.
        ASSERT_TRUE(runUntil([&] { return checks() == i + 1 && controller->isOnline.get() == steps[i].online; }));
        EXPECT_EQ(elapsed(), steps[i].at);
    }
    for (const auto& request : service->requests("healthcheck")) {
        EXPECT_FALSE(request.header("Authorization")) << "the check carries the API key only";
    }

    // A closed port counts as unreachable.
    service->stop();
    ASSERT_TRUE(runUntil([&] { return !controller->isOnline.get(); }));
    // The check at 150 s succeeded, so the next is due 60 s later.
    EXPECT_EQ(elapsed(), 210s);
}

TEST_F(HealthLoopTest, ACancelDuringACheckStillSetsOnlineOnceAndEndsTheLoop) {
    service->addFault("healthcheck", heldAt("check", 500));
    makeController();
    // Making the controller is enough to start the first check. The wait runs on wall time because
    // the request is held on another thread.
    ASSERT_TRUE(waitUntil([&] { return service->heldRequests("check") == 1; }));
    EXPECT_TRUE(controller->isOnline.get());
    controller->stopHealthTask();
    service->release("check");
    ASSERT_TRUE(waitUntil([&] { return !controller->isOnline.get(); }));
    // Ten minutes exceed both intervals, so a loop still alive would have checked again.
    pass(10min);
    EXPECT_EQ(checks(), 1u);
}

}  // namespace
}  // namespace ControllerTest
