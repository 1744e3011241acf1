#pragma once
// AuthStepSheet: the window-modal sheet in which a sign-in the service did not complete in one step
// is finished: a two-factor or recovery code, a device application with an optional message to the
// owner, or the rejection of an earlier application. Its content follows the controller's sign-in
// step. Escape, the close button and the sheet's own cancel buttons end the step
// (DriveController::cancelSSO); the page closes it without a cancel when the step ends otherwise.
//
// Object names for tests and snapshots: code, switchCodeKind, message, counter, error, ok, cancel,
// close, reapply.
#include <QDialog>

#include <memory>
#include <string>

class BoxedTextEditor;
class DriveController;
class QLabel;
class QLineEdit;
class QPushButton;

class AuthStepSheet : public QDialog {
    Q_OBJECT
public:
    AuthStepSheet(std::shared_ptr<DriveController> controller, QWidget* parent = nullptr);

    // Re-reads the step, the busy flag and the error text.
    void refresh();
    // Closes the sheet without ending the step (the step has already ended).
    void dismissQuietly();
    // Escape and the window's close button: the step ends.
    void reject() override;

    // The two filters, on whole texts: digits (any script, kept as typed) cut to 6, or any
    // characters cut to 21 for a recovery code; a message cut to 100. Characters are grapheme
    // clusters.
    static std::string filteredCode(const std::string& text, bool useRecovery);
    static std::string limitedMessage(const std::string& text);
    static constexpr std::size_t codeLength = 6;
    static constexpr std::size_t recoveryCodeLength = 21;
    static constexpr std::size_t messageLimit = 100;

private:
    QWidget* makeTwoFactorPage();
    QWidget* makeApplicationPage();
    QWidget* makeRejectedPage();
    void submitCode();
    void cancelStep();

    std::shared_ptr<DriveController> controller_;
    bool useRecovery_ = false;
    bool quiet_ = false;

    QWidget* twoFactorPage_ = nullptr;
    QWidget* applicationPage_ = nullptr;
    QWidget* rejectedPage_ = nullptr;
    QWidget* emptyPage_ = nullptr;
    // Two-factor
    QLabel* codePrompt_ = nullptr;
    QLineEdit* code_ = nullptr;
    QPushButton* switchCodeKind_ = nullptr;
    QLabel* codeError_ = nullptr;
    QPushButton* codeOK_ = nullptr;
    // Application
    QLabel* explanation_ = nullptr;
    BoxedTextEditor* message_ = nullptr;
    QLabel* counter_ = nullptr;
    QLabel* applicationError_ = nullptr;
    QPushButton* applicationOK_ = nullptr;
    // Rejection
    QLabel* rejection_ = nullptr;
};
