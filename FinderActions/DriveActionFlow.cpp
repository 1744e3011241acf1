// The protect and unprotect flow: every selected item in turn, its node from the account's store,
// the checks, the service call, the stored result and the file manager told, one result line per
// item, then the summary in the panel.
//
// The service client, the store and the shared state block: they run on the worker pool, so the
// panel and the watchdog go on meanwhile. Values used across a wait are named in statements of
// their own (see Platform/Async/Task.h).
#include "FinderActions/DriveActionViewController.h"

#include "Platform/FileProvider/Error.h"
#include "Platform/PlatformWords.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveSharedStateApply.h"
#include "Shared/DriveSharedStateClientFactory.h"
#include "Shared/DriveSharedStateCredentials.h"
#include "Shared/DriveSharedStateStore.h"

#include <filesystem>

namespace FP = Platform::FileProvider;
using namespace Platform::Async;

namespace {

const char* const cannotOperateTitle = "操作できません";
const char* const protectFailedTitle = "ファイルを保護できませんでした。";
const char* const unprotectFailedTitle = "ファイルの保護を解除できませんでした。";
const char* const noRightTitle = "操作が拒否されました";
const char* const anotherUser = "別のユーザー";

// A line that names the item; built twice: with the name as the panel shows it, and as a log line
// may show it.
using Line = std::function<std::string(const std::string& name)>;

// Tests the node type before the place, so a folder outside a shared folder gets only the folder
// text. Whether there is a refusal depends on the node alone and never on the name. protect() and
// unprotect() rely on that: they call this a second time with the log name and dereference the
// answer without testing it.
std::optional<std::string> refusal(const DriveNode& node, const std::string& name) {
    if (node.nodeType != NodeType::file) return name + "は、フォルダのため保護できません。ファイルを選択してください。";
    if (!node.isUnderSharedFolder()) return name + "は、共有フォルダ配下ではないため保護できません。";
    return std::nullopt;
}

// Serves both ways of finding a protected file: the stored node already says so, or the service
// answers status 1.
std::string alreadyProtected(const std::string& name, const std::string& protector) {
    return name + " は " + protector + " により保護されています。変更が受け付けられない場合がありますのでご注意ください。";
}

// Falls back to the "another user" text at any of three gaps: no node, a node without protection,
// or protection without a user name.
std::string protectorName(const std::optional<DriveNode>& node) {
    if (node && node->fileProtected && node->fileProtected->userName) return *node->fileProtected->userName;
    return anotherUser;
}

// The protector as a log line shows it.
std::string protectorForLog(const std::optional<FileProtected>& protector) {
    // Either half may be missing on its own: user id 42 without a name gives
    // "FileProtected(userId: 42, userName: none)".
    if (!protector) return "none";
    std::string id = protector->userId ? std::to_string(*protector->userId) : "none";
    std::string name = protector->userName ? DriveLog::nameForLog(*protector->userName) : "none";
    return "FileProtected(userId: " + id + ", userName: " + name + ")";
}

// Opens the store anew on each call and blocks while it reads, so callers run it through
// offload(). A failing store and an unknown id look the same to them: performAction() reports the
// item as not found, and resolveNodeId() goes on to ask the file manager.
std::optional<DriveNode> storedNode(const std::string& nodeId) {
    try {
        auto store = DriveSharedState::openMetadataStore();
        return store.node(nodeId);
    } catch (...) {
        return std::nullopt;  // a store that cannot answer finds no node
    }
}

}  // namespace

// Rethrows the stored exception to find its type again. Handlers are tried in order, so
// std::exception has to stay below the specific types; placed higher it would take any of them
// derived from it and the user would read what() instead of the intended message. The null test
// comes first because rethrowing a null pointer is undefined.
std::string DriveActionViewController::localizedDescription(const std::exception_ptr& error) {
    if (!error) return "";
    try {
        std::rethrow_exception(error);
    } catch (const DriveAPIError& e) {
        return e.localizedDescription();
    } catch (const Platform::TransportError& e) {
        return userMessage(e);
    } catch (const DecodingError& e) {
        return userMessage(e);
    } catch (const FP::Error& e) {
        return e.localizedDescription();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "不明なエラーが発生しました。";
    }
}

// The log counterpart of localizedDescription(): it takes what() for every standard exception and
// escapes it, so the text is not meant for the panel.
std::string DriveActionViewController::textDescription(const std::exception_ptr& error) {
    if (!error) return "no error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return DriveLog::escapedForLog(e.what());
    } catch (...) {
        return "unknown error";
    }
}

std::optional<std::string> DriveActionViewController::protectPrecondition(const DriveNode& node) {
    return refusal(node, node.name);
}

// Yields null if the manager function is unset, if it gives no manager, or if the manager has
// nothing for the domain, so callers have to test the result. The domain is worked out again on
// each call.
std::shared_ptr<FP::DomainManager> DriveActionViewController::domainManager() {
    auto manager = manager_ ? manager_() : nullptr;
    return manager ? manager->managerForDomain(currentDomain()) : nullptr;
}

// MARK: Recording outcomes

Task<> DriveActionViewController::record(Outcome outcome) {
    // Nothing in the flow sets this back, so one failed item among several is enough for the error
    // form of the summary title.
    if (!outcome.success) hadError_ = true;
    results_.push_back(outcome.line);
    // The lambda refers to outcome by reference. That works because outcome is a by-value
    // parameter, kept in the coroutine's frame until the wait is over; a reference parameter could
    // dangle here.
    co_await offload([&] { DriveSharedState::queueNotification(outcome.notificationTitle, outcome.line); });
    DriveLog::log(DriveLog::Level::debug, "action: " + outcome.notificationTitle + " / " + outcome.lineForLog);
}

// The argument goes to the log only. The user's line names no item, so it can double as the log
// line, and two missing items give two identical lines in the panel.
Task<> DriveActionViewController::recordNodeNotFound(std::string identifierForLog) {
    DriveLog::log(DriveLog::Level::info, "action: ノード未取得 " + identifierForLog);
    std::string line = Platform::PlatformWords::adapt(
        "対象のファイル情報を取得できませんでした。Finder を開き直してから再度お試しください。");
    Outcome outcome{cannotOperateTitle, line, line, false};
    co_await record(std::move(outcome));
}

// MARK: The flow

Task<> DriveActionViewController::performAction(std::string actionIdentifier, std::vector<ActionItem> items,
                                                std::string title) {
    (void)title;  // the summary uses it; the items do not
    std::shared_ptr<DriveAPIClient> client =
        co_await offload([&] { return std::shared_ptr<DriveAPIClient>(DriveSharedState::makeAPIClient()); });
    // Without a client the whole run ends with a single outcome, however many items were selected.
    if (!client) {
        std::string line = "Velmora Drive にログインしていません。";
        Outcome outcome{cannotOperateTitle, line, line, false};
        co_await record(std::move(outcome));
        co_return;
    }
    // Read once for the whole run and used only for the right to unprotect. Having no session does
    // not stop the run; the empty id is passed on and canUnprotect() decides.
    std::optional<std::int64_t> userId = co_await offload([&]() -> std::optional<std::int64_t> {
        auto session = DriveSharedState::loadSession();
        if (!session) return std::nullopt;
        return session->userId;
    });

    // Each item is awaited before the next one starts, so results_ keeps the order of the
    // selection. An exception from the service call is caught inside protect() or unprotect() and
    // becomes that item's result line, so the items after it still get their turn.
    for (const ActionItem& item : items) {
        if (!item.identifier) {
            std::string nameForLog = DriveLog::nameForLog(item.unmappedName);
            co_await recordNodeNotFound(std::move(nameForLog));
            continue;
        }
        const std::string given = DriveLog::escapedForLog(item.identifier->rawValue());
        std::optional<std::string> nodeId = co_await resolveNodeId(*item.identifier);
        std::optional<DriveNode> node;
        // The id may come from the file manager rather than the store, in which case
        // resolveNodeId() has not checked it against the store. This lookup can therefore still
        // find nothing, and both kinds of miss end in the same outcome below.
        if (nodeId) node = co_await offload([&] { return storedNode(*nodeId); });
        if (!node) {
            co_await recordNodeNotFound(given);
            continue;
        }
        if (actionIdentifier == protectActionIdentifier) {
            co_await protect(std::move(*node), client);
        } else if (actionIdentifier == unprotectActionIdentifier) {
            co_await unprotect(std::move(*node), client, userId);
        } else {
            // Reached only for an item whose node was found, so an unknown action gives one such
            // line per found item and the usual not-found line for the others.
            std::string line = "不明な操作です: " + actionIdentifier;
            std::string lineForLog = "不明な操作です: " + DriveLog::escapedForLog(actionIdentifier);
            Outcome outcome{cannotOperateTitle, line, lineForLog, false};
            co_await record(std::move(outcome));
        }
    }
}

// Tries the identifier as a node id in the local store first. Only if that misses does it take the
// longer way through the file manager, from identifier to visible URL and from that URL back to an
// identifier, and return the second identifier. The result is empty if there is no domain or if
// either question fails.
Task<std::optional<std::string>> DriveActionViewController::resolveNodeId(FP::ItemIdentifier identifier) {
    const std::string text = identifier.rawValue();
    const bool stored = co_await offload([&] { return storedNode(text).has_value(); });
    if (stored) co_return text;

    // domainManager() would not do here, because the second question below goes to the manager
    // itself and not to the domain's manager.
    auto manager = manager_ ? manager_() : nullptr;
    auto domain = manager ? manager->managerForDomain(currentDomain()) : nullptr;
    if (!domain) co_return std::nullopt;

    const std::string given = DriveLog::escapedForLog(text);
    std::filesystem::path url;
    // Only gives the variable a value ahead of the try block. It is either overwritten by the
    // second answer or the function returns from the handler, so the root is not returned by
    // default.
    FP::ItemIdentifier resolved = FP::ItemIdentifier::rootContainer();
    try {
        // Turns the callback into something to await. Every branch completes done exactly once,
        // and a missing URL is turned into an exception, so one handler below covers all failures.
        // The inner lambda copies done because the outer one may have returned by the time the
        // answer arrives.
        url = co_await fromCallback<std::filesystem::path>([&](Completion<std::filesystem::path> done) {
            domain->getUserVisibleURL(identifier, [done](std::optional<std::filesystem::path> found, std::exception_ptr error) {
                if (error) done.fail(error);
                else if (!found) done.fail(std::make_exception_ptr(std::runtime_error("no URL")));
                else done(std::move(*found));
            });
        });
        resolved = co_await fromCallback<FP::ItemIdentifier>([&](Completion<FP::ItemIdentifier> done) {
            manager->getIdentifierForUserVisibleFile(
                url, [done](std::optional<FP::ItemIdentifier> item, std::optional<std::string>, std::exception_ptr error) {
                    // Neither an error nor an identifier is no answer either.
                    if (error) done.fail(error);
                    else if (!item) done.fail(std::make_exception_ptr(std::runtime_error("no identifier")));
                    else done(std::move(*item));
                });
        });
    } catch (...) {
        DriveLog::log(DriveLog::Level::error,
                      "action: 識別子解決失敗 " + given + ": " + textDescription(std::current_exception()));
        co_return std::nullopt;
    }
    DriveLog::log(DriveLog::Level::debug, [&] {
        return "action: 識別子解決 " + given + " → " + DriveLog::escapedForLog(resolved.rawValue()) + " (" +
               DriveLog::nameForLog(url.filename().string()) + ")";
    });
    co_return resolved.rawValue();
}

// The checks run from local to remote, and each one that fails records its outcome and returns
// before the service is called. The protection test stands before the rights test, so a user
// without rights on a protected file is told who protects it and not that access was refused.
Task<> DriveActionViewController::protect(DriveNode node, std::shared_ptr<DriveAPIClient> client) {
    const std::string name = node.name;
    const std::string nameForLog = DriveLog::nameForLog(name);
    std::optional<std::string> refused = refusal(node, name);
    if (refused) {
        Outcome outcome{protectFailedTitle, *refused, *refusal(node, nameForLog), false};
        co_await record(std::move(outcome));
        co_return;
    }
    // This judges by the stored copy. A protection the copy does not know of yet gets past here
    // and comes back from the service as status 1.
    if (node.fileProtected) {
        std::optional<DriveNode> current = node;
        std::string protector = protectorName(current);
        std::string protectorLogged = DriveLog::nameForLog(protector);
        Outcome outcome{"ファイルはすでに保護されています。", alreadyProtected(name, protector),
                        alreadyProtected(nameForLog, protectorLogged), false};
        co_await record(std::move(outcome));
        co_return;
    }
    if (!node.canProtect()) {
        Outcome outcome{noRightTitle, name + "は、権限がないため操作が拒否されました。",
                        nameForLog + "は、権限がないため操作が拒否されました。", false};
        co_await record(std::move(outcome));
        co_return;
    }

    ProtectNodeResponse reply;
    // The language forbids co_await inside a catch handler, and record() has to be awaited. The
    // exception is therefore kept here and dealt with after the try block.
    std::exception_ptr failure;
    try {
        reply = co_await offload([&](std::stop_token stop) { return client->protectNode(node, stop); });
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        DriveLog::log(DriveLog::Level::error, "protect: 失敗 " + nameForLog + ": " + textDescription(failure));
        const std::string description = localizedDescription(failure);
        // The line break puts the reason under the item's own line, so one failed item can take
        // two or more lines in the summary.
        Outcome outcome{protectFailedTitle, name + "を保護できませんでした。\n" + description,
                        nameForLog + "を保護できませんでした。\n" + description, false};
        co_await record(std::move(outcome));
        co_return;
    }
    DriveLog::log(DriveLog::Level::debug, [&] {
        std::optional<FileProtected> protector;
        if (reply.targetNode) protector = reply.targetNode->fileProtected;
        return "protect: status=" + std::to_string(reply.status) + " fileProtected=" + protectorForLog(protector);
    });

    if (reply.status == 0) {
        // Done for status 0 only, where the protection was just made by this request. With status
        // 1 the protector may be someone else, whose id must not be taken for the current user's.
        // Each level is optional and is tested before the id is read.
        if (reply.targetNode && reply.targetNode->fileProtected && reply.targetNode->fileProtected->userId) {
            const std::int64_t protectorId = *reply.targetNode->fileProtected->userId;
            co_await offload([&] { DriveSharedState::fillMissingUserId(protectorId); });
        }
        // A reply without a node falls back to the node as it was looked up, so applyResult()
        // still runs and the file manager is still signalled.
        DriveNode result = reply.targetNode ? *reply.targetNode : node;
        co_await applyResult(std::move(result));
        Outcome outcome{"ファイルを保護しました。", name + "は、保護されました。解除するまで他のユーザーは編集できなくなります。",
                        nameForLog + "は、保護されました。解除するまで他のユーザーは編集できなくなります。", true};
        co_await record(std::move(outcome));
    } else if (reply.status == 1) {
        // The stored copy had no protection, or the flow would have returned earlier, so the
        // service's node is saved to bring the copy up to date. The outcome still counts as an
        // error, because this request protected nothing.
        if (reply.targetNode) {
            DriveNode result = *reply.targetNode;
            co_await applyResult(std::move(result));
        }
        std::string protector = protectorName(reply.targetNode);
        std::string protectorLogged = DriveLog::nameForLog(protector);
        Outcome outcome{"ファイルはすでに保護されています。", alreadyProtected(name, protector),
                        alreadyProtected(nameForLog, protectorLogged), false};
        co_await record(std::move(outcome));
    } else {
        // Any other status leaves the store alone and shows the bare number, so status 7 ends the
        // line with "(status=7)".
        const std::string status = "(status=" + std::to_string(reply.status) + ")";
        Outcome outcome{protectFailedTitle, name + "を保護できませんでした。" + status,
                        nameForLog + "を保護できませんでした。" + status, false};
        co_await record(std::move(outcome));
    }
}

// Mirrors protect() with the protection test turned round: a node whose stored copy shows no
// protection ends here without a service call. The right to unprotect also depends on the user's
// id, which is why it is passed in.
Task<> DriveActionViewController::unprotect(DriveNode node, std::shared_ptr<DriveAPIClient> client,
                                            std::optional<std::int64_t> userId) {
    const std::string name = node.name;
    const std::string nameForLog = DriveLog::nameForLog(name);
    std::optional<std::string> refused = refusal(node, name);
    if (refused) {
        Outcome outcome{unprotectFailedTitle, *refused, *refusal(node, nameForLog), false};
        co_await record(std::move(outcome));
        co_return;
    }
    if (!node.fileProtected) {
        Outcome outcome{unprotectFailedTitle, name + "は保護されていません。", nameForLog + "は保護されていません。", false};
        co_await record(std::move(outcome));
        co_return;
    }
    if (!node.canUnprotect(userId)) {
        Outcome outcome{noRightTitle, name + "は、権限がないため操作が拒否されました。",
                        nameForLog + "は、権限がないため操作が拒否されました。", false};
        co_await record(std::move(outcome));
        co_return;
    }

    ProtectNodeResponse reply;
    // Kept for use after the try block for the same reason as in protect(): the outcome cannot be
    // awaited inside the handler.
    std::exception_ptr failure;
    try {
        reply = co_await offload([&](std::stop_token stop) { return client->unprotectNode(node, stop); });
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        DriveLog::log(DriveLog::Level::error, "unprotect: 失敗 " + nameForLog + ": " + textDescription(failure));
        const std::string description = localizedDescription(failure);
        Outcome outcome{unprotectFailedTitle, name + "の保護を解除できませんでした。\n" + description,
                        nameForLog + "の保護を解除できませんでした。\n" + description, false};
        co_await record(std::move(outcome));
        co_return;
    }
    DriveLog::log(DriveLog::Level::debug, "unprotect: status=" + std::to_string(reply.status));

    if (reply.status == 0) {
        DriveNode result = reply.targetNode ? *reply.targetNode : node;
        co_await applyResult(std::move(result));
        Outcome outcome{"ファイルの保護を解除しました。", name + "の保護を解除しました。", nameForLog + "の保護を解除しました。", true};
        co_await record(std::move(outcome));
        co_return;
    }
    // Saves the service's view of the node and then goes on to the common failure line below.
    // Status 1 is thus reported like any other nonzero status; it differs only in refreshing the
    // stored copy when a node came back.
    if (reply.status == 1 && reply.targetNode) {
        DriveNode result = *reply.targetNode;
        co_await applyResult(std::move(result));
    }
    const std::string status = "(status=" + std::to_string(reply.status) + ")";
    Outcome outcome{unprotectFailedTitle, name + "の保護を解除できませんでした。" + status,
                    nameForLog + "の保護を解除できませんでした。" + status, false};
    co_await record(std::move(outcome));
}

// The store write is awaited before any signal goes out, so questions the system asks because of a
// signal come after the write. Swapping the two could let it read the old state.
Task<> DriveActionViewController::applyResult(DriveNode node) {
    // Store errors are dropped: the service did act, and the next poll heals the local copy.
    co_await offload([&] {
        std::vector<DriveNode> listing{node};
        DriveSharedState::applyFolderListing(listing, std::nullopt);
    });
    // Without a domain the store has been updated but nobody is signalled, and the item's outcome
    // stays the same.
    auto domain = domainManager();
    if (!domain) co_return;
    // The system then asks the extension for what changed, and the item's decoration follows.
    domain->signalEnumerator(FP::ItemIdentifier::workingSet(), [](std::exception_ptr) {});
    // The parent folder is signalled only when the node names one. Errors of both signals are
    // ignored, so they cannot turn a finished service action into a failure.
    if (node.parentNodeId) domain->signalEnumerator(FP::ItemIdentifier(*node.parentNodeId), [](std::exception_ptr) {});
}
