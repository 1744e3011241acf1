// What this machine is sending: the upload-aware gate of the poll cycle and the sync status list
// with its two actions. Both read the extension's progress rows and the system's pending items;
// store errors count as no rows.
#include "VelmoraDrive/DriveController.h"

#include "Platform/Async/Async.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveSettings.h"
#include "Shared/DriveSharedStateStore.h"

#include <algorithm>
#include <cctype>

namespace FP = Platform::FileProvider;
using DriveLog::Level;
using DriveSharedState::AccountScope;
using Platform::Async::Completion;
using Platform::Async::fromCallback;
using Platform::Async::offload;
using Platform::Async::Task;
using Progress = DriveMetadataStore::UploadProgress;

namespace {

// Decides whether a poll cycle should skip its fetch while uploads are under way, and builds the
// list of items being sent, failed or just finished. Both jobs take the account first, then join
// stored rows with pending items by identifier. A list refresh compares its findings with the
// previous refresh's snapshot to tell finished items from removed ones, and checks the local disk
// when the two sources leave doubt. Refreshes may overlap at their waits, so each takes a number
// at its start and gives way once a newer one has published. The retry and clear actions end by
// starting a refresh.
double secondsBetween(Platform::TimePoint from, Platform::TimePoint to) {
    return std::chrono::duration<double>(to - from).count();
}

// Whole seconds for a log line; a stored time keeps about a microsecond, so milliseconds count.
std::int64_t wholeSeconds(Platform::TimePoint from, Platform::TimePoint to) {
    // Rounding comes before the cut to seconds: 2.9996 s becomes 3.000 and logs 3, where a plain
    // cast would log 2. 2.9994 s still logs 2.
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::round<std::chrono::milliseconds>(to - from)).count();
}

// Rows listed with their stale ones pruned; none when the store cannot be read.
std::vector<Progress> listProgress(const std::optional<DriveSharedState::Account>& account) {
    // Opening the store takes no account argument, so the scope has to be in place first.
    AccountScope scope(account);
    try {
        auto store = DriveSharedState::openMetadataStore();
        return store.listUploadProgress(DriveController::uploadStaleAfter);
    } catch (...) {
        return {};
    }
}

// The fallback covers a row with no error text; an error stored as an empty string is passed on as
// it is.
std::string failureReason(const Progress& row) { return row.error.value_or("失敗"); }

// The file manager's order of names: letter case ignored, runs of digits by their value.
int compareNames(std::string_view a, std::string_view b) {
    // Gives -1, 0 or 1. "img2" sorts before "IMG10": the letters match without case, then the
    // one-digit run is shorter than the two-digit one. "a01" and "a1" compare equal, so 0 does not
    // mean identical names.
    std::size_t i = 0, j = 0;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            // Leading zeros are skipped so that the length of what remains ranks the number.
            // Nothing is converted to an integer, so a run of digits too long for one cannot
            // overflow. A run of zeros becomes empty and equals any other such run.
            std::size_t si = i, sj = j;
            while (si < a.size() && a[si] == '0') ++si;
            while (sj < b.size() && b[sj] == '0') ++sj;
            std::size_t ei = si, ej = sj;
            while (ei < a.size() && digit(a[ei])) ++ei;
            while (ej < b.size() && digit(b[ej])) ++ej;
            if (ei - si != ej - sj) return ei - si < ej - sj ? -1 : 1;
            // With equal lengths, comparing digits as text gives the numeric order, such as "19"
            // before "21".
            if (int c = a.substr(si, ei - si).compare(b.substr(sj, ej - sj)); c != 0) return c < 0 ? -1 : 1;
            i = ei;
            j = ej;
            continue;
        }
        // The cast to unsigned char is needed because tolower is undefined for negative values,
        // which bytes of non-ASCII names can be where char is signed.
        auto ca = static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(a[i])));
        auto cb = static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(b[j])));
        if (ca != cb) return ca < cb ? -1 : 1;
        ++i;
        ++j;
    }
    // One name has run out here; the shorter one goes first, so "a" precedes "a1".
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

}  // namespace

// MARK: The gate

Task<bool> DriveController::shouldDeferFetch(bool restricted) {
    // Taken once before the first wait, so the rows and the last completion time come from the
    // same account even if the selection changes meanwhile.
    const std::optional<DriveSharedState::Account> account = DriveSharedState::currentAccount();
    std::vector<Progress> rows = co_await offload([&] { return listProgress(account); });
    std::set<std::string> failed;
    for (const auto& row : rows)
        if (row.status == Progress::Status::failed) failed.insert(row.itemKey);

    std::vector<FP::ItemRecord> pending = co_await pendingItems();
    // An item the system cannot send (it says why) waits for nothing this cycle could bring sooner.
    const auto waiting = static_cast<std::int64_t>(std::count_if(pending.begin(), pending.end(), [&](const auto& item) {
        // With three pending items, one having a failed row and another an uploadingError, the
        // count is 1.
        return !failed.contains(item.itemIdentifier.rawValue()) && !item.uploadingError;
    }));
    std::optional<Platform::TimePoint> lastOwn = co_await offload([&] {
        AccountScope scope(account);
        return DriveSharedState::lastSyncDoneAt();
    });

    // The controller's fields as they are after the waits.
    const bool online = isOnline.get();
    const std::optional<Platform::TimePoint> lastFetch = lastSyncAt.get();
    Platform::TimePoint at = now();
    // The lambda holds the clock value by reference, so a later change of it alters the answer. A
    // recent completion counts as activity too, which bridges the gap between one upload ending
    // and the next appearing as pending.
    auto uploadsActive = [&] { return waiting >= 1 || (lastOwn && secondsBetween(*lastOwn, at) < recentOwnCompletion); };

    // True means skip this fetch. Without an earlier fetch there is no deferral, and the limit on
    // its age stops a long run of uploads from putting off fetches for ever.
    if (uploadsActive() && online && !restricted && lastFetch && secondsBetween(*lastFetch, at) < longestFetchDeferral) {
        std::string since = lastOwn ? std::to_string(wholeSeconds(*lastOwn, at)) + " 秒前" : "-";
        DriveLog::log(Level::debug, "差分取得を見送り: 送信待ち・送信中 " + std::to_string(waiting) +
                                        " 件・最後の上りの完了 " + since);
        co_return true;
    }
    // The clock is read again, so the activity test and the logged age below use this moment.
    at = now();
    if (uploadsActive() && !restricted && online && lastFetch) {
        DriveLog::log(Level::info, "送信中ですが、前回の取得から " +
                                       std::to_string(wholeSeconds(*lastFetch, at)) +
                                       " 秒経ったので差分取得を行います（送信待ち・送信中 " + std::to_string(waiting) +
                                       " 件）");
    }
    co_return false;
}

// MARK: The list

Task<> DriveController::refreshSyncItems() {
    // Numbered before any wait, so the order of the numbers is the order in which refreshes began,
    // whichever finishes first.
    const std::uint64_t generation = ++syncRefreshesBegun;
    const std::optional<DriveSharedState::Account> account = DriveSharedState::currentAccount();
    std::vector<FP::ItemRecord> pending = co_await pendingItems();
    std::vector<Progress> rows = co_await offload([&] { return listProgress(account); });
    std::map<std::string, Progress> byKey;
    // The first row for a key wins. The rows are moved from here, so later steps must read the map
    // and not the vector.
    for (auto& row : rows) byKey.emplace(row.itemKey, std::move(row));

    // The names of the pending items' folders, in one visit to the store.
    std::map<std::string, std::string> folderNames = co_await offload([&] {
        // Declared outside the try so that names found before a store error are still returned;
        // folders left without one fall back to the parent name in the progress row.
        std::map<std::string, std::string> names;
        AccountScope scope(account);
        try {
            auto store = DriveSharedState::openMetadataStore();
            for (const auto& item : pending) {
                const std::string& parent = item.parentItemIdentifier.rawValue();
                if (!item.parentItemIdentifier.isItem() || names.contains(parent)) continue;
                if (auto node = store.node(parent)) names.emplace(parent, node->name);
            }
        } catch (...) {
        }
        return names;
    });

    std::vector<SyncItem> list;
    std::set<std::string> seen;
    // Becomes the snapshot the next refresh compares against. It takes pending items and kept
    // failures, but not finished entries.
    std::map<std::string, SyncItem> current;
    std::map<std::string, FP::ItemIdentifier> unsentCreations;
    for (const auto& item : pending) {
        SyncItem entry;
        entry.id = item.itemIdentifier.rawValue();
        // One entry per identifier, should the system ever list one twice.
        if (!seen.insert(entry.id).second) continue;
        entry.name = item.filename;
        auto row = byKey.find(entry.id);
        if (auto folder = folderNames.find(item.parentItemIdentifier.rawValue()); folder != folderNames.end())
            entry.parentName = folder->second;
        else if (row != byKey.end())
            entry.parentName = row->second.parentName;
        entry.isFolder = item.isFolder();
        if (row == byKey.end()) {
            // Held back by the system, such as behind a folder that could not be made: failed,
            // with the system's reason, not waiting.
            if (item.uploadingError)
                entry.state = SyncItem::Failed{FP::describe(item.uploadingError)};
            else
                entry.state = SyncItem::Waiting{};
        } else {
            // For an item that is still pending, any row status other than failed is shown as
            // uploading, even done: the system has not let go of the item yet.
            entry.kind = row->second.kind;
            if (row->second.status == Progress::Status::failed)
                entry.state = SyncItem::Failed{failureReason(row->second)};
            else
                entry.state = SyncItem::Uploading{row->second.bytesSent, row->second.bytesTotal};
        }
        if (!item.itemVersion) unsentCreations.emplace(entry.id, item.parentItemIdentifier);
        // The copy has to come before the move on the next line, which empties the entry.
        current[entry.id] = entry;
        list.push_back(std::move(entry));
    }

    // A creation that never reached the service and left the pending set was either sent (its
    // item is still where it was made, under the service's identifier) or removed here before it
    // could be sent: that one is not finished and is not shown as such.
    std::set<std::string> droppedUnsent;
    {
        // Candidates are copied out first because the checks below wait, and another refresh could
        // replace both member maps during a wait.
        std::vector<std::tuple<std::string, FP::ItemIdentifier, std::string>> left;
        for (const auto& [id, folder] : lastUnsentCreations) {
            auto entry = lastSyncRows.find(id);
            if (!seen.contains(id) && entry != lastSyncRows.end()) left.emplace_back(id, folder, entry->second.name);
        }
        for (const auto& [id, folder, name] : left) {
            if (!co_await localChildExists(folder, name)) droppedUnsent.insert(id);
        }
    }

    // Failures of items no longer pending stay listed while their file is still there.
    for (const auto& [key, row] : byKey) {
        // Pending items were already given their state above, with the failed row taken into
        // account.
        if (seen.contains(key) || row.status != Progress::Status::failed) continue;
        bool exists = co_await localFileExists(key);
        if (exists) {
            // Marking the key as seen keeps the later passes from adding the same item again as
            // finished.
            seen.insert(key);
            SyncItem entry{key, row.name, row.parentName, row.kind == "createFolder", row.kind,
                           SyncItem::Failed{failureReason(row)}};
            current[key] = entry;
            list.push_back(std::move(entry));
        } else {
            DriveLog::log(Level::debug, "同期状況: 対象が無くなった失敗の記録を消去 " + DriveLog::nameForLog(row.name));
            // Removing the row spares later refreshes the same disk check. If the store fails, the
            // row stays and is tried again next time.
            co_await offload([&] {
                AccountScope scope(account);
                try {
                    DriveSharedState::openMetadataStore().deleteUploadProgress(key);
                } catch (...) {
                }
            });
        }
    }

    // If refresh 5 has published, refresh 4 stops here before touching shared state. A newer
    // refresh that is still running does not stop it. There is no wait between this test and the
    // count query, so the snapshot, the finished entries and the idle times change together.
    if (generation < syncRefreshPublished) co_return;
    const Platform::TimePoint at = now();
    for (const auto& [key, row] : byKey) {
        // An entry already held keeps its original time, so a repeated refresh does not extend its
        // stay.
        if (seen.contains(key) || row.status != Progress::Status::done || recentlyDone.contains(key)) continue;
        recentlyDone[key] = RecentlyDone{SyncItem{key, row.name, row.parentName, false, row.kind, SyncItem::Done{}}, at};
    }
    for (const auto& [id, entry] : lastSyncRows) {
        // An item shown last time and now gone counts as finished unless it had failed: a failure
        // that disappears, for instance after being cleared, is no proof of sending.
        if (seen.contains(id) || recentlyDone.contains(id) || std::holds_alternative<SyncItem::Failed>(entry.state) ||
            droppedUnsent.contains(id))
            continue;
        SyncItem finished = entry;
        finished.state = SyncItem::Done{};
        recentlyDone[id] = RecentlyDone{finished, at};
    }
    lastSyncRows = std::move(current);
    lastUnsentCreations = std::move(unsentCreations);
    // Entries added just above have age zero; one whose age equals the lifetime is removed.
    std::erase_if(recentlyDone, [&](const auto& pair) { return secondsBetween(pair.second.at, at) >= doneEntryLifetime; });
    for (const auto& [id, done] : recentlyDone) list.push_back(done.item);

    if (list.empty()) {
        // The first empty list starts the idle clock. A later empty list past the limit opens a
        // new session, so the completed count starts afresh. If work appears before such a
        // refresh, the old session goes on.
        if (syncIdleSince && secondsBetween(*syncIdleSince, at) > idleSessionRestart) {
            syncSessionStart = at;
            syncIdleSince = std::nullopt;
        } else if (!syncIdleSince) {
            syncIdleSince = at;
        }
    } else {
        syncIdleSince = std::nullopt;
    }

    // Copied to a local so the worker does not read a controller field.
    const Platform::TimePoint since = syncSessionStart;
    std::int64_t completed = co_await offload([&] {
        AccountScope scope(account);
        try {
            return DriveSharedState::openMetadataStore().syncDoneCount(since);
        } catch (...) {
            return std::int64_t{0};
        }
    });
    // Tested again because a newer refresh may have published during the count. From here on
    // nothing waits, so the number, the count and the list are published together.
    if (generation < syncRefreshPublished) co_return;
    syncRefreshPublished = generation;
    syncCompletedCount = completed;

    // Groups follow the order of the alternatives in the state variant, so reordering that type
    // reorders the list. Equal names, such as "File2" and "file02", keep the order in which they
    // were added.
    std::stable_sort(list.begin(), list.end(), [](const SyncItem& a, const SyncItem& b) {
        if (a.state.index() != b.state.index()) return a.state.index() < b.state.index();
        return compareNames(a.name, b.name) < 0;
    });
    syncItems = std::move(list);
}

// Doubt counts as existing: no manager, no path or an unrelated error gives true. False needs a
// noSuchItem error or a path missing on disk, because the caller deletes the failure record on
// false.
Task<bool> DriveController::localFileExists(std::string itemKey) {
    auto manager = activeDomainManager();
    if (!manager) co_return true;
    std::optional<std::filesystem::path> url;
    std::exception_ptr failure;
    try {
        url = co_await fromCallback<std::optional<std::filesystem::path>>(
            [&](Completion<std::optional<std::filesystem::path>> done) {
                manager->getUserVisibleURL(FP::ItemIdentifier(itemKey),
                                           [done](std::optional<std::filesystem::path> path, std::exception_ptr e) {
                                               if (e) done.fail(e);
                                               else done(std::move(path));
                                           });
            });
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        auto framework = FP::Error::from(failure);
        co_return !(framework && framework->is(FP::Error::Code::noSuchItem));
    }
    if (!url) co_return true;
    // A local shared pointer keeps the object alive while the worker uses it.
    std::shared_ptr<LocalFiles> files = parts_.localFiles;
    bool exists = co_await offload([&] { return files->exists(*url); });
    co_return exists;
}

// Looks by folder and name because a sent item no longer answers to its old identifier. Doubt
// gives true here as well, and the caller then treats the creation as sent.
Task<bool> DriveController::localChildExists(FP::ItemIdentifier folder, std::string name) {
    auto manager = activeDomainManager();
    if (!manager) co_return true;
    std::optional<std::filesystem::path> url;
    try {
        url = co_await fromCallback<std::optional<std::filesystem::path>>(
            [&](Completion<std::optional<std::filesystem::path>> done) {
                manager->getUserVisibleURL(folder, [done](std::optional<std::filesystem::path> path, std::exception_ptr e) {
                    if (e) done.fail(e);
                    else done(std::move(path));
                });
            });
    } catch (...) {
        // The exception is examined inside the handler, as current_exception would be null after
        // it.
        auto framework = FP::Error::from(std::current_exception());
        co_return !(framework && framework->is(FP::Error::Code::noSuchItem));
    }
    if (!url) co_return true;
    std::shared_ptr<LocalFiles> files = parts_.localFiles;
    const std::filesystem::path path = *url / name;
    bool exists = co_await offload([&] { return files->exists(path); });
    co_return exists;
}

// MARK: Actions

void DriveController::retryFailedItems() {
    auto manager = activeDomainManager();
    if (!manager) return;
    std::weak_ptr<DriveController> weak = weak_from_this();
    Platform::Async::MainExecutor* where = &executor();
    // Both kinds of error are reported as resolved, each with its own callback. The requests are
    // not awaited, and a refusal of one does not hold back the other.
    for (FP::Error::Code code : {FP::Error::Code::cannotSynchronize, FP::Error::Code::serverUnreachable}) {
        manager->signalErrorResolved(FP::Error::fileProvider(code), [weak, where, code](std::exception_ptr error) {
            if (!error) return;
            where->post([weak, code, error] {
                // The weak pointer lets the controller go while a reply is outstanding; a late
                // error is then dropped without a log line.
                if (!weak.lock()) return;
                DriveLog::log(Level::info, "同期状況: 再送の依頼に失敗（" + std::to_string(static_cast<int>(code)) +
                                               "）: " + DriveLog::escapedForLog(FP::describe(error)));
            });
        });
    }
    DriveLog::log(Level::info, "同期状況: 失敗した項目の再送を依頼");
    // Records when the request was made, not its success: the replies may still be to come.
    syncRetryRequestedAt = now();
    Platform::Async::spawn(executor(), [self = shared_from_this()]() -> Task<> { co_await self->refreshSyncItems(); });
}

void DriveController::clearFailedItems() {
    // Taken before the task is spawned, so the rows deleted are those of the account selected at
    // the time of the call.
    const std::optional<DriveSharedState::Account> account = DriveSharedState::currentAccount();
    Platform::Async::spawn(executor(), [self = shared_from_this(), account]() -> Task<> {
        // The deletion is awaited before the refresh, which would otherwise read the failed rows
        // back. Items still pending stay listed, as waiting or with the system's own error. If the
        // deletion fails, the refresh can show the failures again.
        co_await offload([&] {
            AccountScope scope(account);
            try {
                DriveSharedState::openMetadataStore().exec("DELETE FROM upload_progress WHERE status = 'failed'");
            } catch (...) {
            }
        });
        co_await self->refreshSyncItems();
    });
}
