/*
 * Sets up the main window around an empty slot widget with no margins, and swaps the one content
 * widget that fills it.
 */
#include "VelmoraDrive/Views/DriveWindow.h"

#include <QMainWindow>
#include <QVBoxLayout>

DriveWindow::DriveWindow() {
    QMainWindow* window = window_.widget();
    window->setWindowTitle(QString::fromUtf8(title));
    window->setObjectName(QStringLiteral("main"));
    window->setMinimumSize(minimumWidth, minimumHeight);
    window->resize(defaultWidth, defaultHeight);
    slot_ = new QWidget(window);
    slot_->setObjectName(QStringLiteral("contentSlot"));
    auto* layout = new QVBoxLayout(slot_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    window->setCentralWidget(slot_);
}

DriveWindow::~DriveWindow() = default;

void DriveWindow::setContent(QWidget* content) {
    // Without this return, setting the current widget again would delete it and then add the
    // dangling pointer.
    if (content_ == content) return;
    if (content_) {
        slot_->layout()->removeWidget(content_);
        delete content_;
    }
    content_ = content;
    if (content_) {
        content_->setParent(slot_);
        slot_->layout()->addWidget(content_);
        // setParent hides the widget, so it has to be shown again.
        content_->show();
    }
}
