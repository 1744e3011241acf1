// The panel's state, its entry points, the watchdog and closing. The flow itself is in
// DriveActionFlow.cpp.
#include "FinderActions/DriveActionViewController.h"

#include "Shared/DriveLog.h"
#include "Shared/DriveSharedStateAccounts.h"

namespace FP = Platform::FileProvider;
using namespace Platform::Async;

// The executor is held by reference and has to outlive the controller and its tasks.
DriveActionViewController::DriveActionViewController(MainExecutor& executor, ExtensionContext context,
                                                     std::function<std::shared_ptr<FP::Manager>()> manager)
    : executor_(executor), context_(std::move(context)), manager_(std::move(manager)) {}

void DriveActionViewController::setView(std::function<void()> refresh) { view_ = std::move(refresh); }

void DriveActionViewController::setOnActionEnded(std::function<void()> ended) { onActionEnded_ = std::move(ended); }

void DriveActionViewController::viewLoaded() {
    refreshUI();
    DriveLog::log(DriveLog::Level::debug, std::string("action: loadView finished=") + (finished_ ? "true" : "false"));
}

// Without a window the state is still kept, and viewLoaded() shows it later.
void DriveActionViewController::refreshUI() {
    if (view_) view_();
}

std::string DriveActionViewController::title(const std::string& actionIdentifier) {
    return actionIdentifier == protectActionIdentifier ? "ファイルを保護する" : "ファイルの保護を解除する";
}

// Worked out on each call and not cached, so it follows the account selected at that moment.
FP::Domain DriveActionViewController::currentDomain() {
    auto account = DriveSharedState::currentAccount();
    std::string identifier = account ? DriveSharedState::domainIdentifierPrefix + DriveSharedState::accountKey(*account)
                                     : DriveSharedState::legacyDomainIdentifier;
    return FP::Domain{identifier, ""};
}

void DriveActionViewController::prepareForAction(const std::string& actionIdentifier, std::vector<ActionItem> items) {
    // Comes before everything else, since the domain logged below and the tasks started later work
    // with the selected account.
    if (context_.domainIdentifier) DriveSharedState::selectAccount(*context_.domainIdentifier);
    DriveLog::log(DriveLog::Level::debug, [&] {
        return "action: prepare " + DriveLog::escapedForLog(actionIdentifier) + " items=" + std::to_string(items.size()) +
               " domain=" + currentDomain().identifier;
    });
    std::string panelTitle = title(actionIdentifier);
    showWorking(panelTitle);

    // Both tasks hold the controller until they end, whatever happens to the panel meanwhile.
    auto self = shared_from_this();
    spawn(executor_, [self, panelTitle]() -> Task<> { co_await self->watchdog(panelTitle); });
    // The items are moved away here, so the log line that counts them has to stay above. If the
    // watchdog ended the panel's work first, the summary call changes nothing, but the ended
    // callback still runs once the action is through.
    actionTask_ = spawn(executor_, [self, actionIdentifier, items = std::move(items), panelTitle]() -> Task<> {
        co_await self->performAction(actionIdentifier, items, panelTitle);
        self->finishWithSummary(panelTitle);
        if (self->onActionEnded_) self->onActionEnded_();
    });
}

void DriveActionViewController::showWorking(const std::string& title) {
    stateTitle_ = title;
    stateMessage_ = "処理中…";
    refreshUI();
}

Task<> DriveActionViewController::watchdog(std::string title) {
    co_await sleepFor(watchdogTimeout);  // cancelled: as if the time had passed
    // The watchdog and finishWithSummary() both test and set finished_ on the main thread, so the
    // first one decides what the panel shows and no lock is needed. A timeout does not stop the
    // action: its items go on and still queue their notifications.
    if (finished_) co_return;
    finished_ = true;
    stateTitle_ = title + "（タイムアウト）";
    stateMessage_ = "サーバーからの応答がありません。しばらくしてから再度お試しください。";
    refreshUI();
}

void DriveActionViewController::prepareForError(const std::exception_ptr& error) {
    DriveLog::log(DriveLog::Level::error, "action: prepare(forError) " + textDescription(error));
    // No task is started on this path, so the panel is finished from the start and OK is there at
    // once.
    finished_ = true;
    auto fileProviderError = FP::Error::from(error);
    if (fileProviderError && fileProviderError->is(FP::Error::Code::notAuthenticated)) {
        stateTitle_ = "ログインが必要です";
        stateMessage_ =
            "Velmora Drive にログインしていないか、ログインの有効期限が切れています。Velmora Drive "
            "アプリを開いてログインしてください。";
    } else {
        stateTitle_ = "エラー";
        stateMessage_ = localizedDescription(error);
    }
    refreshUI();
}

void DriveActionViewController::closeAction() {
    DriveLog::log(DriveLog::Level::debug, "action: dismiss");
    // The callback may be unset, and calling an empty std::function would throw.
    if (context_.completeRequest) context_.completeRequest();
}

void DriveActionViewController::finishWithSummary(const std::string& title) {
    // Keeps the timeout text in place when the action ends after the watchdog has fired.
    if (finished_) return;
    finished_ = true;
    // One failure marks the whole run: with two successes and one error the title still gets the
    // error suffix.
    stateTitle_ = hadError_ ? title + "（エラー）" : title;
    std::string joined;
    for (std::size_t i = 0; i < results_.size(); ++i) {
        // The break goes between lines only, so results "A" and "B" give "A\nB" with nothing
        // trailing.
        if (i > 0) joined += "\n";
        joined += results_[i];
    }
    // Every handled item leaves a line, so the text is empty only when the selection itself was
    // empty.
    stateMessage_ = joined.empty() ? "対象のファイルが見つかりません。" : joined;
    refreshUI();
}
