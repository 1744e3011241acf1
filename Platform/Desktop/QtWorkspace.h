#pragma once
// The workspace on Linux: xdg-open started by posix_spawn with an argument vector (its exit seen
// through a pidfd on the main loop, so the child is reaped without blocking), reveals through
// org.freedesktop.FileManager1.ShowItems on the session bus, the Trash through QFile::moveToTrash.
#include "Platform/Desktop/Workspace.h"

#include <QDBusConnection>
#include <QObject>
#include <sys/types.h>

namespace Platform {

class QtWorkspace final : public QObject, public Workspace {
    Q_OBJECT
public:
    explicit QtWorkspace(QDBusConnection bus = QDBusConnection::sessionBus(), std::string opener = "xdg-open");
    ~QtWorkspace() override;

    bool openURL(const std::string& url, std::function<void(bool)> completion = {}) override;
    bool openFile(const std::filesystem::path& path, std::function<void(bool)> completion = {}) override;
    void activateFileViewerSelecting(const std::vector<std::filesystem::path>& paths,
                                     std::function<void(RevealOutcome)> completion = {}) override;
    void recycle(const std::vector<std::filesystem::path>& paths,
                 std::function<void(RecycleResult)> completion) override;
    // GNOME's or KDE's settings program on its notifications page, whichever is installed.
    bool openNotificationSettings() override;

    // Whether the workspace would open this address (https, or http on a loopback host).
    static bool isOpenableURL(const std::string& url);

private:
    bool startOpener(const std::string& argument, std::function<void(bool)> completion);
    void watchChild(pid_t pid, std::function<void(bool)> completion);

    QDBusConnection bus_;
    std::string opener_;
    std::vector<pid_t> children_;
};

}  // namespace Platform
