#pragma once
// LoginPage: the page of the "ログイン" section. Signed out it shows the login form; signed in,
// the device restriction banner while a restriction is recorded, then the login form of a
// re-sign-in or the account panel; below them the controller's information and error texts. It
// presents the sign-in step sheet while a step needs one and the device notice as a message box.
// It follows the controller: every burst of changes redraws it on the next turn of the loop.
//
// The account panel and the restriction banner are views of their own; until they are given
// (setAccountPanelFactory, setRestrictionBannerFactory) the page shows small stand-ins.
#include "Shared/DriveDeviceStatus.h"
#include "Shared/DriveSharedStateCredentials.h"

#include <QPointer>
#include <QScrollArea>

#include <functional>
#include <memory>
#include <optional>

class AuthStepSheet;
class DriveController;
class LoginForm;
class QLabel;
class QMessageBox;
class QVBoxLayout;

namespace Platform {
class QtChangeCoalescer;
}

class LoginPage : public QScrollArea {
    Q_OBJECT
public:
    using AccountPanelFactory = std::function<QWidget*(std::shared_ptr<DriveController>, const DriveSharedState::Session&)>;
    using BannerFactory = std::function<QWidget*(std::shared_ptr<DriveController>, DriveDeviceStatus)>;

    explicit LoginPage(std::shared_ptr<DriveController> controller, QWidget* parent = nullptr);

    void setAccountPanelFactory(AccountPanelFactory factory);
    void setRestrictionBannerFactory(BannerFactory factory);

    // Redraws from the controller's fields now (the page also does it after each change).
    void refresh();

    LoginForm* form() const { return form_; }
    AuthStepSheet* sheet() const { return sheet_; }
    QMessageBox* deviceNoticeBox() const { return noticeBox_; }

private:
    enum class Content { none, signInForm, reloginForm, accountPanel };
    void showSheetIfNeeded();
    void showNoticeIfNeeded();

    std::shared_ptr<DriveController> controller_;
    Platform::QtChangeCoalescer* coalescer_ = nullptr;
    AccountPanelFactory accountPanelFactory_;
    BannerFactory bannerFactory_;

    QVBoxLayout* stack_ = nullptr;
    QVBoxLayout* mainSlot_ = nullptr;
    QWidget* banner_ = nullptr;
    std::optional<DriveDeviceStatus> bannerStatus_;
    QWidget* main_ = nullptr;
    Content content_ = Content::none;
    LoginForm* form_ = nullptr;
    QWidget* info_ = nullptr;
    QWidget* error_ = nullptr;
    QPointer<AuthStepSheet> sheet_;
    QPointer<QMessageBox> noticeBox_;
    std::string noticeId_;
};
