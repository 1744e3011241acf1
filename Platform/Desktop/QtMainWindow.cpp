/*
 * Keeps one window alive as long as its owner: closing it only hides it, so showing it again finds
 * the same content.
 */
#include "Platform/Desktop/QtMainWindow.h"

#include <QCloseEvent>

namespace Platform {

namespace {
class HidingMainWindow final : public QMainWindow {
protected:
    void closeEvent(QCloseEvent* event) override {
        hide();
        // An ignored event tells Qt that the close was refused, so QWidget::close does not go on
        // to close the window.
        event->ignore();
    }
};
}  // namespace

QtMainWindow::QtMainWindow() : window_(std::make_unique<HidingMainWindow>()) {}

QtMainWindow::~QtMainWindow() = default;

void QtMainWindow::makeKeyAndOrderFront() {
    if (window_->isMinimized()) window_->showNormal();
    else window_->show();
    window_->raise();
    window_->activateWindow();
}

void QtMainWindow::orderOut() { window_->hide(); }

void QtMainWindow::performClose() { window_->close(); }

bool QtMainWindow::isVisible() const { return window_->isVisible(); }

}  // namespace Platform
