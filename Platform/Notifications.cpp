/*
 * Delivers notifications through one process-wide poster, created on first use and replaceable
 * under a lock. The desktop poster opens a new bus connection for each request, blocks until the
 * service answers, and remembers the returned id so that a later request can replace the banner.
 * The recording poster stores requests and answers with a preset result. Both call the completion
 * on the caller's thread before add returns, with their mutex released.
 */
#include "Platform/Notifications.h"

#include <cstring>
#include <systemd/sd-bus.h>

namespace Platform::Notifications {

namespace {

std::mutex installedMutex;
// The reference is used only while installedMutex is held.
std::shared_ptr<Poster>& installed() {
    static std::shared_ptr<Poster> p;
    return p;
}

struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};

// sd-bus reports failures as negative errno values, while strerror wants the positive number: -2
// is looked up as 2.
std::string errnoText(int r) { return std::strerror(r < 0 ? -r : r); }

}  // namespace

void DesktopPoster::add(const Request& request, Completion completion) {
    // 0 asks the service for a new banner. The lock covers just this search, so the blocking bus
    // call runs without it.
    std::uint32_t replaces = 0;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [identifier, id] : shown_) {
            if (identifier == request.identifier) replaces = id;
        }
    }
    sd_bus* raw = nullptr;
    int r = sd_bus_open_user(&raw);
    if (r < 0) {
        if (completion) completion("セッションバスに接続できません: " + errnoText(r));
        return;
    }
    std::unique_ptr<sd_bus, BusDeleter> bus(raw);
    // In microseconds, so 5 seconds.
    sd_bus_set_method_call_timeout(bus.get(), 5'000'000);

    sd_bus_message* message = nullptr;
    r = sd_bus_message_new_method_call(bus.get(), &message, "org.freedesktop.Notifications",
                                       "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify");
    std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> call(message, &sd_bus_message_unref);
    if (r >= 0) {
        // The final 0 is the element count of the "as" array: no actions are offered.
        r = sd_bus_message_append(call.get(), "susssas", "Velmora Drive", replaces, "", request.title.c_str(),
                                  request.body.c_str(), 0);
    }
    // Opens the hints dictionary. Each step runs only while r is not negative, so the first error
    // skips the rest and reaches the single check below.
    if (r >= 0) r = sd_bus_message_open_container(call.get(), 'a', "{sv}");
    if (r >= 0) {
        r = request.sound ? sd_bus_message_append(call.get(), "{sv}", "sound-name", "s", "message-new-instant")
                          : sd_bus_message_append(call.get(), "{sv}", "suppress-sound", "b", 1);
    }
    if (r >= 0 && request.category) {
        r = sd_bus_message_append(call.get(), "{sv}", "category", "s", request.category->c_str());
    }
    if (r >= 0) r = sd_bus_message_close_container(call.get());
    // -1 leaves the display time to the service.
    if (r >= 0) r = sd_bus_message_append(call.get(), "i", -1);
    if (r < 0) {
        if (completion) completion("通知を組み立てられません: " + errnoText(r));
        return;
    }

    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    r = sd_bus_call(bus.get(), call.get(), 0, &error, &reply);
    std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> answer(reply, &sd_bus_message_unref);
    if (r < 0) {
        // Copied before the error is freed, since error.message belongs to it.
        std::string text = error.message ? error.message : errnoText(r);
        sd_bus_error_free(&error);
        if (completion) completion(text);
        return;
    }
    std::uint32_t id = 0;
    // An unreadable reply still counts as success, but its id is not kept. Erasing first leaves
    // one entry per identifier, holding the latest id.
    if (sd_bus_message_read(answer.get(), "u", &id) >= 0 && !request.identifier.empty()) {
        std::lock_guard lock(mutex_);
        std::erase_if(shown_, [&](const auto& entry) { return entry.first == request.identifier; });
        shown_.emplace_back(request.identifier, id);
    }
    if (completion) completion(std::nullopt);
}

void RecordingPoster::add(const Request& request, Completion completion) {
    std::optional<std::string> failure;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        // Copied under the lock so that the completion runs unlocked and may call this poster
        // again.
        failure = failure_;
    }
    if (completion) completion(failure);
}

std::vector<Request> RecordingPoster::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

void RecordingPoster::setFailure(std::optional<std::string> description) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(description);
}

std::shared_ptr<Poster> poster() {
    std::lock_guard lock(installedMutex);
    // Also runs after setPoster(nullptr). The new poster starts with no remembered ids, so it does
    // not replace earlier banners.
    if (!installed()) installed() = std::make_shared<DesktopPoster>();
    return installed();
}

void setPoster(std::shared_ptr<Poster> poster) {
    std::lock_guard lock(installedMutex);
    installed() = std::move(poster);
}

}  // namespace Platform::Notifications
