#pragma once
// Posting a desktop notification (a banner): the freedesktop notification service on the session
// bus. Tests install a recording poster instead.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Platform::Notifications {

struct Request {
    // A later request with the same identifier replaces the banner this one showed.
    std::string identifier;
    std::string title;
    std::string body;
    bool sound = true;                    // the desktop's default notification sound
    std::optional<std::string> category;  // what a click on the banner should open
    bool operator==(const Request&) const = default;
};

// Called once: nothing on success, else a description of the failure.
using Completion = std::function<void(std::optional<std::string> errorDescription)>;

class Poster {
public:
    virtual ~Poster() = default;
    virtual void add(const Request& request, Completion completion) = 0;
};

// org.freedesktop.Notifications "Notify" on the user's session bus (a 5-second limit per call).
class DesktopPoster final : public Poster {
public:
    void add(const Request& request, Completion completion) override;

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::uint32_t>> shown_;  // identifier → the service's id
};

// Keeps every request; answers each with the failure set, if any.
class RecordingPoster final : public Poster {
public:
    void add(const Request& request, Completion completion) override;
    std::vector<Request> requests();
    void setFailure(std::optional<std::string> description);

private:
    std::mutex mutex_;
    std::vector<Request> requests_;
    std::optional<std::string> failure_;
};

// The poster every call goes to: the desktop's unless a test installed another.
std::shared_ptr<Poster> poster();
void setPoster(std::shared_ptr<Poster> poster);  // nullptr restores the desktop's

}  // namespace Platform::Notifications
