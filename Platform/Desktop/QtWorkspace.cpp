/*
 * Opens addresses and files by starting a helper program and reports how it ended through the
 * event loop. openURL and openFile check their argument and pass it to startOpener, which spawns
 * the program and gives the child to watchChild to be reaped. Reveals go to the file manager over
 * D-Bus and fall back to openFile on an error. Refusals are answered by a queued completion, so
 * the caller has its return value before the completion runs.
 */
#include "Platform/Desktop/QtWorkspace.h"

#include "Platform/Http.h"
#include "Platform/Process.h"
#include "Platform/TransportError.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QFile>
#include <QSocketNotifier>
#include <QUrl>
#include <algorithm>
#include <cctype>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Platform {

namespace {
// Puts f in the event queue of the context, so it runs on a later turn of the loop and is dropped
// if the context is destroyed first.
template <typename F>
void later(QObject* context, F&& f) {
    QMetaObject::invokeMethod(context, std::forward<F>(f), Qt::QueuedConnection);
}

bool startsWithScheme(const std::string& url, std::string_view scheme) {
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        // Without the cast, a byte above 127 could reach tolower as a negative number, for which
        // its behaviour is undefined.
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    }
    return true;
}

// Blocks until the child ends; for children whose end nobody waits for on the loop.
void reapInBackground(pid_t pid) {
    std::thread([pid] {
        int status = 0;
        // A signal may interrupt the wait, which is then repeated; giving up there would leave the
        // child a zombie.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}
}  // namespace

QtWorkspace::QtWorkspace(QDBusConnection bus, std::string opener) : bus_(std::move(bus)), opener_(std::move(opener)) {}

QtWorkspace::~QtWorkspace() {
    // The notifiers go with this object, so children still running are handed to threads that reap
    // them; the destructor does not wait for them.
    for (pid_t pid : children_) reapInBackground(pid);
}

bool QtWorkspace::isOpenableURL(const std::string& url) {
    // The text itself must begin with the scheme, so the opener can never read it as an option.
    if (!startsWithScheme(url, "https://") && !startsWithScheme(url, "http://")) return false;
    try {
        // The check speaks through its exception: a TransportError means no, and a normal return
        // means yes.
        Http::checkURL(url);
        return true;
    } catch (const TransportError&) {
        return false;
    }
}

bool QtWorkspace::openURL(const std::string& url, std::function<void(bool)> completion) {
    if (!isOpenableURL(url)) {
        if (completion) later(this, [completion = std::move(completion)] { completion(false); });
        return false;
    }
    return startOpener(url, std::move(completion));
}

bool QtWorkspace::openFile(const fs::path& path, std::function<void(bool)> completion) {
    if (path.empty() || !path.is_absolute()) {
        if (completion) later(this, [completion = std::move(completion)] { completion(false); });
        return false;
    }
    // Normalising works on the text alone and does not read the disk: "/a/./b" becomes "/a/b".
    return startOpener(path.lexically_normal().string(), std::move(completion));
}

bool QtWorkspace::startOpener(const std::string& argument, std::function<void(bool)> completion) {
    // An opener with a slash in it is taken as a path as it stands; a bare name is looked up, and
    // finding nothing counts as a failed start.
    auto program = opener_.find('/') != std::string::npos ? std::optional<std::string>(opener_)
                                                          : Process::findInPath(opener_);
    std::optional<pid_t> pid;
    if (program) pid = Process::spawn(*program, {argument});
    if (!pid) {
        if (completion) later(this, [completion = std::move(completion)] { completion(false); });
        return false;
    }
    // From here on, true only says that the program started; whether it succeeded is for the
    // completion.
    watchChild(*pid, std::move(completion));
    return true;
}

bool QtWorkspace::openNotificationSettings() {
    const std::pair<const char*, const char*> programs[] = {{"gnome-control-center", "notifications"},
                                                            {"systemsettings", "kcm_notifications"}};
    // Tried in order: a program that is not found or does not start gives way to the next, and the
    // first that starts ends the search.
    for (const auto& [name, page] : programs) {
        auto program = Process::findInPath(name);
        if (!program) continue;
        auto pid = Process::spawn(*program, {page});
        if (!pid) continue;
        // Nobody asks for the result, but the child must still be reaped.
        watchChild(*pid, {});
        return true;
    }
    return false;
}

void QtWorkspace::watchChild(pid_t pid, std::function<void(bool)> completion) {
    // A pidfd becomes readable when its process ends, so the event loop can watch for the end as
    // it watches a socket.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        // No pidfd (an old kernel): reap on a thread; the start is all that can be reported.
        reapInBackground(pid);
        if (completion) later(this, [completion = std::move(completion)] { completion(true); });
        return;
    }
    children_.push_back(pid);
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this, notifier, fd, pid, completion = std::move(completion)] {
        int status = 0;
        pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == 0) return;  // woken early; the pidfd stays readable until the child ends
        // Switched off before the descriptor is closed, because the system may give the same
        // number to another file. The notifier is deleted later since its own signal is still
        // running.
        notifier->setEnabled(false);
        notifier->deleteLater();
        ::close(fd);
        children_.erase(std::remove(children_.begin(), children_.end(), pid), children_.end());
        // Only a normal exit with code 0 is a success; another code, death by a signal or a failed
        // waitpid gives false.
        bool succeeded = ended == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (completion) completion(succeeded);
    });
}

void QtWorkspace::activateFileViewerSelecting(const std::vector<fs::path>& paths,
                                              std::function<void(RevealOutcome)> completion) {
    // One unusable path refuses the whole request. The empty list needs its own test, because
    // all_of is true for it.
    bool usable = !paths.empty() && std::all_of(paths.begin(), paths.end(), [](const fs::path& p) {
        return !p.empty() && p.is_absolute();
    });
    if (!usable) {
        if (completion) later(this, [completion = std::move(completion)] { completion(RevealOutcome::failed); });
        return;
    }
    QStringList uris;
    for (const auto& p : paths) {
        uris << QUrl::fromLocalFile(QString::fromStdString(p.lexically_normal().string())).toString(QUrl::FullyEncoded);
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << uris << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    // Worked out now, as the reply comes after this call has returned and the caller's list may be
    // gone by then.
    fs::path folder = paths.front().lexically_normal().parent_path();
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, watcher, folder, completion = std::move(completion)] {
                watcher->deleteLater();
                if (!watcher->isError()) {
                    if (completion) completion(RevealOutcome::shownInFileManager);
                    return;
                }
                // The outcome waits for the opener to end, or comes from the queued refusal if it
                // could not be started.
                openFile(folder, [completion](bool opened) {
                    if (completion) completion(opened ? RevealOutcome::folderOpened : RevealOutcome::failed);
                });
            });
}

void QtWorkspace::recycle(const std::vector<fs::path>& paths, std::function<void(RecycleResult)> completion) {
    RecycleResult result;
    for (const auto& p : paths) {
        QString inTrash;
        // The moves happen here, before the method returns; only the report is queued. A failure
        // does not stop the loop, so a result can hold both moved items and the first error.
        bool moved = !p.empty() && p.is_absolute() && QFile::moveToTrash(QString::fromStdString(p.string()), &inTrash);
        if (moved) {
            result.newLocations[p] = inTrash.toStdString();
        } else if (!result.error) {
            result.error = "ゴミ箱に入れられませんでした: " + p.string();
        }
    }
    // The lambda is mutable so that its own result can be moved into the completion.
    later(this, [completion = std::move(completion), result = std::move(result)]() mutable {
        if (completion) completion(std::move(result));
    });
}

}  // namespace Platform
