#pragma once
// The account panel the login page shows while a session is held: the signed-in domain and login
// id, whether the drive is shown in the file manager, the buttons to open or register it, to sign
// out (behind a confirmation that counts what is not sent yet) and to fetch the service's changes
// now. It writes only logoutPrompt, cleared when the confirmation goes.
#include "Shared/DriveSharedStateCredentials.h"
#include "VelmoraDrive/Views/ViewEnvironment.h"

#include <QPointer>
#include <QWidget>

class QLabel;
class QMessageBox;
class QPushButton;

namespace Views {

class UserStateView final : public QWidget {
public:
    UserStateView(const ViewEnvironment& environment, DriveSharedState::Session session, QWidget* parent = nullptr);
    ~UserStateView() override;

    void refresh();
    // The sign-out confirmation while it is open.
    QMessageBox* logoutConfirmation() const { return confirmation_.data(); }

    // "未送信の変更が 3 件あります。…", empty for 0.
    static QString logoutMessage(std::int64_t pending);

private:
    void showConfirmation(std::int64_t pending);

    const ViewEnvironment& environment_;
    DriveSharedState::Session session_;
    QLabel* finderState_;
    QPushButton* showInFinder_;
    QPushButton* logout_;
    QPointer<QMessageBox> confirmation_;
};

}  // namespace Views
