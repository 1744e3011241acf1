#pragma once
// The program's one main window as the other parts see it: it is shown in front, ordered out, and
// closing it (its close button, the close item) only hides it, so it keeps its content and state for
// the whole run. QtMainWindow is the Qt window; ScriptedMainWindow stands in for it in tests.

namespace Platform {

class MainWindow {
public:
    virtual ~MainWindow() = default;
    // Shows the window in front of the others and gives it the keyboard focus.
    virtual void makeKeyAndOrderFront() = 0;
    // Hides the window.
    virtual void orderOut() = 0;
    // What the close button does: hides the window, never closes it.
    virtual void performClose() = 0;
    virtual bool isVisible() const = 0;
};

class ScriptedMainWindow final : public MainWindow {
public:
    void makeKeyAndOrderFront() override {
        visible = true;
        ++frontRequests;
    }
    void orderOut() override { visible = false; }
    void performClose() override { visible = false; }
    bool isVisible() const override { return visible; }

    bool visible = false;
    int frontRequests = 0;
};

}  // namespace Platform
