#pragma once
// Completion handlers that run at most once. The framework promises its callers exactly one call of
// every completion; wrapping what comes back from the other side keeps that promise even when the
// other side answers twice or from two threads at once.
#include <atomic>
#include <functional>
#include <memory>
#include <utility>

namespace Platform::FileProvider {

// The function, called on the first call only; `onRepeat` (optional) runs for every later call.
// once<Argument types…>(callable).
template <typename... Args, typename Body>
std::function<void(Args...)> once(Body&& body, std::function<void()> onRepeat = nullptr) {
    struct State {
        std::atomic<bool> called{false};
        std::function<void(Args...)> body;
        std::function<void()> onRepeat;
    };
    auto state = std::make_shared<State>();
    state->body = std::function<void(Args...)>(std::forward<Body>(body));
    state->onRepeat = std::move(onRepeat);
    return [state](Args... args) {
        if (state->called.exchange(true)) {
            if (state->onRepeat) state->onRepeat();
            return;
        }
        auto body = std::move(state->body);
        state->body = nullptr;
        if (body) body(std::forward<Args>(args)...);
    };
}

}  // namespace Platform::FileProvider
