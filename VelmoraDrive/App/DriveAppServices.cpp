/*
 * Carries out what the shell asks of its services: log actions, update check, uninstall and the
 * two pages the main window hosts. attach has to come first; until then the overriding methods
 * other than submitPendingCrashReport return without effect. The update and the uninstall each
 * receive a context of parts and hooks and then run as coroutines. Their hooks hold the controller
 * weakly, so a stored hook neither keeps it alive nor reaches it after its end, and both flows use
 * the controller's isBusy as their shared state.
 */
#include "VelmoraDrive/App/DriveAppServices.h"

#include "VelmoraDrive/App/DriveApp.h"
#include "VelmoraDrive/AppLocationCheck.h"
#include "VelmoraDrive/MainMenuTidier/MainMenuTidier.h"
#include "VelmoraDrive/Uninstall/DriveUninstall.h"
#include "VelmoraDrive/Update/DriveUpdater.h"
#include "VelmoraDrive/Views/LogPage.h"
#include "VelmoraDrive/Views/SettingsPage.h"
#include "VelmoraDrive/Views/ViewEnvironment.h"

#include <QMainWindow>
#include <QMenuBar>

#include <algorithm>

namespace {

using Platform::Async::Task;

// The uninstall's calls into the controller, each holding it weakly: the application may be going.
Task<std::size_t> pendingItemCount(std::weak_ptr<DriveController> weak) {
    // The weak pointer is a by-value parameter and so lives in the coroutine frame, independent of
    // the hook that made the call. The strong pointer taken from it keeps the controller alive
    // across the co_await; a controller already gone counts as 0 items.
    auto controller = weak.lock();
    if (!controller) co_return 0;
    auto items = co_await controller->pendingItems();
    co_return items.size();
}

Task<> signOutForUninstall(std::weak_ptr<DriveController> weak) {
    auto controller = weak.lock();
    if (!controller) co_return;
    co_await controller->performLogout(true, true);
}

Task<std::optional<std::filesystem::path>> removeDomainForUninstall(std::weak_ptr<DriveController> weak,
                                                                  Platform::FileProvider::Domain domain) {
    auto controller = weak.lock();
    // An empty result can therefore also mean that the controller was gone and no removal was
    // tried.
    if (!controller) co_return std::nullopt;
    co_return co_await controller->removeDomainPreservingUnsent(std::move(domain));
}

}  // namespace

void DriveAppServices::attach(DriveApp& app) {
    // Not owned and never cleared, so nothing may call these services for this application once it
    // has been destroyed.
    app_ = &app;
    auto controller = app.sharedController();
    // Clock, workspace and window are taken from the controller's parts, so whatever a caller set
    // in DriveApp's options reaches the log actions too.
    LogMenuActions::Parts parts;
    parts.executor = &app.executor();
    parts.clock = controller->parts().clock;
    parts.alerts = app.alertPresenter();
    parts.workspace = controller->parts().workspace;
    parts.mainWindow = controller->parts().mainWindow;
    logActions_ = std::make_unique<LogMenuActions>(parts);
    // The main window hosts the settings and log pages in their sections.
    app.views().pages[DriveController::Section::settings] = [this](QWidget* parent) { return makeSettingsPage(parent); };
    // Both factories capture this. When the application was made with these services, as in
    // DriveApp::main, its services_ member is declared before views_ and keeps them alive longer
    // than the stored factories.
    app.views().pages[DriveController::Section::log] = [this](QWidget* parent) { return makeLogPage(parent); };
}

void DriveAppServices::installMainMenuTidier() {
    if (app_) MainMenuTidier::install(app_->window().widget()->menuBar());
}

void DriveAppServices::installDiagnosticsSubscriber() {
    // Made at most once: a repeated call keeps the first subscriber, so a pointer from
    // diagnosticsSubscriber stays valid. A call before attach leaves it null, and a later one can
    // still create it.
    if (!subscriber_ && app_) subscriber_ = std::make_unique<MetricKitSubscriber>(app_->controller().parts().clock);
}

Platform::Async::Task<> DriveAppServices::submitPendingCrashReport(DriveController& controller) {
    co_await controller.submitPendingCrashReport();
}

void DriveAppServices::exportLogs(DriveController& controller) {
    if (logActions_) Platform::Async::spawn(controller.executor(), logActions_->exportLogs());
}

void DriveAppServices::showLogsInFinder(DriveController&) {
    if (logActions_) logActions_->showLogsInFinder();
}

Platform::Async::Task<> DriveAppServices::checkForUpdates(DriveController& controller, bool userInitiated) {
    if (!app_) co_return;
    // Built before the first suspension and moved into the check, which then owns its parts and
    // hooks while it waits.
    DriveUpdateCheck::Context context = updateContext(controller);
    co_await DriveUpdateCheck::checkForUpdates(std::move(context), userInitiated);
}

DriveUpdateCheck::Context DriveAppServices::updateContext(DriveController& controller) {
    // The hooks act on the application's shared controller while the parts are read from the
    // argument, so callers have to pass the application's own controller. The same holds in
    // requestUninstall.
    std::weak_ptr<DriveController> weak = app_->sharedController();
    Platform::Application* application = &app_->application();
    DriveUpdateCheck::Context context;
    context.parts.executor = &controller.executor();
    context.parts.alerts = app_->alertPresenter();
    context.parts.workspace = controller.parts().workspace;
    context.parts.mainWindow = controller.parts().mainWindow;
    // The place the launch-location check reads; the update refuses it unless absolute and plain.
    context.parts.installLocation =
        DriveUpdater::installLocation(AppLocationCheck::configuredInstallLocation(controller.parts().ownDefaults.get()));
    context.parts.installerWaitsFor = installerWaitsFor_;
    auto& hooks = context.hooks;
    hooks.isBusy = [weak] {
        auto c = weak.lock();
        // A controller that is gone reads as not busy.
        return c && c->isBusy.get();
    };
    hooks.setBusy = [weak](bool busy) {
        // This is the field DriveApp::refresh passes to the main menu, so the menu follows the
        // progress of the update.
        if (auto c = weak.lock()) c->isBusy = busy;
    };
    hooks.activateApplication = [application] { application->activate(); };
    // Through the delegate's quit decision, as every other quit.
    hooks.terminate = [application] { application->terminate(); };
    return context;
}

// Collects the parts and hooks, starts confirmUninstall on the controller's executor and returns
// without waiting for it. The caller learns nothing of the outcome; the context is moved into the
// task because it is needed after this call has ended.
void DriveAppServices::requestUninstall(DriveController& controller) {
    if (!app_) return;
    std::weak_ptr<DriveController> weak = app_->sharedController();
    Platform::Application* application = &app_->application();
    DriveUninstall::Context context;
    context.parts.alerts = app_->alertPresenter();
    context.parts.workspace = controller.parts().workspace;
    context.parts.fileProviderManager = controller.parts().fileProviderManager;
    context.parts.loginItem = controller.parts().loginItem;
    auto& hooks = context.hooks;
    hooks.isBusy = [weak] {
        auto c = weak.lock();
        return c && c->isBusy.get();
    };
    hooks.isSignedIn = [weak] {
        auto c = weak.lock();
        return c && c->session.get().has_value();
    };
    // Asks the controller anew on each call, so the count belongs to that moment and not to the
    // time the context was built.
    hooks.pendingItemCount = [weak] { return pendingItemCount(weak); };
    hooks.markUninstalling = [weak] {
        // Clearing the list drops places left by an earlier attempt, so that it names only those
        // of this run. This has to happen before the first removal, or it would erase what that
        // removal recorded.
        if (auto c = weak.lock()) {
            c->isBusy = true;
            c->isUninstalling = true;
            c->preservedDuringUninstall.clear();
        }
    };
    hooks.signOut = [weak] { return signOutForUninstall(weak); };
    hooks.cancelHealthTask = [weak] {
        if (auto c = weak.lock()) c->stopHealthTask();
    };
    hooks.removeDomainPreservingUnsent = [weak](Platform::FileProvider::Domain domain) {
        return removeDomainForUninstall(weak, std::move(domain));
    };
    // The controller's own removal already records what it preserved during the uninstall.
    hooks.addPreservedPlace = [weak](std::filesystem::path place) {
        auto c = weak.lock();
        if (!c) return;
        auto& places = c->preservedDuringUninstall;
        // The same place can arrive from the controller's own record and again through this hook.
        // With /a in the list, adding /a leaves one entry and adding /b makes two, in order of
        // arrival.
        if (std::find(places.begin(), places.end(), place) == places.end()) places.push_back(std::move(place));
    };
    hooks.preservedPlaces = [weak] {
        auto c = weak.lock();
        // Returns a copy, so the caller's list stays valid when the controller goes; without a
        // controller it is empty.
        return c ? c->preservedDuringUninstall : std::vector<std::filesystem::path>{};
    };
    hooks.markDomainsRemoved = [weak] {
        if (auto c = weak.lock()) c->isDomainRegistered = false;
    };
    hooks.activateApplication = [application] { application->activate(); };
    hooks.showMainWindow = [weak] {
        if (auto c = weak.lock()) c->showMainWindow();
    };
    hooks.terminate = [application] { application->terminate(); };
    Platform::Async::spawn(controller.executor(), DriveUninstall::confirmUninstall(std::move(context)));
}

QWidget* DriveAppServices::makeSettingsPage(QWidget* parent) {
    // Uses app_ without a check. That holds for the registered factory, because attach sets app_
    // before it registers the factory.
    auto controller = app_->sharedController();
    SettingsPage::Actions actions = SettingsPage::controllerActions(controller, app_->alertPresenter());
    DriveController* c = controller.get();
    // This action and the next lead to the same methods as the main menu's items, so page and menu
    // share one path.
    actions.checkForUpdates = [this, c] { return checkForUpdates(*c, true); };
    actions.confirmUninstall = [this, c]() -> Platform::Async::Task<> {
        // requestUninstall is no coroutine; the lambda only gives it the Task type the page
        // expects. The task is complete once the uninstall has been started, not when it has
        // finished.
        requestUninstall(*c);
        co_return;
    };
    return new SettingsPage(controller, std::move(actions), parent);
}

QWidget* DriveAppServices::makeLogPage(QWidget* parent) {
    return new LogPage(app_->executor(), [this] { showLogsInFinder(app_->controller()); }, parent);
}
