/*
 * Runs the uninstall as a chain of coroutines and builds the texts and alerts it shows.
 * Confirmation leads into the uninstall proper, which signs out, removes the program's file
 * provider domains, evacuates conflict copies, shows a summary, deletes data, moves the bundle to
 * the Trash and asks for termination. State such as the busy flag and the preserved places is
 * reached through hooks, while the steps pass their results along as local values. The order
 * matters: unsent files must have reached their new places before the deletion, which is given
 * those places as folders to keep.
 */
#include "VelmoraDrive/Uninstall/DriveUninstall.h"

#include "Platform/Async/Awaitables.h"
#include "Platform/Bundle.h"
#include "Platform/Desktop/AlertPresenter.h"
#include "Platform/Desktop/LoginItem.h"
#include "Platform/Desktop/Workspace.h"
#include "Platform/FileProvider/Manager.h"
#include "Platform/PlatformWords.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveSharedState.h"
#include "VelmoraDrive/Uninstall/DriveUninstallFiles.h"

namespace fs = std::filesystem;
namespace FP = Platform::FileProvider;
using Platform::Async::Completion;
using Platform::Async::Task;

namespace DriveUninstall {

namespace {

void logInfo(const std::string& message) { DriveLog::log(DriveLog::Level::info, message); }

// Calling an empty std::function throws std::bad_function_call, so a hook that was not supplied is
// skipped here.
void call(const std::function<void()>& hook) {
    if (hook) hook();
}

// Shows the alert in front of everything and waits for its answer.
Task<std::size_t> present(const Context& context, Platform::Alert alert) {
    call(context.hooks.activateApplication);
    call(context.hooks.showMainWindow);
    call(context.hooks.activateApplication);
    Platform::AlertPresenter& alerts = *context.parts.alerts;
    // The lambda captures by reference because the coroutine's frame, which holds the alert, stays
    // alive while suspended. The context belongs to the caller, who must keep it until the answer
    // arrives; the callers here await at once. The completion is copied into the inner callback,
    // which may outlive this lambda's call.
    co_return co_await Platform::Async::fromCallback<std::size_t>([&](Completion<std::size_t> done) {
        alerts.present(alert, [done](std::size_t answer) { done(answer); });
    });
}

Platform::Alert okAlert(std::string message, std::string informative) {
    Platform::Alert alert;  // the default style
    alert.messageText = std::move(message);
    alert.informativeText = std::move(informative);
    alert.buttons.push_back(Platform::AlertButton{"OK", false, false});
    return alert;
}

// Every domain of the program; a refused listing is an empty one.
Task<std::vector<FP::Domain>> listDomains(std::shared_ptr<FP::Manager> manager) {
    std::vector<FP::Domain> none;
    // Without a manager the list is empty, so the removal loop has nothing to do and the uninstall
    // continues.
    if (!manager) co_return none;
    co_return co_await Platform::Async::fromCallback<std::vector<FP::Domain>>([&](Completion<std::vector<FP::Domain>> done) {
        manager->getDomains([done](std::vector<FP::Domain> domains, std::exception_ptr error) {
            if (error) domains.clear();
            done(std::move(domains));
        });
    });
}

// Moves the installed bundle and what the install put beside it to the Trash; answers whether the
// bundle went. From anywhere else (a build tree) nothing is moved.
Task<bool> moveBundleToTrash(const Parts& parts) {
    auto identifier = Platform::Bundle::main().identifier;
    // All four conditions must hold before anything is moved. The identifier is compared with the
    // one in the bundle's own Info.plist, so a folder that merely has the right name does not
    // qualify.
    if (!parts.workspace || !parts.bundle || !identifier || !isInstalledBundle(*parts.bundle, *identifier)) {
        DriveLog::log(DriveLog::Level::error, "uninstall: インストールされたアプリではないため、ゴミ箱に入れません");
        co_return false;
    }
    // This one path value is both handed to the recycler and looked up in its answer, so the two
    // spellings cannot differ.
    fs::path bundle = parts.bundle->lexically_normal();
    std::vector<fs::path> items{bundle};
    for (auto& item : itemsInstalledBeside(bundle, *identifier)) items.push_back(std::move(item));
    Platform::Workspace& workspace = *parts.workspace;
    Platform::RecycleResult result = co_await Platform::Async::fromCallback<Platform::RecycleResult>(
        [&](Completion<Platform::RecycleResult> done) {
            workspace.recycle(items, [done](Platform::RecycleResult answer) { done(std::move(answer)); });
        });
    // Success is judged item by item from the new locations, since one error value covers the
    // whole request. An item without a new location is logged and the loop goes on.
    for (const auto& item : items) {
        if (result.newLocations.count(item) > 0) continue;
        DriveLog::log(DriveLog::Level::error, [&] {
            return "uninstall: ゴミ箱に入れられませんでした " + DriveLog::nameForLog(item.filename().string()) + " (" +
                   DriveLog::escapedForLog(result.error.value_or("")) + ")";
        });
    }
    // Comes after the move, because rmdir succeeds only on an empty folder and the service
    // configuration may just have left it.
    removeEmptyConfigurationFolder();
    // The bundle alone decides the answer: a launcher or script that stayed behind is logged but
    // does not bring up the failure alert.
    co_return result.newLocations.count(bundle) > 0;
}

}  // namespace

bool isOwnDomain(const std::string& identifier) {
    // rfind with position 0 tests for a prefix. "VelmoraDrive.abc" matches, while "VelmoraDrive2"
    // does not, because the dot is part of the prefix.
    return identifier == "VelmoraDrive" || identifier.rfind("VelmoraDrive.", 0) == 0;
}

std::string confirmationText(std::size_t pendingCount) {
    std::string text = Platform::PlatformWords::adapt(
        "ログアウトし、この Mac に保存されている Velmora Drive の設定・ログイン情報・ファイルの一覧などの情報・ログをすべて削除してから、"
        "アプリをゴミ箱に入れて終了します。Velmora 上のファイルは削除されません。\n\n"
        "デバイス制限が有効な場合、入れ直した後にこの Mac のデバイスの申請と承認が必要になります。");
    // With 0 the text ends after the fixed part; with 3 a further paragraph names 3 unsent
    // changes.
    if (pendingCount >= 1) {
        text += "\n\n未送信の変更が " + std::to_string(pendingCount) +
                " 件あります。該当ファイルは退避フォルダに保存され、ドライブからは削除されます。";
    }
    return text;
}

std::string evacuationLogLine(std::size_t evacuationFolders, bool leftovers) {
    return "アンインストール: データを削除して終了します（競合コピーの退避 " + std::to_string(evacuationFolders) + " か所" +
           (leftovers ? "、移せなかった競合コピーあり" : "") + "）";
}

std::string summaryText(const std::vector<fs::path>& preservedPlaces, const std::vector<fs::path>& evacuationFolders,
                        const std::optional<fs::path>& keptBaseFolder) {
    std::vector<std::string> lines{"設定・ログイン情報・ログを削除し、アプリをゴミ箱に入れて終了します。"};
    for (const auto& place : preservedPlaces) lines.push_back("送信できなかった変更は「" + place.string() + "」に保存しました。");
    for (const auto& folder : evacuationFolders) {
        lines.push_back("送信できなかった競合コピーを「" + folder.string() + "」に移しました。");
    }
    if (keptBaseFolder) {
        lines.push_back("移せなかった競合コピーがあるため「" + keptBaseFolder->string() +
                        "」を残しました。中の ConflictBackups フォルダからファイルを取り出した後、このフォルダを削除してください。");
    }
    std::string text;
    // The separator goes before each line but the first, while the text is still empty. One
    // preserved place and nothing else gives two paragraphs with one blank line between them.
    for (const auto& line : lines) text += (text.empty() ? "" : "\n\n") + line;
    return text;
}

std::string trashFailureText() {
    return Platform::PlatformWords::adapt(
        "「アプリケーション」フォルダの VelmoraDrive をゴミ箱に入れてください（管理者が配置したアプリは、管理者の操作が必要なことがあります）。");
}

Platform::Alert confirmationAlert(std::size_t pendingCount) {
    Platform::Alert alert;
    alert.style = Platform::AlertStyle::warning;
    alert.messageText = "Velmora Drive をアンインストールしますか？";
    alert.informativeText = confirmationText(pendingCount);
    // The button order is part of the contract: confirmUninstall takes answer 0 as consent, so
    // this button must stay first.
    alert.buttons.push_back(Platform::AlertButton{"アンインストール", true, false});
    alert.buttons.push_back(Platform::AlertButton{"キャンセル", false, true});
    return alert;
}

Platform::Alert summaryAlert(std::string summary) { return okAlert("アンインストールを完了します", std::move(summary)); }

Platform::Alert trashFailureAlert() {
    Platform::Alert failure = okAlert("アプリをゴミ箱に入れられませんでした", trashFailureText());
    failure.style = Platform::AlertStyle::warning;
    return failure;
}

// The context is taken by value so that it lives in the coroutine's frame across the waits.
Task<> confirmUninstall(Context context) {
    const Hooks& hooks = context.hooks;
    if (hooks.isBusy && hooks.isBusy()) co_return;
    std::size_t pending = 0;
    // The count stays 0 when nobody is signed in or no counting hook exists, and the alert then
    // leaves out the paragraph on unsent changes.
    if (hooks.isSignedIn && hooks.isSignedIn() && hooks.pendingItemCount) pending = co_await hooks.pendingItemCount();

    std::size_t answer = co_await present(context, confirmationAlert(pending));
    // A second confirmation answered while the first one's uninstall already runs does nothing.
    if (answer != 0 || (hooks.isBusy && hooks.isBusy())) co_return;
    // The hooks reference points into the context moved from here, so nothing may use it after
    // this line.
    co_await uninstall(std::move(context));
}

Task<> uninstall(Context context) {
    // The running program's own bundle, unless the caller names one.
    if (!context.parts.bundle) context.parts.bundle = mainBundleLocation();
    const Hooks& hooks = context.hooks;
    const Parts& parts = context.parts;
    // Runs before the first wait, so a confirmation answered during the sign-out already finds the
    // busy state set.
    call(hooks.markUninstalling);
    logInfo("アンインストールを開始");

    if (hooks.isSignedIn && hooks.isSignedIn() && hooks.signOut) {
        try {
            co_await hooks.signOut();
        } catch (...) {
            // The sign-out reports its own failures; the uninstall goes on.
        }
    }
    call(hooks.cancelHealthTask);

    std::vector<FP::Domain> domains = co_await listDomains(parts.fileProviderManager);
    for (const auto& domain : domains) {
        if (!isOwnDomain(domain.identifier)) continue;
        logInfo("ドライブ登録を削除: " + DriveLog::escapedForLog(domain.displayName));
        if (!hooks.removeDomainPreservingUnsent) continue;
        // Declared outside the try block so that a removal that throws leaves it empty, and no
        // place is recorded for that domain.
        std::optional<fs::path> place;
        try {
            place = co_await hooks.removeDomainPreservingUnsent(domain);
        } catch (...) {
            // Reported by the removal itself.
        }
        if (place && hooks.addPreservedPlace) hooks.addPreservedPlace(*place);
    }
    call(hooks.markDomainsRemoved);

    if (parts.loginItem) {
        try {
            parts.loginItem->unregisterItem();
        } catch (...) {
            // A login item that stays is no reason to stop.
        }
    }

    fs::path base = DriveSharedState::baseDirectory();
    std::vector<fs::path> evacuationFolders = moveUninstallLeftovers(base);
    // Looks again after the move: whatever is still found could go to neither folder. If 2 of 5
    // copies remain, this is true and the base folder is kept.
    bool leftovers = !collectConflictBackupItems(base).empty();
    logInfo(evacuationLogLine(evacuationFolders.size(), leftovers));

    // Read only now, since both the sign-out and the domain removals may have added places.
    std::vector<fs::path> preserved = hooks.preservedPlaces ? hooks.preservedPlaces() : std::vector<fs::path>{};
    std::optional<fs::path> keptBase;
    if (leftovers) keptBase = base;
    co_await present(context, summaryAlert(summaryText(preserved, evacuationFolders, keptBase)));

    // The user's folders stay whatever happens to the places around them.
    std::vector<fs::path> kept = preserved;
    // Both evacuation folders are protected even if nothing was moved this time, as they may hold
    // files from before.
    if (auto first = firstEvacuationFolder()) kept.push_back(*first);
    if (auto second = secondEvacuationFolder()) kept.push_back(*second);
    deleteAppData(base, leftovers, kept);

    // A failed move is reported, and the uninstall still runs to its end.
    if (!co_await moveBundleToTrash(parts)) {
        co_await present(context, trashFailureAlert());
    }

    // The log would make the base folder again with its next line, and the quit its run marker.
    if (!leftovers) DriveSharedState::retireBaseDirectory();
    // The second pass removes what was written since the first, such as log lines from the Trash
    // step. It must follow the retirement of the base folder, or that folder could come back.
    deleteAppData(base, leftovers, kept);
    call(hooks.terminate);
}

}  // namespace DriveUninstall
