#pragma once
// A unit of work handed to the main thread or to a worker: a move-only callable, so jobs can own
// what they carry (a coroutine's shared state, a blocking function with move-only captures).
#include <concepts>
#include <memory>
#include <type_traits>
#include <utility>

namespace Platform::Async {

class Job {
public:
    Job() = default;
    template <typename F>
        requires(!std::same_as<std::decay_t<F>, Job>) && std::invocable<std::decay_t<F>&>
    Job(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}  // NOLINT: implicit by design

    void operator()() { impl_->call(); }
    explicit operator bool() const noexcept { return impl_ != nullptr; }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void call() = 0;
    };
    template <typename F>
    struct Impl final : Base {
        explicit Impl(F&& f) : f(std::move(f)) {}
        explicit Impl(const F& f) : f(f) {}
        void call() override { f(); }
        F f;
    };
    std::unique_ptr<Base> impl_;
};

}  // namespace Platform::Async
