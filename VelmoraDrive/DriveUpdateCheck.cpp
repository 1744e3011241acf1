/*
 * Carries an update check from the release fetch to an alert, an installation or a silent end.
 * checkForUpdates asks DriveUpdateFlow for a plan and follows it; a prompt can lead into
 * performUpdate, whose failures end in showUpdateFailure. The helpers take the context by
 * reference, which holds because each one is awaited while checkForUpdates keeps its own copy.
 * Quits are posted to the executor rather than made in place, so the running step can first put
 * the busy flag and the window back.
 */
#include "VelmoraDrive/DriveUpdateCheck.h"

#include "Platform/Async/Awaitables.h"
#include "Platform/Async/MainExecutor.h"
#include "Platform/Desktop/AlertPresenter.h"
#include "Platform/Desktop/MainWindow.h"
#include "Platform/Desktop/Workspace.h"
#include "Shared/DriveAPIClient.h"
#include "Shared/DriveLog.h"
#include "VelmoraDrive/Update/DriveUpdateFlow.h"

namespace fs = std::filesystem;
using DriveUpdateFlow::ReleaseInfo;
using Platform::Async::Completion;
using Platform::Async::Task;

namespace DriveUpdateCheck {

namespace {

void logInfo(const std::string& line) { DriveLog::log(DriveLog::Level::info, line); }

// A missing hook counts as not busy, so the installation is not held back.
bool isBusy(const Context& context) { return context.hooks.isBusy && context.hooks.isBusy(); }

void setBusy(const Context& context, bool busy) {
    if (context.hooks.setBusy) context.hooks.setBusy(busy);
}

// The quit goes through the delegate once the step that asked for it has returned.
void terminateOnNextTurn(const Context& context) {
    if (!context.hooks.terminate) return;
    // The closure holds its own copy of the hook, since the context may be gone by the time it
    // runs.
    context.parts.executor->post([terminate = context.hooks.terminate] { terminate(); });
}

Platform::Alert platformAlert(const DriveUpdateFlow::Alert& alert) {
    Platform::Alert shown;
    switch (alert.style) {
    case DriveUpdateFlow::Alert::Style::informational: shown.style = Platform::AlertStyle::informational; break;
    case DriveUpdateFlow::Alert::Style::warning: shown.style = Platform::AlertStyle::warning; break;
    case DriveUpdateFlow::Alert::Style::critical: shown.style = Platform::AlertStyle::critical; break;
    }
    shown.messageText = alert.message;
    shown.informativeText = alert.informativeText;
    // Buttons keep the order of the flow's alert, because the answer handed back is read by the
    // flow against that same alert.
    for (const auto& title : alert.buttons) shown.buttons.push_back(Platform::AlertButton{title, false, false});
    // Escape and closing the alert answer its last button (later, close, quit): never the install.
    if (!shown.buttons.empty()) shown.buttons.back().cancel = true;
    return shown;
}

Task<std::size_t> present(const Context& context, const DriveUpdateFlow::Alert& alert) {
    Platform::Alert shown = platformAlert(alert);
    Platform::AlertPresenter& alerts = *context.parts.alerts;
    // Turns the presenter's callback into an awaitable: the coroutine sleeps until done is called
    // with the answer. The alert stays in this frame meanwhile.
    co_return co_await Platform::Async::fromCallback<std::size_t>([&](Completion<std::size_t> done) {
        alerts.present(shown, [done](std::size_t answer) { done(answer); });
    });
}

// The application forward and the window in front as the key window; answers whether the window
// was visible before, so it can be hidden again afterwards.
bool bringWindowForward(const Context& context, bool activateAgain) {
    const auto& window = context.parts.mainWindow;
    // Read before the window is ordered front; afterwards it would be visible in any case and
    // could not be put back. No window counts as not visible.
    const bool wasVisible = window && window->isVisible();
    if (context.hooks.activateApplication) context.hooks.activateApplication();
    if (window) window->makeKeyAndOrderFront();
    if (activateAgain && context.hooks.activateApplication) context.hooks.activateApplication();
    return wasVisible;
}

void hideWindowAgain(const Context& context, bool wasVisible) {
    if (!wasVisible && context.parts.mainWindow) context.parts.mainWindow->orderOut();
}

// An alert in front of the window, which is hidden again afterwards when it was hidden.
Task<> presentWithWindow(const Context& context, DriveUpdateFlow::Alert alert) {
    // The visibility is kept in this frame across the wait for the user's answer.
    const bool wasVisible = bringWindowForward(context, false);
    co_await present(context, alert);
    hideWindowAgain(context, wasVisible);
}

// Neither activates the application nor shows the window.
Task<> showUpdateFailure(const Context& context, std::string description, const ReleaseInfo& release, bool forced) {
    DriveUpdateFlow::Alert alert = DriveUpdateFlow::failureAlert(description, release, forced);
    std::size_t answer = co_await present(context, alert);
    DriveUpdateFlow::FailureAnswer outcome = DriveUpdateFlow::answerFailure(answer, release, forced);
    // Opening the page and quitting are separate answers, so one button can ask for both; the page
    // is opened first.
    if (outcome.open && context.parts.workspace) context.parts.workspace->openURL(*outcome.open);
    if (outcome.quit) terminateOnNextTurn(context);
}

Task<> performUpdate(const Context& context, const ReleaseInfo& release, bool forced) {
    // The busy flag is passed in before this installation sets it, so a true value comes from some
    // other operation.
    DriveUpdateFlow::InstallStart start = DriveUpdateFlow::startInstall(release, forced, isBusy(context));
    if (start.next == DriveUpdateFlow::InstallStart::Next::busy) {
        if (start.logLine) logInfo(*start.logLine);
        if (start.quit) terminateOnNextTurn(context);
        co_return;
    }
    // Handled before the busy flag is set, so this path has nothing to clear.
    if (start.next == DriveUpdateFlow::InstallStart::Next::noDownloadURL) {
        std::string description = DriveUpdater::UpdateError::noDownloadURL().localizedDescription();
        co_await showUpdateFailure(context, description, release, forced);
        co_return;
    }

    // From here on both ways out, success and failure, must clear the flag again, or later
    // installations would be turned away as busy.
    setBusy(context, true);
    const fs::path& location = context.parts.installLocation;
    std::exception_ptr failure;
    try {
        fs::path work = DriveUpdateFlow::prepareInstall(start, location);
        // The awaited call keeps this frame alive, so the worker may use start and work by
        // reference. The stop token lets the download be told to end early.
        fs::path archive = co_await Platform::Async::offload([&](std::stop_token stop) {
            return DriveUpdater::download(start.url, work, *DriveAPIClient::sharedSession(), std::move(stop));
        });
        // On the main thread: nothing else of the application runs while the copy is checked.
        DriveUpdateFlow::finishInstall(archive, work, start, location, CodeSignature::Trust::configured(),
                                       context.parts.installerWaitsFor);
    } catch (...) {
        // A failure in preparing, downloading or finishing lands here alike. It is only stored,
        // because the failure alert has to be awaited and co_await is not allowed in a handler.
        failure = std::current_exception();
    }
    if (!failure) {
        // This only queues the quit, so the busy flag is already cleared when the hook runs.
        terminateOnNextTurn(context);
        setBusy(context, false);
        co_return;
    }
    std::string description = DriveUpdateFlow::describe(failure);
    logInfo(DriveUpdateFlow::installFailureLogLine(description));
    // The flag stays set while the failure alert is open, which keeps a second installation from
    // starting behind it.
    co_await showUpdateFailure(context, description, release, forced);
    setBusy(context, false);
}

Task<> promptUpdate(const Context& context, const ReleaseInfo& release, bool forced) {
    // Asks for a second activation after the window is ordered front, unlike the plain alerts of
    // presentWithWindow.
    const bool wasVisible = bringWindowForward(context, true);
    DriveUpdateFlow::Alert alert = DriveUpdateFlow::promptAlert(release, forced, AppVersion::shortVersion());
    std::size_t answer = co_await present(context, alert);
    DriveUpdateFlow::PromptAnswer outcome = DriveUpdateFlow::answerPrompt(answer, release, forced);
    if (outcome.install) {
        // Awaited in place, so the window stays up through the download and any failure alert and
        // is hidden only after that.
        co_await performUpdate(context, release, forced);
    } else {
        if (outcome.logLine) logInfo(*outcome.logLine);
        if (outcome.quit) terminateOnNextTurn(context);
    }
    hideWindowAgain(context, wasVisible);
}

}  // namespace

Task<> checkForUpdates(Context context, bool userInitiated) {
    std::optional<std::string> previousFailure;
    if (!userInitiated) {
        // Taken before the fetch, so the plan can weigh an earlier failed installation together
        // with the release now on offer. A check by the user leaves previousFailure empty.
        previousFailure = DriveUpdater::takeFailureMarker();
        if (previousFailure) logInfo(DriveUpdateFlow::previousFailureLogLine(*previousFailure));
    }
    DriveUpdateFlow::FetchOutcome fetched = co_await Platform::Async::offload(
        [](std::stop_token stop) { return DriveUpdateFlow::fetchOutcome(std::move(stop)); });
    // A single reading of the version serves both the plan and the alert, so the two agree.
    const std::string running = AppVersion::shortVersion();
    DriveUpdateFlow::CheckPlan plan = DriveUpdateFlow::planCheck(userInitiated, previousFailure, fetched, running);
    // Written for each plan, including those that show nothing, so a silent launch check still
    // leaves a trace in the log.
    logInfo(plan.logLine);

    using Next = DriveUpdateFlow::CheckPlan::Next;
    if (plan.next == Next::upToDate || plan.next == Next::checkFailed) {
        DriveUpdateFlow::Alert alert = plan.next == Next::upToDate ? DriveUpdateFlow::upToDateAlert(running)
                                                                   : DriveUpdateFlow::checkFailedAlert(plan.failure.value_or(""));
        co_await presentWithWindow(context, std::move(alert));
    } else if (plan.next == Next::prompt) {
        // The release is dereferenced without a test: planCheck must supply one whenever it
        // answers prompt or previousFailure.
        co_await promptUpdate(context, *plan.release, plan.forced);
    } else if (plan.next == Next::previousFailure) {
        std::string description = plan.previousFailure->localizedDescription();
        co_await showUpdateFailure(context, std::move(description), *plan.release, plan.forced);
    }
}

}  // namespace DriveUpdateCheck
