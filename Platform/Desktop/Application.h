#pragma once
// The application object as the program expects it from its desktop: asked to quit, it asks its
// delegate, which may answer now, never or later (and reply later); it tells the delegate when the
// program becomes active and when the user starts it again while it runs; it can bring itself
// forward and ask for the user's attention. No toolkit types here: QtApplication drives it on the
// Qt loop, ScriptedApplication in tests. Everything runs on the main thread.

namespace Platform {

// The delegate's answer to a quit request.
enum class TerminateReply { terminateCancel, terminateNow, terminateLater };

class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    // Asked once per quit request. terminateLater holds the quit until replyToApplicationShouldTerminate.
    virtual TerminateReply applicationShouldTerminate() = 0;
    // The quit goes ahead: the last thing before the loop ends.
    virtual void applicationWillTerminate() {}
    virtual void applicationDidBecomeActive() {}
    // The user started the program again while it runs; answers whether it was handled.
    virtual bool applicationShouldHandleReopen(bool hasVisibleWindows) {
        (void)hasVisibleWindows;
        return true;
    }
};

class Application {
public:
    virtual ~Application() = default;
    Application() = default;
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Not owned; must outlive the application or be reset to none. Without a delegate a quit
    // request ends the loop at once.
    void setDelegate(ApplicationDelegate* delegate) { delegate_ = delegate; }

    // A quit request (a Quit item, SIGTERM, SIGINT, the program itself). Ignored while an earlier
    // request is being decided or waits for its later reply, and once the quit has gone ahead.
    void terminate();
    // The later reply: true lets the held quit go ahead, false cancels it. Ignored unless a quit
    // request is held.
    void replyToApplicationShouldTerminate(bool shouldTerminate);
    bool isAwaitingTerminateReply() const { return awaitingReply_; }
    bool hasTerminated() const { return terminated_; }

    // Events of the desktop, passed on to the delegate.
    void reopen();
    void becameActive();

    // Brings the application forward, ignoring other applications (a hidden window stays hidden).
    virtual void activate() = 0;
    // Asks for the user's attention without taking the focus (the window's urgency hint).
    virtual void requestUserAttention() = 0;

protected:
    virtual bool hasVisibleWindows() const = 0;
    // Ends the main loop; called once, after applicationWillTerminate.
    virtual void exitMainLoop() = 0;

private:
    void goAhead();

    ApplicationDelegate* delegate_ = nullptr;
    bool deciding_ = false;
    bool awaitingReply_ = false;
    bool terminated_ = false;
};

// For tests: records what the program asked of its application; the test plays the desktop by
// calling terminate(), reopen() and becameActive().
class ScriptedApplication final : public Application {
public:
    void activate() override { ++activations; }
    void requestUserAttention() override { ++attentionRequests; }

    bool visibleWindows = false;  // what reopen() tells the delegate
    int activations = 0;
    int attentionRequests = 0;
    int loopExits = 0;

protected:
    bool hasVisibleWindows() const override { return visibleWindows; }
    void exitMainLoop() override { ++loopExits; }
};

}  // namespace Platform
