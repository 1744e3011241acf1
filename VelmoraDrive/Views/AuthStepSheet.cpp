/*
 * Shows the dialog for the sign-in steps that need the user: a second-factor code, a device
 * application or a rejected application. The constructor builds one page per step, and refresh()
 * picks the page from the controller's step, busy flag and error, then fits the height. Input
 * flows the other way: text handlers trim what is typed, and buttons hand it to the controller,
 * whose new state appears once refresh() runs again. Closing the sheet counts as cancelling unless
 * dismissQuietly() does it.
 */
#include "VelmoraDrive/Views/AuthStepSheet.h"

#include "Platform/Async/Async.h"
#include "Platform/Unicode.h"
#include "Shared/DriveDeviceDenial.h"
#include "VelmoraDrive/DriveController.h"
#include "VelmoraDrive/Views/BoxedTextEditor.h"
#include "VelmoraDrive/Views/Style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

using Style::TextStyle;
using Style::Tint;
namespace Types = DriveControllerTypes;

namespace {

// Starts hidden, so it takes no room until refresh() finds an error to show.
QLabel* errorLabel(QWidget* parent) {
    auto* label = Style::makeLabel(QString(), TextStyle::callout, parent);
    label->setObjectName("error");
    Style::setTint(label, Tint::red);
    label->setVisible(false);
    return label;
}

QVBoxLayout* pageLayout(QWidget* page) {
    auto* layout = new QVBoxLayout(page);
    // No margins here, because the sheet's own layout already keeps 20 on each side, which leaves
    // the page 380 of the 420 width.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);
    return layout;
}

// A flexible space, then the buttons.
QHBoxLayout* buttonRow(QVBoxLayout* page) {
    auto* row = new QHBoxLayout();
    row->addStretch(1);
    page->addLayout(row);
    return row;
}

const char* firstApplicationText =
    "Velmoraをご利用いただくには、この端末からのデバイスの申請と、オーナーによる承認が必要です。\n"
    "必要に応じてメッセージを入力し、申請を行ってください。";
const char* reapplicationText = "デバイスの申請を再度行います。\n必要に応じてメッセージを入力し、申請を行ってください。";

}  // namespace

// Limits are in graphemes, not bytes. A recovery code is only cut to length, while an
// authentication code first loses every scalar without a numeric value, so "12 34-5" becomes
// "12345" before the cut. Filtering a filtered text changes nothing, which the textChanged handler
// relies on to stop.
std::string AuthStepSheet::filteredCode(const std::string& text, bool useRecovery) {
    if (useRecovery) return Platform::Unicode::prefixGraphemes(text, recoveryCodeLength);
    std::u32string kept;
    for (char32_t c : Platform::Unicode::toScalars(text))
        if (Platform::Unicode::hasNumericValue(c)) kept.push_back(c);
    return Platform::Unicode::prefixGraphemes(Platform::Unicode::fromScalars(kept), codeLength);
}

// Text within the limit comes back unchanged, so a difference tells the caller that something was
// cut.
std::string AuthStepSheet::limitedMessage(const std::string& text) {
    if (Platform::Unicode::graphemeCount(text) <= messageLimit) return text;
    return Platform::Unicode::prefixGraphemes(text, messageLimit);
}

AuthStepSheet::AuthStepSheet(std::shared_ptr<DriveController> controller, QWidget* parent)
    : QDialog(parent), controller_(std::move(controller)) {
    setWindowModality(Qt::WindowModal);
    setFixedWidth(420);
    // One page per step, only the current one shown: a hidden page takes no room, so the sheet is
    // as tall as the step it shows (a stack of pages would be as tall as the tallest).
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(0);
    twoFactorPage_ = makeTwoFactorPage();
    applicationPage_ = makeApplicationPage();
    rejectedPage_ = makeRejectedPage();
    emptyPage_ = new QWidget(this);
    for (QWidget* page : {twoFactorPage_, applicationPage_, rejectedPage_, emptyPage_}) layout->addWidget(page);
    // All four pages and their widgets must exist by now, since refresh() uses them without null
    // checks.
    refresh();
}

QWidget* AuthStepSheet::makeTwoFactorPage() {
    auto* page = new QWidget(this);
    page->setObjectName("twoFactor");
    auto* layout = pageLayout(page);
    layout->addWidget(Style::makeLabel("二段階認証", TextStyle::headline, page));
    codePrompt_ = Style::makeLabel("認証コードを入力", TextStyle::body, page);
    layout->addWidget(codePrompt_);
    code_ = new QLineEdit(page);
    code_->setObjectName("code");
    code_->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    layout->addWidget(code_);
    switchCodeKind_ = new QPushButton("リカバリーコードを使用", page);
    switchCodeKind_->setObjectName("switchCodeKind");
    Style::makeLink(switchCodeKind_);
    layout->addWidget(switchCodeKind_, 0, Qt::AlignLeft);
    codeError_ = errorLabel(page);
    layout->addWidget(codeError_);
    auto* row = buttonRow(layout);
    auto* cancel = new QPushButton("キャンセル", page);
    cancel->setObjectName("cancel");
    // Push buttons in a QDialog are auto-default, so without this the Return key could press
    // cancel.
    cancel->setAutoDefault(false);
    codeOK_ = new QPushButton("OK", page);
    codeOK_->setObjectName("ok");
    Style::makeProminent(codeOK_);
    row->addWidget(cancel);
    row->addWidget(codeOK_);

    connect(code_, &QLineEdit::textChanged, this, [this](const QString& text) {
        const std::string filtered = filteredCode(text.toStdString(), useRecovery_);
        // setText() emits textChanged again and runs this handler nested. The second pass finds
        // the text already filtered and sets nothing, so it ends there.
        if (filtered != text.toStdString()) code_->setText(QString::fromStdString(filtered));
        refresh();
    });
    // Return submits without the OK button's rule: the controller's completion guard makes a
    // second submit harmless.
    connect(code_, &QLineEdit::returnPressed, this, [this] { submitCode(); });
    connect(switchCodeKind_, &QPushButton::clicked, this, [this] {
        // The flag flips before the field is cleared, so the textChanged that clear() emits
        // already works with the new kind.
        useRecovery_ = !useRecovery_;
        code_->clear();
        // clear() on an empty field emits no signal, so the prompt and button texts need this
        // call.
        refresh();
    });
    connect(cancel, &QPushButton::clicked, this, [this] { cancelStep(); });
    connect(codeOK_, &QPushButton::clicked, this, [this] { submitCode(); });
    return page;
}

QWidget* AuthStepSheet::makeApplicationPage() {
    auto* page = new QWidget(this);
    page->setObjectName("deviceApplication");
    auto* layout = pageLayout(page);
    layout->addWidget(Style::makeLabel("デバイスの申請", TextStyle::headline, page));
    explanation_ = Style::makeLabel(firstApplicationText, TextStyle::body, page);
    explanation_->setObjectName("explanation");
    layout->addWidget(explanation_);
    layout->addWidget(Style::makeLabel("メッセージ（任意）", TextStyle::body, page));
    message_ = new BoxedTextEditor(100, page);
    message_->setObjectName("message");
    layout->addWidget(message_);
    counter_ = Style::makeLabel("0 / 100", TextStyle::caption, page);
    counter_->setObjectName("counter");
    Style::setTint(counter_, Tint::secondary);
    layout->addWidget(counter_);
    applicationError_ = errorLabel(page);
    layout->addWidget(applicationError_);
    auto* row = buttonRow(layout);
    auto* cancel = new QPushButton("キャンセル", page);
    cancel->setObjectName("cancel");
    cancel->setAutoDefault(false);
    applicationOK_ = new QPushButton("OK", page);
    applicationOK_->setObjectName("ok");
    Style::makeProminent(applicationOK_);
    row->addWidget(cancel);
    row->addWidget(applicationOK_);

    connect(message_, &QPlainTextEdit::textChanged, this, [this] {
        const std::string text = message_->toPlainText().toStdString();
        const std::string limited = limitedMessage(text);
        if (limited != text) {
            // This runs the handler once more with text that now fits. It also puts the cursor at
            // the start, hence the move to the end.
            message_->setPlainText(QString::fromStdString(limited));
            message_->moveCursor(QTextCursor::End);
        }
        // Counts graphemes of the limited text, so a letter with a combining accent counts as 1
        // and the number never passes the limit.
        counter_->setText(QString::number(Platform::Unicode::graphemeCount(limited)) + " / " +
                          QString::number(messageLimit));
    });
    connect(cancel, &QPushButton::clicked, this, [this] { cancelStep(); });
    // The message is optional, so an empty one is submitted too; only the busy state disables OK.
    connect(applicationOK_, &QPushButton::clicked, this, [this] {
        Platform::Async::spawn(controller_->executor(),
                               controller_->submitDeviceApplication(message_->toPlainText().toStdString()));
    });
    return page;
}

QWidget* AuthStepSheet::makeRejectedPage() {
    auto* page = new QWidget(this);
    page->setObjectName("deviceRejected");
    auto* layout = pageLayout(page);
    layout->addWidget(Style::makeLabel("デバイスの申請が却下されました", TextStyle::headline, page));
    rejection_ = Style::makeLabel(QString(), TextStyle::body, page);
    rejection_->setObjectName("rejection");
    layout->addWidget(rejection_);
    auto* row = buttonRow(layout);
    auto* close = new QPushButton("閉じる", page);
    close->setObjectName("close");
    close->setAutoDefault(false);
    auto* reapply = new QPushButton("再申請する", page);
    reapply->setObjectName("reapply");
    Style::makeProminent(reapply);
    row->addWidget(close);
    row->addWidget(reapply);
    connect(close, &QPushButton::clicked, this, [this] { cancelStep(); });
    connect(reapply, &QPushButton::clicked, this, [this] { controller_->beginDeviceApplication(); });
    return page;
}

// Derives the sheet from the controller's state and useRecovery_, so it can run repeatedly. It
// leaves the typed code and message alone, so showing an error does not wipe them.
void AuthStepSheet::refresh() {
    const Types::AuthStep& step = controller_->authStep.get();
    const bool busy = controller_->isBusy.get();
    const std::optional<std::string>& error = controller_->errorMessage.get();
    auto showError = [&](QLabel* label) {
        label->setVisible(error.has_value());
        label->setText(QString::fromStdString(error.value_or("")));
    };
    // A step without a page of its own shows the empty page, so no earlier step's fields stay
    // visible.
    QWidget* current = emptyPage_;
    if (std::holds_alternative<Types::TwoFactorStep>(step)) {
        current = twoFactorPage_;
        codePrompt_->setText(useRecovery_ ? "リカバリーコードを入力" : "認証コードを入力");
        switchCodeKind_->setText(useRecovery_ ? "認証コードを使用" : "リカバリーコードを使用");
        const std::size_t length = Platform::Unicode::graphemeCount(code_->text().toStdString());
        // A recovery code needs at least one grapheme, as its length is only capped, while an
        // authentication code must have exactly codeLength.
        codeOK_->setEnabled(!busy && (useRecovery_ ? length > 0 : length == codeLength));
        showError(codeError_);
    } else if (auto* application = std::get_if<Types::DeviceApplicationStep>(&step)) {
        current = applicationPage_;
        explanation_->setText(application->reapply ? reapplicationText : firstApplicationText);
        applicationOK_->setEnabled(!busy);
        showError(applicationError_);
    } else if (auto* rejected = std::get_if<Types::DeviceRejectedStep>(&step)) {
        current = rejectedPage_;
        rejection_->setText(QString::fromStdString(DriveDeviceDenial::rejectionMessage(rejected->reason)));
    }
    for (QWidget* page : {twoFactorPage_, applicationPage_, rejectedPage_, emptyPage_}) page->setVisible(page == current);
    // The height the shown step's wrapped lines take at the sheet's own width (adjustSize() would
    // wrap them at the layout's preferred width, which is wider, and cut them).
    QLayout* sheet = layout();
    // Applies the visibility and text changes to the layout first; otherwise the height could be
    // measured from the previous page's cached sizes.
    sheet->activate();
    setFixedHeight(sheet->hasHeightForWidth() ? sheet->totalHeightForWidth(width()) : sheet->totalSizeHint().height());
}

void AuthStepSheet::submitCode() {
    Platform::Async::spawn(controller_->executor(),
                           controller_->submitTwoFactor(code_->text().toStdString(), useRecovery_));
}

// Tells the controller only; the sheet itself is not closed here.
void AuthStepSheet::cancelStep() { controller_->cancelSSO(); }

// Closes without cancelSSO(): the base reject() is called directly, and quiet_ is set first so
// that a reject() arriving during the close stays silent too.
void AuthStepSheet::dismissQuietly() {
    quiet_ = true;
    QDialog::reject();
}

// Escape and the window's close button reach this override through QDialog, so leaving the sheet
// that way cancels the sign-in as the cancel buttons do.
void AuthStepSheet::reject() {
    if (!quiet_) controller_->cancelSSO();
    QDialog::reject();
}
