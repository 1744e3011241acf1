#pragma once
// What every view of the application is given: the one controller, the signal that tells the views
// to read it again (one queued changed() per loop turn, however many fields changed), the desktop's
// application object, the controller operations the views start, and the pages that other parts of
// the program build for the main window.
//
// The environment outlives every view made with it; main thread only.
#include "Platform/Async/Task.h"
#include "VelmoraDrive/DriveController.h"

#include <QPointer>
#include <functional>
#include <map>
#include <memory>

class QWidget;

namespace Platform {
class Application;
class QtChangeCoalescer;
}  // namespace Platform

namespace Views {

using Section = DriveController::Section;

// The controller operations the buttons start, bound to the controller by ViewEnvironment's
// constructor (tests may put their own in place). One left empty does nothing: the sync list's
// refresh, retry and clear are bound here once the controller has them.
struct ViewActions {
    std::function<Platform::Async::Task<>()> refreshSyncItems;
    std::function<void()> retryFailedItems;
    std::function<void()> clearFailedItems;
    std::function<Platform::Async::Task<>()> requestLogout;
    std::function<Platform::Async::Task<>()> logout;
    std::function<void()> beginRelogin;
};

// Makes the page of a section that the main window hosts without owning it (the login, settings
// and log pages). The page is made each time its section is selected and destroyed when another
// one is; `parent` becomes its parent.
using PageFactory = std::function<QWidget*(QWidget* parent)>;

class ViewEnvironment {
public:
    // Connects the controller's will-change signal to a coalescer of its own. `application` may be
    // none (tests of single pages): activation and quitting are then skipped.
    ViewEnvironment(std::shared_ptr<DriveController> controller, Platform::Application* application = nullptr);
    ~ViewEnvironment();
    ViewEnvironment(const ViewEnvironment&) = delete;
    ViewEnvironment& operator=(const ViewEnvironment&) = delete;

    DriveController& controller() const { return *controller_; }
    const std::shared_ptr<DriveController>& sharedController() const { return controller_; }
    // Emits changed() on the turn after any published field changed.
    Platform::QtChangeCoalescer& changes() const { return *changes_; }
    Platform::Application* application() const { return application_; }

    ViewActions actions;
    // Pages of other parts; a section without one shows an empty placeholder.
    std::map<Section, PageFactory> pages;

    // Starts `task` on the main thread and returns at once; the handle lets a page stop what it
    // started when it goes.
    Platform::Async::TaskHandle start(std::function<Platform::Async::Task<>()> task) const;

    // Brings the application forward and, when the main window is known, makes it key and shows it
    // in front.
    void showMainWindow() const;
    // Selects the sign-in section, then brings the main window forward.
    void showSignIn() const;
    // Asks the application to quit through its delegate's should-terminate decision.
    void terminate() const;
    // "Finder に表示": asks the file provider manager to add the current account's domain; the answer
    // goes to the controller's handleAddDomainResult on the main thread, if the controller is still
    // there. Nothing without a manager.
    void addDomain() const;

private:
    std::shared_ptr<DriveController> controller_;
    Platform::Application* application_;
    std::unique_ptr<Platform::QtChangeCoalescer> changes_;
    ChangeSignal::Connection connection_;
};

}  // namespace Views
