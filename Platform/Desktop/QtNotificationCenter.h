#pragma once
// Banners through org.freedesktop.Notifications on the session bus. Every call is asynchronous, so
// a slow or missing notification server never holds up the main loop. Each banner carries the
// "default" action (a click on it) and, unless it sounds, the suppress-sound hint; the server's
// ActionInvoked signal comes back as a response with the banner's identifier and category, found
// through the id the server gave the banner. When the server announces body markup, bodies are
// escaped so that a file name never reads as markup.
#include "Platform/Desktop/NotificationCenter.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <deque>
#include <map>
#include <memory>

class QDBusServiceWatcher;

namespace Platform {

class QtNotificationCenter final : public QObject, public NotificationCenter {
    Q_OBJECT
public:
    // `applicationName` is the name the server shows; `desktopEntry` the launcher's desktop file id.
    QtNotificationCenter(std::string applicationName, std::string desktopEntry,
                         QDBusConnection bus = QDBusConnection::sessionBus());
    ~QtNotificationCenter() override;

    void requestAuthorization(std::function<void(bool granted)> completion) override;
    void getNotificationSettings(std::function<void(NotificationSettings)> completion) override;
    void add(const NotificationRequest& request,
             std::function<void(std::optional<std::string> error)> completion = {}) override;
    void setResponseHandler(std::function<void(const NotificationResponse&)> handler) override;

private Q_SLOTS:
    void onActionInvoked(uint id, const QString& actionKey);
    void onNotificationClosed(uint id, uint reason);

private:
    struct Queued {
        NotificationRequest request;
        std::function<void(std::optional<std::string>)> completion;
    };
    struct Shown {
        std::string identifier;
        std::optional<std::string> category;
    };
    enum class Capabilities { unknown, asking, known };

    void askCapabilities();
    void send(Queued item);
    void serverChanged(bool serverLeft);

    std::string applicationName_;
    std::string desktopEntry_;
    QDBusConnection bus_;
    std::unique_ptr<QDBusServiceWatcher> watcher_;
    Capabilities capabilities_ = Capabilities::unknown;
    bool bodyMarkup_ = false;
    unsigned generation_ = 0;  // ends answers of a server that has gone since they were asked
    std::deque<Queued> waiting_;
    std::map<uint, Shown> shown_;
    std::function<void(const NotificationResponse&)> handler_;
};

}  // namespace Platform
