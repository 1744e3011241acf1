#pragma once
// One application per user. The first start holds a lock file and listens on a local socket, both in
// a private folder (0700; the socket 0600) of $XDG_RUNTIME_DIR; a later start finds the lock held,
// hands the running one a "reopen" over the socket, and exits before it touches anything else.
// Without a tray this is how a hidden window comes back. Connections from another user are refused.
#include <QObject>
#include <filesystem>
#include <functional>
#include <memory>

class QSocketNotifier;

class SingleInstance final : public QObject {
    Q_OBJECT
public:
    enum class Outcome {
        first,      // this is the one instance: listen()
        handedOver  // another instance runs and was told to reopen: exit
    };

    // The folder the lock and the socket live in: $XDG_RUNTIME_DIR/velmora-drive.
    static std::filesystem::path standardFolder();

    // Takes the lock in `folder` (made 0700 when missing). When another process holds it, connects to
    // its socket and sends "reopen" (retrying for a few seconds while it starts listening).
    explicit SingleInstance(std::filesystem::path folder);
    ~SingleInstance() override;
    Outcome outcome() const { return outcome_; }

    // The first instance: from now on each "reopen" of a later start calls `onReopen` on the Qt loop.
    // False when the socket cannot be made (the program then runs without).
    bool listen(std::function<void()> onReopen);

private:
    void accept();

    std::filesystem::path folder_;
    Outcome outcome_ = Outcome::first;
    int lockFd_ = -1;
    int listenFd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::function<void()> onReopen_;
};
