/*
 * Plays the desktop's notification server and file manager for the tests. After start() has put
 * the object and its well-known name on the session bus, D-Bus calls land in the slots, which
 * record their arguments for a test to read. Clicks and closings go the other way, as signals that
 * a test sends by hand. Incoming calls are delivered by the Qt loop, so a test must let it run
 * before it looks at the records.
 */
#include "tests/Desktop/FakeDesktopServices.h"

#include <QDBusMessage>

namespace VelmoraTest {

namespace {
// The running number keeps names apart, as in velmora-fake-notifications-1 and
// velmora-fake-filemanager-2. connectToBus returns the existing connection for a name it already
// knows, so a repeated name would make two fakes share one.
QString uniqueConnectionName(const char* kind) {
    static int counter = 0;
    return QStringLiteral("velmora-fake-%1-%2").arg(QLatin1String(kind)).arg(++counter);
}
}  // namespace

FakeNotificationServer::FakeNotificationServer(QStringList capabilities)
    : capabilities_(std::move(capabilities)),
      connectionName_(uniqueConnectionName("notifications")),
      connection_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName_)) {}

// Undoes start() while the connection is still up, which frees the bus name for the next test's
// server.
FakeNotificationServer::~FakeNotificationServer() {
    connection_.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    connection_.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    QDBusConnection::disconnectFromBus(connectionName_);
}

// The name is taken last, so a client that sees it owned finds the object already in place.
bool FakeNotificationServer::start() {
    return connection_.isConnected() &&
           connection_.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                                      QDBusConnection::ExportAllSlots) &&
           connection_.registerService(QStringLiteral("org.freedesktop.Notifications"));
}

uint FakeNotificationServer::Notify(const QString& appName, uint, const QString&, const QString& summary,
                                    const QString& body, const QStringList& actions, const QVariantMap& hints,
                                    int) {
    // The replaced id is ignored: a replacing call also gets a new id and a record of its own. The
    // first two calls return 7 and 8.
    uint id = nextId_++;
    received.push_back({id, appName, summary, body, actions, hints});
    return id;
}

QStringList FakeNotificationServer::GetCapabilities() {
    ++capabilityQueries;
    return capabilities_;
}

void FakeNotificationServer::CloseNotification(uint id) { closeNotification(id, 3); }

// QtDBus sends the non-const reference parameters as further output values, after the returned
// name.
QString FakeNotificationServer::GetServerInformation(QString& vendor, QString& version, QString& specVersion) {
    vendor = QStringLiteral("Velmora tests");
    version = QStringLiteral("1");
    specVersion = QStringLiteral("1.2");
    return QStringLiteral("fake-notifications");
}

void FakeNotificationServer::invokeAction(uint id, const QString& actionKey) {
    // The id is not checked against those handed out, so a test can also send a click for an
    // unknown banner. fromValue keeps it unsigned on the bus.
    emitSignal(QStringLiteral("ActionInvoked"), {QVariant::fromValue(id), actionKey});
}

void FakeNotificationServer::closeNotification(uint id, uint reason) {
    emitSignal(QStringLiteral("NotificationClosed"), {QVariant::fromValue(id), QVariant::fromValue(reason)});
}

void FakeNotificationServer::emitSignal(const QString& name, const QList<QVariant>& arguments) {
    auto message = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                              QStringLiteral("org.freedesktop.Notifications"), name);
    message.setArguments(arguments);
    connection_.send(message);
}

FakeFileManager::FakeFileManager()
    : connectionName_(uniqueConnectionName("filemanager")),
      connection_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName_)) {}

FakeFileManager::~FakeFileManager() {
    connection_.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
    connection_.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
    QDBusConnection::disconnectFromBus(connectionName_);
}

bool FakeFileManager::start() {
    return connection_.isConnected() &&
           connection_.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), this,
                                      QDBusConnection::ExportAllSlots) &&
           connection_.registerService(QStringLiteral("org.freedesktop.FileManager1"));
}

void FakeFileManager::ShowItems(const QStringList& uris, const QString&) { shownItems.push_back(uris); }
// Accepted but not recorded, so a caller that uses these instead of ShowItems leaves shownItems
// empty.
void FakeFileManager::ShowFolders(const QStringList&, const QString&) {}
void FakeFileManager::ShowItemProperties(const QStringList&, const QString&) {}

}  // namespace VelmoraTest
