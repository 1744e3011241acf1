#pragma once
// A loop on the test's manual clock whose failure sink records what it gets.
//
// The same tests are the contract of every main-thread executor: built with VELMORA_ASYNC_ON_QT
// (by the desktop suite) they run on QtMainExecutor, under suite names of their own.
#include "Platform/Async/Async.h"
#include "tests/support/TestEnvironment.h"
#ifdef VELMORA_ASYNC_ON_QT
#include "Platform/Desktop/QtMainExecutor.h"
#define LoopTest QtLoopTest
#define SystemClockLoopTest QtSystemClockLoopTest
#define RuntimeWithServiceTest QtRuntimeWithServiceTest
#endif

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace AsyncTest {

using namespace std::chrono_literals;
using namespace Platform::Async;
using Platform::Duration;
using Platform::TimePoint;

struct TestError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Counts the frames that hold one, so a test sees when a task's locals have gone.
struct Alive {
    explicit Alive(int* count) : count(count) { ++*count; }
    Alive(const Alive&) = delete;
    Alive& operator=(const Alive&) = delete;
    ~Alive() { --*count; }
    int* count;
};

#ifdef VELMORA_ASYNC_ON_QT
using TestLoop = QtMainExecutor;
#else
using TestLoop = EventLoop;
#endif

inline TimePoint now(MainExecutor& executor) { return executor.clock().now(); }

template <typename Base = VelmoraTest::IsolatedTest>
class LoopFixture : public Base {
protected:
    void SetUp() override {
        Base::SetUp();
        start = this->clock->now();
        loop = std::make_unique<TestLoop>(this->clock);
        loop->setFailureSink([this](std::exception_ptr failure) { failures.push_back(describeFailure(failure)); });
    }
    void TearDown() override {
        loop.reset();
        Base::TearDown();
    }

    bool runUntil(const std::function<bool()>& predicate, Duration limit = 1h) { return loop->runUntil(predicate, limit); }
    Duration elapsed() const { return this->clock->now() - start; }
    Duration since(TimePoint t) const { return t - start; }

    TimePoint start;
    std::unique_ptr<TestLoop> loop;
    std::vector<std::string> failures;
};

using LoopTest = LoopFixture<>;

}  // namespace AsyncTest
