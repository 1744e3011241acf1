/*
 * Turns a command line into one run of the action controller under a Qt event loop. Parsing yields
 * either a command or an error text, and a command leads to a controller that shows a prepared
 * error or receives the items resolved from the paths. The controller's callbacks decide when the
 * loop quits, and with --print-result they also set the exit status. The lambdas share the
 * controller, the panel and the status by reference, so these must outlive the loop.
 */
#include "FinderActions/FinderActionsMain.h"

#include "FinderActions/ActionSelection.h"
#include "FinderActions/DriveActionPanel.h"
#include "Platform/Bundle.h"
#include "Platform/Desktop/QtMainExecutor.h"
#include "Platform/Desktop/QtTranslations.h"
#include "Platform/FileProvider/ManagerConnection.h"
#include "Shared/DriveLog.h"

#include <QApplication>
#include <QCoreApplication>

#include <charconv>
#include <iostream>
#include <memory>

namespace FP = Platform::FileProvider;
using namespace Platform::Async;

namespace {

const char* const usage =
    "usage: VelmoraDriveFPUI [--print-result] --action protect|unprotect|<identifier> [--] <paths…>\n"
    "       VelmoraDriveFPUI [--print-result] --error <domain> <code> [description]\n";

}  // namespace

std::string actionIdentifierFor(const std::string& value) {
    if (value == "protect") return DriveActionViewController::protectActionIdentifier;
    if (value == "unprotect") return DriveActionViewController::unprotectActionIdentifier;
    return value;
}

std::variant<FinderActionsCommand, std::string> parseFinderActionsCommand(const std::vector<std::string>& arguments) {
    FinderActionsCommand command;
    std::size_t i = 0;
    if (i < arguments.size() && arguments[i] == "--print-result") {
        command.printResult = true;
        ++i;
    }
    if (i >= arguments.size()) return std::string("--action or --error is missing");
    const std::string& mode = arguments[i++];
    if (mode == "--action") {
        if (i >= arguments.size()) return std::string("--action needs an action");
        command.actionIdentifier = actionIdentifierFor(arguments[i++]);
        // Just one "--" is skipped: `--action protect -- -- a` gives the paths "--" and "a". An
        // empty list of paths is accepted.
        if (i < arguments.size() && arguments[i] == "--") ++i;
        for (; i < arguments.size(); ++i) command.paths.emplace_back(arguments[i]);
        return command;
    }
    if (mode == "--error") {
        // Two or three arguments must remain after --error. The subtraction cannot wrap, because i
        // has only moved past arguments that exist.
        if (arguments.size() - i < 2 || arguments.size() - i > 3) return std::string("--error needs a domain, a code and at most a description");
        command.errorDomain = arguments[i];
        const std::string& code = arguments[i + 1];
        auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), command.errorCode);
        // from_chars stops at the first character that does not fit, so "12x" leaves end short of
        // the text's end. Empty text or a number too large for an int sets ec instead.
        if (ec != std::errc() || end != code.data() + code.size()) return "the error code is not a whole number: " + code;
        if (arguments.size() - i == 3) command.errorDescription = arguments[i + 2];
        return command;
    }
    return "unknown option: " + mode;
}

int runFinderActions(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    auto parsed = parseFinderActionsCommand(arguments);
    if (auto* wrong = std::get_if<std::string>(&parsed)) {
        std::cerr << *wrong << "\n" << usage;
        return 2;
    }
    const FinderActionsCommand command = std::get<FinderActionsCommand>(std::move(parsed));
    auto bundle = Platform::Bundle::main();
    DriveLog::log(DriveLog::Level::info,
                  "launch: VelmoraDriveFPUI " + bundle.shortVersion() + " (" + bundle.version() + ")");

    // Qt reads no option of ours: a path may be named like one of its own ("-reverse").
    int qtArgc = 1;
    // Qt refers to the count and the array for as long as the application object lives, so both
    // are declared before it.
    char* qtArgv[] = {argv[0], nullptr};
    std::unique_ptr<QCoreApplication> application;
    // Printing needs no window, so the core application is enough and no display is required; the
    // panel's widgets need QApplication.
    if (command.printResult)
        application = std::make_unique<QCoreApplication>(qtArgc, qtArgv);
    else
        application = std::make_unique<QApplication>(qtArgc, qtArgv);
    Platform::installToolkitTranslations();

    // Only print() changes this, so a run with a panel returns 0 whatever the outcome of its
    // action.
    int status = 0;
    {
        // The inner block makes the executor, the controller and the panel go while the Qt
        // application still exists.
        QtMainExecutor executor(Platform::sharedClock());
        executor.setFailureSink([](std::exception_ptr failure) {
            DriveLog::log(DriveLog::Level::error, "action: " + DriveLog::escapedForLog(describeFailure(failure)));
        });
        std::shared_ptr<FP::Manager> manager = FP::connectManager();
        std::shared_ptr<DriveActionViewController> controller;
        std::unique_ptr<DriveActionPanel> panel;
        bool completed = false;

        auto print = [&] {
            std::cout << controller->stateTitle() << "\n" << controller->stateMessage() << std::endl;
            // An --error run has no action identifier, so it reports 1 even if hadError() is
            // false.
            status = controller->hadError() || !command.actionIdentifier ? 1 : 0;
        };
        // The process ends once the request is complete and the action task has ended too, so
        // items still running after the watchdog are processed, stored and notified.
        auto endIfDone = [&] {
            // Reached from both the completed request and the ended action, so either may come
            // first and the later one quits.
            if (completed && controller->isActionTaskDone()) QCoreApplication::quit();
        };
        auto completeRequest = [&] {
            completed = true;
            // The panel disappears at once, although the loop may keep running for unfinished
            // items. With --print-result there is no panel.
            if (panel) panel->hide();
            endIfDone();
        };
        auto makeController = [&](std::optional<std::string> domainIdentifier) {
            ExtensionContext context{std::move(domainIdentifier), completeRequest};
            controller = std::make_shared<DriveActionViewController>(executor, std::move(context), [manager] { return manager; });
            if (command.printResult) {
                // Here the end of the action is enough to quit once the result is printed;
                // `completed` is not consulted.
                controller->setOnActionEnded([&] {
                    print();
                    QCoreApplication::quit();
                });
            } else {
                controller->setOnActionEnded(endIfDone);
                panel = std::make_unique<DriveActionPanel>(controller);
                panel->show();
                panel->raise();
                panel->activateWindow();
            }
        };

        if (!command.actionIdentifier) {
            makeController(std::nullopt);
            FP::Error error(command.errorDomain, command.errorCode, command.errorDescription);
            controller->prepareForError(error.pointer());
            if (command.printResult) {
                // The error's text is ready as soon as it is prepared, so it is printed without
                // ever starting the event loop.
                print();
                return status;
            }
        } else {
            spawn(executor, [&]() -> Task<> {
                Task<ActionSelection> resolving = resolveSelection(command.paths, *command.actionIdentifier, manager);
                // Takes the selection's place if the timeout comes first; the controller is then
                // still created and prepared, with these default values.
                ActionSelection none;
                // A host that never answers must not keep the panel from ever being shown.
                ActionSelection selection =
                    co_await firstResult(DriveActionViewController::watchdogTimeout, std::move(none), std::move(resolving));
                // This must come before prepareForAction: it creates the controller and installs
                // the end callback, so even an action that ends quickly is noticed.
                makeController(selection.domainIdentifier);
                controller->prepareForAction(*command.actionIdentifier, std::move(selection.items));
            });
        }
        QCoreApplication::exec();
        // The panel goes first, while the controller it was given and the executor still exist.
        panel.reset();
    }
    return status;
}
