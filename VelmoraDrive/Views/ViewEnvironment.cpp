/*
 * Binds one shared controller to what the views use: its change signal feeds a coalescer, and its
 * operations become the callables in the actions member. Those callables and the answer to adding
 * a domain hold the controller weakly, so a late click or reply after it is gone does nothing.
 * Tasks started here run on the controller's own executor.
 */
#include "VelmoraDrive/Views/ViewEnvironment.h"

#include "Platform/Desktop/Application.h"
#include "Platform/Desktop/QtChangeCoalescer.h"
#include "Shared/DriveSharedStateAccounts.h"

namespace Views {

using Platform::Async::Task;

namespace {
// Coroutines taking the controller by value, so a task outlives nothing it refers to.
Task<> requestLogout(std::weak_ptr<DriveController> weak) {
    // The locked pointer lives in the coroutine frame across the await, so the controller stays
    // alive until its operation ends. With an expired one the task simply completes.
    if (auto controller = weak.lock()) co_await controller->requestLogout();
}
Task<> logout(std::weak_ptr<DriveController> weak) {
    if (auto controller = weak.lock()) co_await controller->logout();
}
}  // namespace

ViewEnvironment::ViewEnvironment(std::shared_ptr<DriveController> controller, Platform::Application* application)
    : controller_(std::move(controller)),
      application_(application),
      changes_(std::make_unique<Platform::QtChangeCoalescer>()) {
    connection_ = controller_->objectWillChange.connect(changes_->notifier());
    std::weak_ptr<DriveController> weak = controller_;
    actions.requestLogout = [weak] { return Views::requestLogout(weak); };
    actions.logout = [weak] { return Views::logout(weak); };
    actions.beginRelogin = [weak] {
        if (auto controller = weak.lock()) controller->beginRelogin();
    };
}

ViewEnvironment::~ViewEnvironment() = default;

Platform::Async::TaskHandle ViewEnvironment::start(std::function<Task<>()> task) const {
    // An action left empty gives a default handle and starts nothing, so callers need not test it
    // first.
    if (!task) return {};
    return Platform::Async::spawn(controller_->executor(), [task = std::move(task)]() -> Task<> { co_await task(); });
}

void ViewEnvironment::showMainWindow() const {
    // The controller's application when it has one, else the one given here.
    if (application_ && application_ != controller_->parts().application) application_->activate();
    controller_->showMainWindow();
}

void ViewEnvironment::showSignIn() const {
    // Set before the window is raised, so it comes forward with the sign-in section already
    // selected.
    controller_->selectedSection = Section::login;
    showMainWindow();
}

void ViewEnvironment::terminate() const {
    if (application_) application_->terminate();
}

void ViewEnvironment::addDomain() const {
    auto manager = controller_->parts().fileProviderManager;
    if (!manager) return;
    const Platform::FileProvider::Domain domain = DriveController::makeDomain(DriveSharedState::currentAccount());
    std::weak_ptr<DriveController> weak = controller_;
    // The answer is posted to this executor before the weak pointer is locked, so the controller
    // is only touched there, whichever thread the manager replies on.
    Platform::Async::MainExecutor* where = &controller_->executor();
    manager->addDomain(domain, [weak, where, domain](std::exception_ptr error) {
        where->post([weak, where, domain, error] {
            auto self = weak.lock();
            if (!self) return;
            Platform::Async::spawn(*where, [self, domain, error]() -> Task<> {
                co_await self->handleAddDomainResult(error, domain);
            });
        });
    });
}

}  // namespace Views
