/*
 * Assembles the running program and keeps its parts alive until the Qt loop ends. main settles
 * whether this process is the one instance, makes a DriveApp, attaches the services to it and runs
 * the loop; the constructor wires everything without showing it, and launch makes it visible.
 * Menus and tray call into the one controller or the services, and the controller's change signal
 * comes back through the coalescer to refresh. The services are attached after construction, since
 * they need the finished application, and before launch, whose steps call on them.
 */
#include "VelmoraDrive/App/DriveApp.h"

#include "FileProviderMount/ManagerClient.h"
#include "Platform/Bundle.h"
#include "Platform/Defaults.h"
#include "Platform/Desktop/QtAlertPresenter.h"
#include "Platform/Desktop/QtNotificationCenter.h"
#include "Platform/Desktop/QtTranslations.h"
#include "Platform/Desktop/QtWorkspace.h"
#include "Platform/FileProvider/ManagerConnection.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveServiceConfiguration.h"
#include "VelmoraDrive/App/DriveAppServices.h"
#include "VelmoraDrive/App/SingleInstance.h"
#include "VelmoraDrive/DriveApplication.h"
#include "VelmoraDrive/DriveDomainRemoval.h"
#include "VelmoraDrive/Views/MainView.h"
#include "VelmoraDrive/Views/MenuBarView.h"

#include <QApplication>
#include <cstdlib>

using DriveLog::Level;

namespace {

// Something the controller holds that the application owns for longer.
template <typename T>
std::shared_ptr<T> unowned(T& object) {
    // The aliasing constructor with an empty owner gives a pointer that never deletes the object
    // and counts no references. A weak_ptr made from it is expired at once, and the object has to
    // outlive each use of the pointer.
    return std::shared_ptr<T>(std::shared_ptr<void>{}, &object);
}

std::string bundleIdentifier() { return Platform::Bundle::main().identifier.value_or("VelmoraDrive"); }

}  // namespace

DriveApp::DriveApp(Options options) : options_(std::move(options)) {
    services_ = options_.services ? options_.services : std::make_shared<AppServices>();
    auto clock = options_.clock ? options_.clock : Platform::sharedClock();
    executor_ = std::make_unique<Platform::Async::QtMainExecutor>(clock);
    executor_->setFailureSink(DriveApplication::taskFailureLog());
    window_ = std::make_unique<DriveWindow>();
    application_ = std::make_unique<Platform::QtApplication>();
    application_->setMainWindow(window_->widget());
    alerts_ = options_.alertPresenter;
    if (!alerts_) alerts_ = std::make_shared<Platform::QtAlertPresenter>();

    auto parts = DriveController::Parts::ofProcess(*executor_);
    parts.clock = clock;
    // A manager given by the caller wins. With none given, useProcessManager decides between
    // connecting to one and keeping what ofProcess put there.
    if (options_.fileProviderManager) parts.fileProviderManager = options_.fileProviderManager;
    else if (options_.useProcessManager) parts.fileProviderManager = Platform::FileProvider::connectManager();
    parts.notificationCenter = options_.notificationCenter
                                   ? options_.notificationCenter
                                   : std::make_shared<Platform::QtNotificationCenter>("Velmora Drive", bundleIdentifier());
    parts.workspace = options_.workspace ? options_.workspace : std::make_shared<Platform::QtWorkspace>();
    parts.mainWindow = unowned<Platform::MainWindow>(window_->mainWindow());
    parts.application = application_.get();
    parts.ownDefaults = Platform::Defaults::standard();
    if (auto executable = Platform::Bundle::currentExecutable()) {
        parts.loginItem = std::make_shared<Platform::AutostartLoginItem>(bundleIdentifier(), "Velmora Drive", *executable);
    }
    parts.fileStates = DriveDomainRemoval::mountedFileStates();
    // A configuration that fails to load must not stop the start, so the exception ends here and
    // helpSiteURL keeps the value it had.
    try {
        parts.helpSiteURL = DriveServiceConfiguration::load().helpURL;
    } catch (const std::exception&) {
        // No configuration: the help item does nothing (and says so in the log).
    }
    controller_ = DriveController::make(std::move(parts));

    // A burst of field changes is one refresh of the shell's views.
    coalescer_ = std::make_unique<Platform::QtChangeCoalescer>();
    // The connection is kept in a member so that the destructor can cut it before the coalescer is
    // destroyed.
    changeConnection_ = controller_->objectWillChange.connect(coalescer_->notifier());
    QObject::connect(coalescer_.get(), &Platform::QtChangeCoalescer::changed, [this] { refresh(); });

    std::weak_ptr<DriveController> weak = controller_;
    Platform::Application* application = application_.get();
    MainMenuActions actions;
    actions.uninstall = [this] { services_->requestUninstall(*controller_); };
    actions.terminate = [application] { application->terminate(); };
    actions.closeWindow = [this] { window_->mainWindow().performClose(); };
    actions.openHelp = [this] { controller_->openHelp(); };
    actions.exportLogs = [this] { services_->exportLogs(*controller_); };
    actions.showLogsInFinder = [this] { services_->showLogsInFinder(*controller_); };
    actions.checkForUpdates = [this] {
        // The check is a coroutine and a menu callback cannot await it, so it is handed to the
        // executor; true marks it as asked for by the user.
        Platform::Async::spawn(*executor_, services_->checkForUpdates(*controller_, true));
    };
    mainMenu_ = std::make_unique<MainMenu>(window_->widget(), actions);

    // The tray icon takes a model at construction, but the real one needs views_, which is made
    // only below. This one serves until setMenuBarModel replaces it.
    statusItem_ = std::make_unique<StatusItem>(std::make_shared<InterimMenuBarModel>(
        [this] { controller_->showMainWindow(); }, [application] { application->terminate(); }));

    // The window's content and the tray's menu.
    views_ = std::make_unique<Views::ViewEnvironment>(controller_, application_.get());
    // The settings and log page factories are not registered yet: DriveAppServices::attach adds
    // them to views_ after this constructor, so they have to be looked up when a section is
    // selected.
    window_->setContent(new Views::MainView(*views_));
    setMenuBarModel(std::make_shared<Views::MenuBarView>(*views_));

    AppDelegate::Parts delegateParts;
    // The raw pointers among these parts refer to objects held by members declared before
    // delegate_. Members are destroyed in reverse order, so the delegate goes before what it
    // points to.
    delegateParts.controller = controller_;
    delegateParts.application = application_.get();
    delegateParts.mainWindow = &window_->mainWindow();
    delegateParts.alerts = alerts_.get();
    // Read back from the controller because the local parts were moved into it above.
    delegateParts.notificationCenter = controller_->parts().notificationCenter;
    delegateParts.services = services_;
    delegate_ = std::make_unique<AppDelegate>(std::move(delegateParts));
    application_->setDelegate(delegate_.get());
    if (options_.handleSignals) application_->handleTerminationSignals();
    // Gives the tray and the main menu their first state without waiting for a change of the
    // controller.
    refresh();
}

DriveApp::~DriveApp() {
    // Detached first, so that no application event during the teardown reaches a delegate that is
    // about to be destroyed.
    application_->setDelegate(nullptr);
    // The views go before what they read.
    window_->setContent(nullptr);
    // Replaces the MenuBarView, which was built on views_, with a model whose actions do nothing
    // and capture nothing.
    statusItem_->setModel(std::make_shared<InterimMenuBarModel>([] {}, [] {}));
    // sharedController hands out owners that may keep the controller alive past this object, so
    // its signal must be cut here rather than left to the controller's end.
    changeConnection_.reset();
}

void DriveApp::launch() {
    window_->show();
    if (StatusItem::isTrayAvailable()) {
        statusItem_->show();
    } else {
        DriveLog::log(Level::info, "トレイがないため、ウィンドウを入口にします");
    }
    delegate_->applicationDidFinishLaunching();
}

std::shared_ptr<Platform::AlertPresenter> DriveApp::alertPresenter() const { return alerts_; }

void DriveApp::setMenuBarModel(std::shared_ptr<MenuBarModel> model) { statusItem_->setModel(std::move(model)); }

// Reads the current state in full rather than what changed, so one call after a burst of changes
// gives the same result as a call for each.
void DriveApp::refresh() {
    statusItem_->update(controller_->authExpired.get(), controller_->session.get().has_value());
    mainMenu_->setBusy(controller_->isBusy.get());
}

int DriveApp::main(int argc, char** argv) {
    // A second start only tells the first to show its window.
    SingleInstance instance(SingleInstance::standardFolder());
    // Leaves before QApplication or any part of the drive is made. A process that could not open
    // the lock file has the outcome first and goes on.
    if (instance.outcome() == SingleInstance::Outcome::handedOver) return 0;

    // Without a display the program still serves the drive, offscreen.
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    QApplication qt(argc, argv);
    Platform::installToolkitTranslations();
    QApplication::setApplicationName(QStringLiteral("Velmora Drive"));
    QApplication::setDesktopFileName(QString::fromStdString(bundleIdentifier()));
    // In place before DriveApp is constructed, because the constructor calls connectManager when
    // no manager is given.
    Platform::FileProvider::setManagerFactory([] { return FileProviderMount::standardManager(); });

    // Declared outside the block so that it survives it: the application and the services are
    // destroyed at the closing brace, while QApplication still exists and before the manager
    // factory is cleared.
    int status = 0;
    {
        auto services = std::make_shared<DriveAppServices>();
        Options options;
        options.services = services;
        DriveApp app(options);
        services->attach(app);
        // The result is not checked, since the program also runs without the socket; a later start
        // then has nothing to send its request to.
        instance.listen([&app] { app.application().reopen(); });
        app.launch();
        status = QApplication::exec();
    }
    Platform::FileProvider::setManagerFactory(nullptr);
    return status;
}
