// QtMainExecutor beyond the runtime's contract (tests/Async runs that here too): jobs and timers
// under the Qt loop alone, and the coalescer that turns a burst of will-change calls into one
// refresh.
#include "Platform/Desktop/QtChangeCoalescer.h"
#include "tests/Async/AsyncFixture.h"

#include <QTest>
#include <QTimer>

#include <functional>
#include <string>
#include <vector>

namespace AsyncTest {
namespace {

using Platform::QtChangeCoalescer;

// The programs never call runUntil(): QApplication::exec() turns the loop, and posted jobs,
// offloaded work and timers on the system clock all run there.
TEST(QtMainExecutorTest, TheQtLoopAloneRunsJobsOffloadedWorkAndTimers) {
    QtMainExecutor executor(std::make_shared<Platform::SystemClock>());
    std::vector<std::string> trace;
    bool onMain = true;
    auto task = spawn(executor, [&]() -> Task<> {
        trace.push_back("started");
        std::string value = co_await offload([] { return std::string("from a worker"); });
        onMain = onMain && executor.isMainThread();
        trace.push_back(value);
        bool slept = co_await sleepFor(5ms);
        onMain = onMain && executor.isMainThread();
        trace.push_back(slept ? "slept" : "woken early");
    });
    // A toolkit event queued now still gets its turn while the task waits.
    bool toolkitEvent = false;
    QTimer::singleShot(0, [&] { toolkitEvent = true; });

    EXPECT_TRUE(QTest::qWaitFor([&] { return task.isDone(); }, 60000));
    EXPECT_EQ(trace, (std::vector<std::string>{"started", "from a worker", "slept"}));
    EXPECT_TRUE(onMain);
    EXPECT_TRUE(toolkitEvent);
}

// A model as the views see it: fields that announce each change before it happens.
struct Model {
    std::vector<std::function<void()>> willChange;
    int count = 0;
    std::string status = "idle";

    void set(int newCount, std::string newStatus) {
        for (auto& observer : willChange) observer();
        count = newCount;
        for (auto& observer : willChange) observer();
        status = std::move(newStatus);
    }
};

using ChangeCoalescerTest = LoopFixture<>;

TEST_F(ChangeCoalescerTest, ABurstOfFieldChangesGivesOneRefreshThatSeesTheFinalValues) {
    Model model;
    QtChangeCoalescer coalescer;
    model.willChange.push_back(coalescer.notifier());
    std::vector<std::string> refreshes;  // what each refresh read
    QObject::connect(&coalescer, &QtChangeCoalescer::changed,
                     [&] { refreshes.push_back(std::to_string(model.count) + " " + model.status); });

    loop->post([&] {
        model.set(1, "syncing");
        model.set(2, "syncing");
        model.set(3, "done");
    });
    EXPECT_TRUE(runUntil([&] { return !refreshes.empty(); }));
    // More turns of the loop bring no second refresh for the same burst.
    bool later = false;
    loop->post([&] { later = true; });
    EXPECT_TRUE(runUntil([&] { return later; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(refreshes, (std::vector<std::string>{"3 done"}));

    // The next burst is the next refresh, also when it comes from a timer of the runtime.
    spawn(*loop, [&]() -> Task<> {
        co_await sleepFor(15s);
        model.set(4, "idle");
    });
    EXPECT_TRUE(runUntil([&] { return refreshes.size() == 2; }));
    EXPECT_EQ(refreshes.back(), "4 idle");
    EXPECT_EQ(elapsed(), 15s);
}

TEST_F(ChangeCoalescerTest, AChangeMadeWhileTheViewsRefreshGivesOneMoreRefresh) {
    Model model;
    QtChangeCoalescer coalescer;
    model.willChange.push_back(coalescer.notifier());
    int refreshes = 0;
    QObject::connect(&coalescer, &QtChangeCoalescer::changed, [&] {
        // A view that writes back a field as it refreshes (a selection it corrects, say).
        if (++refreshes == 1) model.set(model.count + 1, "corrected");
    });
    loop->post([&] { model.set(1, "first"); });
    EXPECT_TRUE(runUntil([&] { return refreshes == 2; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(refreshes, 2);
    EXPECT_EQ(model.status, "corrected");
}

TEST(ChangeCoalescerLifetimeTest, ANotifierOutlivingItsCoalescerDoesNothing) {
    std::function<void()> notify;
    {
        QtChangeCoalescer coalescer;
        notify = coalescer.notifier();
        notify();  // queued, then dropped with the coalescer
    }
    notify();
    QCoreApplication::processEvents();
    SUCCEED();
}

}  // namespace
}  // namespace AsyncTest
