#pragma once
// Fields the views read, and the signal that tells them to read again.
//
// Every assignment of a published field sends its owner's ChangeSignal, so every view that reads
// the owner redraws. The signal is sent after the new value is stored: an observer that reads the
// field from its callback sees the new value (the views re-read on their next turn anyway). Main
// thread only, like the owner.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

// A list of callbacks run, in the order they connected, each time the owner changes.
class ChangeSignal {
public:
    // Disconnects its callback when it goes (or on reset()).
    class Connection {
    public:
        Connection() = default;
        Connection(Connection&&) noexcept = default;
        Connection& operator=(Connection&&) noexcept = default;
        ~Connection() { reset(); }
        void reset() {
            if (auto slots = slots_.lock()) slots->erase(id_);
            slots_.reset();
        }

    private:
        friend class ChangeSignal;
        Connection(std::weak_ptr<std::map<std::uint64_t, std::function<void()>>> slots, std::uint64_t id)
            : slots_(std::move(slots)), id_(id) {}
        std::weak_ptr<std::map<std::uint64_t, std::function<void()>>> slots_;
        std::uint64_t id_ = 0;
    };

    ChangeSignal() = default;
    ChangeSignal(const ChangeSignal&) = delete;
    ChangeSignal& operator=(const ChangeSignal&) = delete;

    [[nodiscard]] Connection connect(std::function<void()> callback) {
        std::uint64_t id = next_++;
        slots_->emplace(id, std::move(callback));
        return Connection(slots_, id);
    }

    // A callback may connect or disconnect others while this runs: it works on a copy.
    void send() const {
        auto slots = *slots_;
        for (auto& [id, callback] : slots) callback();
    }

private:
    std::shared_ptr<std::map<std::uint64_t, std::function<void()>>> slots_ =
        std::make_shared<std::map<std::uint64_t, std::function<void()>>>();
    std::uint64_t next_ = 1;
};

// A field whose every assignment sends the owner's signal (also when the value stays the same).
template <typename T>
class Published {
public:
    Published(const ChangeSignal& signal, T initial) : signal_(&signal), value_(std::move(initial)) {}
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    const T& get() const { return value_; }
    operator const T&() const { return value_; }  // NOLINT: reads like the field itself
    const T* operator->() const { return &value_; }
    const T& operator*() const { return value_; }

    Published& operator=(T value) {
        value_ = std::move(value);
        signal_->send();
        return *this;
    }

private:
    const ChangeSignal* signal_;
    T value_;
};
