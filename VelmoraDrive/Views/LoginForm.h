#pragma once
// LoginForm: signing in by company domain, login id and password, or by single sign-on in the
// browser; with `relogin` (the current session) the same form re-signs-in the signed-in account so
// this machine can apply for approval. It checks the values as they are typed, enables its buttons
// only when a request can be sent, writes the login type and the two login preferences to the
// shared settings at once, and starts the controller's sign-in operations.
//
// Its widgets carry object names (company, loginId, password, basic, sso, keepLoginInfo,
// autoLogin, login, openBrowser, cancelSSO, cancelRelogin, …) that the tests and snapshots find.
#include "Shared/DriveSharedStateCredentials.h"
#include "Shared/DriveSettings.h"

#include <QGroupBox>

#include <memory>
#include <optional>

class DriveController;
class QButtonGroup;
class QCheckBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;

class LoginForm : public QGroupBox {
    Q_OBJECT
public:
    LoginForm(std::shared_ptr<DriveController> controller, std::optional<DriveSharedState::Session> relogin,
              QWidget* parent = nullptr);

    // Re-reads the controller's fields and the typed values: captions, rows and enabling.
    void refresh();
    // The "ログイン" button and Return in the password field.
    void submit();
    bool isRelogin() const { return relogin_.has_value(); }

private:
    void setLoginType(DriveSettings::LoginType type);
    bool canSubmit() const;

    std::shared_ptr<DriveController> controller_;
    std::optional<DriveSharedState::Session> relogin_;
    DriveSettings::LoginType loginType_;

    QFormLayout* rows_ = nullptr;
    QButtonGroup* typeGroup_ = nullptr;
    QRadioButton* basic_ = nullptr;
    QRadioButton* sso_ = nullptr;
    QLineEdit* company_ = nullptr;
    QLabel* companyCaption_ = nullptr;
    QLineEdit* loginId_ = nullptr;
    QLabel* loginIdCaption_ = nullptr;
    QLineEdit* password_ = nullptr;
    QLabel* passwordCaption_ = nullptr;
    QWidget* loginIdRow_ = nullptr;
    QWidget* passwordRow_ = nullptr;
    QCheckBox* keepLoginInfo_ = nullptr;
    QCheckBox* autoLogin_ = nullptr;
    QWidget* offline_ = nullptr;
    QPushButton* cancelSSO_ = nullptr;
    QProgressBar* ssoProgress_ = nullptr;
    QLabel* ssoWaiting_ = nullptr;
    QPushButton* openBrowser_ = nullptr;
    QPushButton* login_ = nullptr;
    QPushButton* cancelRelogin_ = nullptr;
    QProgressBar* busy_ = nullptr;
};
