#pragma once
// The application object on Qt: closing the last window never quits; SIGTERM and SIGINT become quit
// requests (handled on the main loop, through the delegate like a Quit item); becoming the active
// application reaches the delegate; the quit, once it goes ahead, ends the Qt main loop.
#include "Platform/Desktop/Application.h"

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <memory>

class QSocketNotifier;

namespace Platform {

class QtApplication final : public QObject, public Application {
    Q_OBJECT
public:
    // Needs the QApplication to exist.
    QtApplication();
    ~QtApplication() override;

    // The window that activation brings forward and that carries the attention request.
    void setMainWindow(QWidget* window) { mainWindow_ = window; }

    // From now on SIGTERM and SIGINT ask to quit (terminate()) instead of ending the process. One
    // QtApplication at a time; the destructor restores the previous handlers.
    void handleTerminationSignals();

    void activate() override;
    void requestUserAttention() override;

protected:
    bool hasVisibleWindows() const override;
    void exitMainLoop() override;

private:
    void readSignal();
    void restoreSignals();

    QPointer<QWidget> mainWindow_;
    std::unique_ptr<QSocketNotifier> signalNotifier_;
    bool handlingSignals_ = false;
};

}  // namespace Platform
