#pragma once
// The notice that syncing is paused because the service restricts this device: what to do for the
// device's status and, where the user can act, the button that starts the sign-in again to apply.
// Shown by the sync status page and the login page while a restriction is recorded.
#include "Shared/DriveDeviceStatus.h"
#include "VelmoraDrive/Views/ViewEnvironment.h"

#include <QGroupBox>

class QLabel;
class QPushButton;

namespace Views {

class DeviceRestrictionBanner final : public QGroupBox {
public:
    DeviceRestrictionBanner(const ViewEnvironment& environment, DriveDeviceStatus status, QWidget* parent = nullptr);

    void setStatus(DriveDeviceStatus status);
    DriveDeviceStatus status() const { return status_; }
    // Re-reads isReloginForDevice.
    void refresh();

    static QString explanation(DriveDeviceStatus status);

private:
    const ViewEnvironment& environment_;
    DriveDeviceStatus status_;
    QLabel* text_;
    QPushButton* reapply_;
};

}  // namespace Views
