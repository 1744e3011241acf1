/*
 * Shows alerts and save panels as Qt dialogs without blocking the caller. present() and
 * presentSavePanel() build a dialog on the heap, connect its finished signal and pass it to
 * showModal(), which lists it in open_ and returns. Once the user is done, the finished handler
 * works out the answer, lets forget() unlist the dialog and schedule its deletion, and then runs
 * the completion. Dialogs still open when the presenter is destroyed are deleted with it, and
 * their completions are not called.
 */
#include "Platform/Desktop/QtAlertPresenter.h"

#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <algorithm>

namespace fs = std::filesystem;

namespace Platform {

namespace {
QString qt(const std::string& text) { return QString::fromStdString(text); }

QMessageBox::Icon iconFor(AlertStyle style) {
    switch (style) {
    case AlertStyle::informational: return QMessageBox::Information;
    case AlertStyle::warning: return QMessageBox::Warning;
    case AlertStyle::critical: return QMessageBox::Critical;
    }
    // Reached just for a value outside the enumerators; the switch has no default.
    return QMessageBox::Warning;
}
}  // namespace

QtAlertPresenter::QtAlertPresenter() = default;

QtAlertPresenter::~QtAlertPresenter() {
    // Closed without an answer: nothing is left to receive it.
    for (auto& dialog : open_) {
        if (!dialog) continue;
        // Cut before the deletion, because a finished signal arriving now would run forget(),
        // which erases from open_ while this loop walks it.
        dialog->disconnect(this);
        delete dialog.data();
    }
}

void QtAlertPresenter::showModal(QWidget* dialog) {
    // Application-modal without exec(): the main loop keeps running while the user decides.
    dialog->setWindowModality(Qt::ApplicationModal);
    open_.emplace_back(dialog);
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

// Also sweeps out entries whose dialog has been deleted elsewhere, which QPointer reports as null.
// The deletion is deferred because this runs inside the dialog's own finished signal, so the
// object must outlive the call.
void QtAlertPresenter::forget(QWidget* dialog) {
    open_.erase(std::remove_if(open_.begin(), open_.end(),
                               [dialog](const QPointer<QWidget>& p) { return !p || p.data() == dialog; }),
                open_.end());
    dialog->deleteLater();
}

void QtAlertPresenter::present(const Alert& alert, std::function<void(std::size_t)> completion) {
    auto* box = new QMessageBox();
    box->setWindowTitle(QGuiApplication::applicationDisplayName());
    box->setIcon(iconFor(alert.style));
    // Texts carry file names and server messages: never read them as markup or links.
    box->setTextFormat(Qt::PlainText);
    box->setText(qt(alert.messageText));
    if (!alert.informativeText.empty()) {
        box->setInformativeText(qt(alert.informativeText));
        // setInformativeText() creates this label, so the lookup has to follow it. The label is
        // found by Qt's internal object name; if that name does not match, the step is skipped.
        if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
            label->setTextFormat(Qt::PlainText);
            label->setOpenExternalLinks(false);
        }
    }

    std::vector<AlertButton> buttons = alert.buttons;
    if (buttons.empty()) buttons.push_back({"OK"});
    // Keeps the buttons in the order of the alert's list, since the message box may arrange them
    // differently on screen. A position in this vector is the index the completion receives.
    std::vector<QAbstractButton*> made;
    bool hasDefault = false;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        const auto& spec = buttons[i];
        // Cancel takes precedence: a button marked both cancel and destructive gets the reject
        // role.
        QMessageBox::ButtonRole role = spec.cancel ? QMessageBox::RejectRole
                                       : spec.destructive ? QMessageBox::DestructiveRole
                                                          : QMessageBox::AcceptRole;
        QPushButton* button = box->addButton(qt(spec.title), role);
        button->setObjectName(QStringLiteral("alertButton%1").arg(i));
        made.push_back(button);
        // Return answers the first button, unless that one destroys something: then the first
        // that does not, so a key pressed by habit never removes anything.
        if (!hasDefault && !spec.destructive) {
            box->setDefaultButton(button);
            hasDefault = true;
        }
        if (spec.cancel) box->setEscapeButton(button);
    }

    connect(box, &QDialog::finished, this, [this, box, made, completion = std::move(completion)](int) {
        // The escape button (or the default one) answers a close that chose no button.
        QAbstractButton* chosen = box->clickedButton() ? box->clickedButton() : box->escapeButton();
        auto it = std::find(made.begin(), made.end(), chosen);
        std::size_t index = it != made.end() ? static_cast<std::size_t>(it - made.begin()) : 0;
        // The dialog is off the list before the completion runs, so the completion can present the
        // next alert straight away.
        forget(box);
        if (completion) completion(index);
    });
    showModal(box);
}

void QtAlertPresenter::presentSavePanel(const SavePanel& panel,
                                        std::function<void(std::optional<fs::path>)> completion) {
    QString directory = panel.directory ? QString::fromStdString(panel.directory->string()) : QDir::homePath();
    auto* dialog = new QFileDialog(nullptr, qt(panel.title), directory);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    QStringList patterns;
    // Extensions are given without the dot: png and jpg become the filter "*.png *.jpg", and png,
    // the first, becomes the default suffix.
    for (const auto& extension : panel.allowedExtensions) patterns << QStringLiteral("*.") + qt(extension);
    if (!patterns.isEmpty()) {
        dialog->setNameFilter(patterns.join(u' '));
        dialog->setDefaultSuffix(qt(panel.allowedExtensions.front()));
    }
    if (!panel.proposedName.empty()) dialog->selectFile(qt(panel.proposedName));

    // Copied because the panel is the caller's reference and may be gone by the time the user
    // answers.
    auto extensions = panel.allowedExtensions;
    connect(dialog, &QDialog::finished, this,
            [this, dialog, extensions, completion = std::move(completion)](int result) {
                // Stays empty when the panel was cancelled or no file name came back, which tells
                // the completion that nothing is to be saved.
                std::optional<fs::path> chosen;
                QStringList files = dialog->selectedFiles();
                if (result == QDialog::Accepted && !files.isEmpty() && !files.front().isEmpty()) {
                    fs::path file = files.front().toStdString();
                    std::string extension = file.extension().string();
                    bool allowed = extensions.empty() ||
                                   std::any_of(extensions.begin(), extensions.end(),
                                               [&](const std::string& e) { return "." + e == extension; });
                    // Appends to the name rather than replacing its ending: with png and jpg
                    // allowed, a.jpg is kept and a.txt becomes a.txt.png. An empty extension list
                    // counts as allowed, so front() always has an element here.
                    if (!allowed) file += "." + extensions.front();
                    chosen = file;
                }
                forget(dialog);
                if (completion) completion(std::move(chosen));
            });
    showModal(dialog);
}

}  // namespace Platform
