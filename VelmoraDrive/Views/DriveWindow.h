#pragma once
// The application's one main window: "Velmora Drive", at least 720 × 480, 860 × 560 when first
// shown, resizable. Closing it only hides it (QtMainWindow), so its content and state stay for the
// whole run. Its content is a slot: the main view sets itself there (setContent), and until it does
// the window is empty.
#include "Platform/Desktop/QtMainWindow.h"

#include <QWidget>

class QMainWindow;

class DriveWindow {
public:
    static constexpr int minimumWidth = 720;
    static constexpr int minimumHeight = 480;
    static constexpr int defaultWidth = 860;
    static constexpr int defaultHeight = 560;
    static constexpr const char* title = "Velmora Drive";

    DriveWindow();
    ~DriveWindow();
    DriveWindow(const DriveWindow&) = delete;
    DriveWindow& operator=(const DriveWindow&) = delete;

    // The window as the controller and the delegate see it (show in front, order out, close → hide).
    Platform::QtMainWindow& mainWindow() { return window_; }
    QMainWindow* widget() const { return window_.widget(); }

    // Puts `content` into the window's content slot, replacing (and deleting) what was there; the
    // window owns it from now on. nullptr empties the slot.
    void setContent(QWidget* content);
    QWidget* content() const { return content_; }

    // Brings the window forward: what "ウィンドウを表示", a reopen and a click on a banner do.
    void show() { window_.makeKeyAndOrderFront(); }

private:
    Platform::QtMainWindow window_;
    QWidget* slot_ = nullptr;
    QWidget* content_ = nullptr;
};
