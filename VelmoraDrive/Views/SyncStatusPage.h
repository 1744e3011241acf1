#pragma once
// The page of the "同期状況" section: what this computer is sending to the service, with the counts,
// the resend and clear-failures actions and, while a device restriction is recorded, its banner.
// While the page exists it asks the controller to rebuild the list every 3 seconds; the loop ends
// with the page.
#include "VelmoraDrive/Views/ViewEnvironment.h"

#include <QPointer>
#include <QWidget>

class QLabel;
class QListView;
class QMessageBox;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace Views {

class DeviceRestrictionBanner;
class SyncItemModel;

class SyncStatusPage final : public QWidget {
public:
    explicit SyncStatusPage(const ViewEnvironment& environment, QWidget* parent = nullptr);
    ~SyncStatusPage() override;

    void refresh();
    SyncItemModel* model() const { return model_; }
    QListView* list() const { return list_; }
    // The clear-failures confirmation while it is open.
    QMessageBox* clearConfirmation() const { return confirmation_.data(); }

    static constexpr double refreshInterval = 3;
    static constexpr double retryNoticeSeconds = 10;

private:
    void confirmClearFailures();

    const ViewEnvironment& environment_;
    QLabel* title_;
    QLabel* summary_;
    QPushButton* retry_;
    QLabel* notice_;
    QWidget* bannerSlot_;
    QVBoxLayout* bannerLayout_;
    DeviceRestrictionBanner* banner_ = nullptr;
    QStackedWidget* area_;
    QLabel* signedOut_;
    QLabel* empty_;
    QListView* list_;
    SyncItemModel* model_;
    QWidget* failureBar_;
    QPointer<QMessageBox> confirmation_;
    Platform::Async::TaskHandle loop_;
};

}  // namespace Views
