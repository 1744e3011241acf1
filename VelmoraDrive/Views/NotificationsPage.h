#pragma once
// The page of the "通知" section: every stored notice of the account, newest first, and the button
// that deletes them all. The list is the controller's notifications field, reloaded from the
// database each time the page is made and after clearing; database errors show an empty list.
#include "VelmoraDrive/Views/ViewEnvironment.h"

#include <QWidget>
#include <vector>

class QLabel;
class QListWidget;
class QPushButton;

namespace Views {

class NotificationsPage final : public QWidget {
public:
    explicit NotificationsPage(const ViewEnvironment& environment, QWidget* parent = nullptr);
    ~NotificationsPage() override;

    void refresh();
    // Starts the reload of every row from the database into the controller.
    void reload();
    // "すべて消去": deletes every row, posted or not, then reloads. Failures are ignored.
    void clearAll();

    // "title（2025/3/4 9:05）"
    static QString titleLine(const DriveController::Notification& notification);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Gives every row the height its wrapped lines take at the list's width of the moment.
    void fitRows();

    const ViewEnvironment& environment_;
    QPushButton* clear_;
    QLabel* empty_;
    QListWidget* list_;
    std::vector<DriveController::Notification> shown_;
    bool filled_ = false;
    Platform::Async::TaskHandle work_;
};

}  // namespace Views
