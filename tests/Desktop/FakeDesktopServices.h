#pragma once
// Our own notification server and file manager for the tests, each on a bus connection of its own
// so that the program's calls really cross the (private) session bus.
#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <vector>

namespace VelmoraTest {

class FakeNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Notification {
        uint id = 0;
        QString appName;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
    };

    explicit FakeNotificationServer(QStringList capabilities);
    ~FakeNotificationServer() override;
    // Takes the name on the bus; false when it cannot.
    bool start();

    // What the server sends when the user clicks (or closes) a banner.
    void invokeAction(uint id, const QString& actionKey);
    void closeNotification(uint id, uint reason);

    std::vector<Notification> received;
    int capabilityQueries = 0;

public Q_SLOTS:
    uint Notify(const QString& appName, uint replacesId, const QString& appIcon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int expireTimeout);
    QStringList GetCapabilities();
    void CloseNotification(uint id);
    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion);

private:
    void emitSignal(const QString& name, const QList<QVariant>& arguments);

    QStringList capabilities_;
    QString connectionName_;
    QDBusConnection connection_;
    uint nextId_ = 7;
};

class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    FakeFileManager();
    ~FakeFileManager() override;
    bool start();

    std::vector<QStringList> shownItems;

public Q_SLOTS:
    void ShowItems(const QStringList& uris, const QString& startupId);
    void ShowFolders(const QStringList& uris, const QString& startupId);
    void ShowItemProperties(const QStringList& uris, const QString& startupId);

private:
    QString connectionName_;
    QDBusConnection connection_;
};

}  // namespace VelmoraTest
