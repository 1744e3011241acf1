/*
 * Sends banners as asynchronous D-Bus calls and brings clicks on them back to one handler. A
 * request waits in a queue until the server has said whether it reads body markup, then goes out
 * as a Notify call; the id in the reply is the key under which a later signal finds the banner. A
 * generation number goes up whenever the owner of the service leaves. Each call remembers the
 * number it was made under, so a late answer of the old server does not change what is kept for
 * the new one.
 */
#include "Platform/Desktop/QtNotificationCenter.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QStringList>
#include <QVariantMap>

namespace Platform {

namespace {
const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");

// Runs f on a later turn of the context's event loop, not inside the caller; if the context is
// destroyed first, f is dropped.
template <typename F>
void later(QObject* context, F&& f) {
    QMetaObject::invokeMethod(context, std::forward<F>(f), Qt::QueuedConnection);
}
}  // namespace

QtNotificationCenter::QtNotificationCenter(std::string applicationName, std::string desktopEntry, QDBusConnection bus)
    : applicationName_(std::move(applicationName)), desktopEntry_(std::move(desktopEntry)), bus_(std::move(bus)) {
    bus_.connect(service, path, interface, QStringLiteral("ActionInvoked"), this,
                 SLOT(onActionInvoked(uint, QString)));
    bus_.connect(service, path, interface, QStringLiteral("NotificationClosed"), this,
                 SLOT(onNotificationClosed(uint, uint)));
    // A new server knows neither our banners nor, perhaps, markup.
    watcher_ = std::make_unique<QDBusServiceWatcher>(service, bus_, QDBusServiceWatcher::WatchForOwnerChange);
    // An empty old owner means that the service has just appeared. Otherwise a server has left,
    // even if another took over the name in the same step.
    connect(watcher_.get(), &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString& oldOwner, const QString&) { serverChanged(!oldOwner.isEmpty()); });
}

QtNotificationCenter::~QtNotificationCenter() {
    bus_.disconnect(service, path, interface, QStringLiteral("ActionInvoked"), this,
                    SLOT(onActionInvoked(uint, QString)));
    bus_.disconnect(service, path, interface, QStringLiteral("NotificationClosed"), this,
                    SLOT(onNotificationClosed(uint, uint)));
}

// The answer is a fixed true, but it comes on a later turn of the loop, so the completion does not
// run inside this call.
void QtNotificationCenter::requestAuthorization(std::function<void(bool granted)> completion) {
    if (completion) later(this, [completion = std::move(completion)] { completion(true); });
}

void QtNotificationCenter::getNotificationSettings(std::function<void(NotificationSettings)> completion) {
    if (completion) later(this, [completion = std::move(completion)] { completion(NotificationSettings{}); });
}

void QtNotificationCenter::setResponseHandler(std::function<void(const NotificationResponse&)> handler) {
    handler_ = std::move(handler);
}

void QtNotificationCenter::add(const NotificationRequest& request,
                               std::function<void(std::optional<std::string> error)> completion) {
    Queued item{request, std::move(completion)};
    if (capabilities_ == Capabilities::known) {
        send(std::move(item));
        return;
    }
    waiting_.push_back(std::move(item));
    // Only the first request in the unknown state asks. Those that come while the question is out
    // join the queue, and all are sent in the order they were added.
    if (capabilities_ == Capabilities::unknown) askCapabilities();
}

void QtNotificationCenter::askCapabilities() {
    capabilities_ = Capabilities::asking;
    unsigned generation = generation_;
    auto call = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("GetCapabilities"));
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, generation] {
        watcher->deleteLater();
        if (generation != generation_) return;  // asked of a server that has gone; asked again since
        QDBusPendingReply<QStringList> reply = *watcher;
        // Without an answer, plain text: escaping for a server that shows text as it is would
        // show the escapes.
        bodyMarkup_ = !reply.isError() && reply.value().contains(QStringLiteral("body-markup"));
        capabilities_ = Capabilities::known;
        // Moved to a local first, so the loop below does not walk the member, which is free to
        // take new requests.
        auto waiting = std::move(waiting_);
        waiting_.clear();
        for (auto& item : waiting) send(std::move(item));
    });
}

void QtNotificationCenter::send(Queued item) {
    const auto& request = item.request;
    QString body = QString::fromStdString(request.body);
    // With markup on, "a & b" is sent as "a &amp; b", which the server shows as "a & b" again.
    if (bodyMarkup_) body = body.toHtmlEscaped();
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QString::fromStdString(desktopEntry_));
    // QtDBus picks the wire type from the C++ type, so the value is made a uchar to travel as a
    // byte; a plain int would go out as a 32-bit integer.
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(1));
    if (request.sound) hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
    else hints.insert(QStringLiteral("suppress-sound"), true);

    auto call = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Notify"));
    // The order and the types follow the signature of Notify, hence the spelled-out uint and int.
    // The action list holds pairs, a key and then its label; the key is what onActionInvoked
    // compares.
    call << QString::fromStdString(applicationName_) << uint(0) << QString()
         << QString::fromStdString(request.title) << body
         << QStringList{QString::fromLatin1(defaultNotificationAction), QStringLiteral("開く")} << hints
         << int(-1);
    unsigned generation = generation_;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, watcher, generation, shown = Shown{request.identifier, request.categoryIdentifier},
             completion = std::move(item.completion)] {
                watcher->deleteLater();
                QDBusPendingReply<uint> reply = *watcher;
                if (reply.isError()) {
                    // Perhaps no server, or another one by now: ask the next one what it reads.
                    if (generation == generation_ && capabilities_ == Capabilities::known) {
                        // The next add() then asks before it sends. A question already under way
                        // is left alone, as its own answer settles the state.
                        capabilities_ = Capabilities::unknown;
                    }
                    if (completion) completion(reply.error().message().toStdString());
                    return;
                }
                // After a server change the completion below still reports success, but the id is
                // not kept: the new server hands out its own ids, and an equal one would be taken
                // for this banner.
                if (generation == generation_) {
                    // A server that never reports closed banners must not make the map grow without end.
                    if (shown_.size() >= 256) shown_.erase(shown_.begin());
                    // The map is ordered by id, so the entry dropped at 256 is the one with the
                    // smallest id; a click on that banner finds nothing any more.
                    shown_[reply.value()] = shown;
                }
                if (completion) completion(std::nullopt);
            });
}

void QtNotificationCenter::onActionInvoked(uint id, const QString& actionKey) {
    auto it = shown_.find(id);
    if (it == shown_.end()) return;  // another program's banner, or one from before a server change
    if (actionKey != QLatin1String(defaultNotificationAction)) return;
    // The response holds copies, so it stays valid even if the handler leads to a change of the
    // map.
    NotificationResponse response{it->second.identifier, it->second.category, defaultNotificationAction};
    if (handler_) handler_(response);
}

// Ids that are not in the map are expected here too; erasing one does nothing.
void QtNotificationCenter::onNotificationClosed(uint id, uint) { shown_.erase(id); }

void QtNotificationCenter::serverChanged(bool serverLeft) {
    if (serverLeft) {
        // Its banners are gone with it, and its answers no longer count.
        ++generation_;
        shown_.clear();
        // The answer still under way now fails its generation check and would leave the queue
        // waiting, so the question is put again at once under the new number.
        if (capabilities_ == Capabilities::asking) {
            askCapabilities();
            return;
        }
    }
    // Nothing is asked until the next add(), which then reaches the server of that moment.
    if (capabilities_ == Capabilities::known) capabilities_ = Capabilities::unknown;
}

}  // namespace Platform
