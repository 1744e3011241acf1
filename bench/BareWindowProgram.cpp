// The baseline of ShellBenchmark: a bare Qt Widgets program showing an empty 860 × 560 main window,
// offscreen. Writes "painted <CLOCK_MONOTONIC ns>" at the window's first paint, then ends; with
// --stay it writes "ready" and runs until it is ended (SIGTERM).
#include <QApplication>
#include <QEvent>
#include <QMainWindow>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

class FirstPaint final : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && !painted_) {
            painted_ = true;
            timespec t{};
            ::clock_gettime(CLOCK_MONOTONIC, &t);
            std::printf("painted %lld\n", static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec);
            std::fflush(stdout);
            QCoreApplication::exit(0);
        }
        return false;
    }

private:
    bool painted_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    const bool stay = argc >= 2 && std::strcmp(argv[1], "--stay") == 0;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QMainWindow window;
    window.resize(860, 560);
    FirstPaint watcher;
    window.installEventFilter(&watcher);
    window.show();
    QApplication::exec();
    window.removeEventFilter(&watcher);
    if (!stay) return 0;
    std::printf("ready\n");
    std::fflush(stdout);
    return QApplication::exec();
}
