#pragma once
// The main window on Qt: one QMainWindow for the whole run whose close (its close button, the
// window manager, QWidget::close) hides it instead, so its content and state stay.
#include "Platform/Desktop/MainWindow.h"

#include <QMainWindow>
#include <memory>

namespace Platform {

class QtMainWindow final : public MainWindow {
public:
    QtMainWindow();
    ~QtMainWindow() override;

    void makeKeyAndOrderFront() override;
    void orderOut() override;
    void performClose() override;
    bool isVisible() const override;

    // The window itself, for its title, sizes, menu bar and content.
    QMainWindow* widget() const { return window_.get(); }

private:
    std::unique_ptr<QMainWindow> window_;
};

}  // namespace Platform
