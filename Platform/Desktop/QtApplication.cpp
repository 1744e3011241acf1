/*
 * Connects the application object to Qt and to POSIX signals. A signal handler writes a byte into
 * a socket pair, a notifier on the main loop sees it, and readSignal() calls terminate(), so the
 * delegate is asked in ordinary code rather than inside a handler. The descriptors and previous
 * handlers are file-wide because a handler receives no object, which is why one instance at a time
 * can own them.
 */
#include "Platform/Desktop/QtApplication.h"

#include <QApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Platform {

namespace {
// The write end of the signal pipe; a signal handler may only write to it.
int signalWriteFd = -1;
int signalReadFd = -1;
struct sigaction previousTerm {};
struct sigaction previousInt {};

extern "C" void forwardSignal(int number) {
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(number);
    // The socket does not block, so a full buffer drops the byte instead of hanging the handler.
    // Nothing is lost, as the bytes already waiting will wake the loop.
    [[maybe_unused]] auto written = ::write(signalWriteFd, &byte, 1);
    errno = saved;
}
}  // namespace

QtApplication::QtApplication() {
    // The window only hides on close; the program goes on in the tray.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) becameActive();
    });
}

QtApplication::~QtApplication() { restoreSignals(); }

void QtApplication::handleTerminationSignals() {
    if (handlingSignals_ || signalWriteFd >= 0) return;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return;
    // Both descriptors must be in place before the handlers are installed, since a signal can
    // arrive immediately afterwards. Its byte then waits in the socket until the notifier exists.
    signalReadFd = fds[0];
    signalWriteFd = fds[1];
    struct sigaction action {};
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, &previousTerm);
    ::sigaction(SIGINT, &action, &previousInt);
    signalNotifier_ = std::make_unique<QSocketNotifier>(signalReadFd, QSocketNotifier::Read);
    connect(signalNotifier_.get(), &QSocketNotifier::activated, this, [this] { readSignal(); });
    handlingSignals_ = true;
}

void QtApplication::readSignal() {
    unsigned char bytes[16];
    bool any = false;
    while (::read(signalReadFd, bytes, sizeof bytes) > 0) any = true;
    // Several signals before the loop looked are one quit request.
    if (any) terminate();
}

void QtApplication::restoreSignals() {
    // An instance that never installed the handlers must leave those of another one alone.
    if (!handlingSignals_) return;
    ::sigaction(SIGTERM, &previousTerm, nullptr);
    ::sigaction(SIGINT, &previousInt, nullptr);
    // The order counts: the old handlers are back before the write end closes, and the notifier is
    // gone before the descriptor it watches is closed.
    signalNotifier_.reset();
    ::close(signalReadFd);
    ::close(signalWriteFd);
    signalReadFd = signalWriteFd = -1;
    handlingSignals_ = false;
}

void QtApplication::activate() {
    // A hidden main window is passed over in favour of whichever window is active, so this does
    // not bring it back.
    QWidget* window = mainWindow_ && mainWindow_->isVisible() ? mainWindow_.data() : QApplication::activeWindow();
    if (!window) return;
    window->raise();
    window->activateWindow();
}

void QtApplication::requestUserAttention() {
    QWidget* window = mainWindow_ ? mainWindow_.data() : QApplication::activeWindow();
    // A duration of 0 keeps the alert going until the window becomes active.
    if (window) QApplication::alert(window, 0);
}

bool QtApplication::hasVisibleWindows() const {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible() && widget->isWindow()) return true;
    }
    return false;
}

void QtApplication::exitMainLoop() {
    // Queued, so a quit decided before the loop runs still ends it once it does.
    QMetaObject::invokeMethod(qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

}  // namespace Platform
