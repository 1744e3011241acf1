/*
 * Runs one pass of fetching remote changes and applying them to an account's metadata store. It
 * reads the stored source kind and cursor, then loops: fetch a batch, check it, offer it to the
 * callback, apply it, and only then store its cursor. That order lets a failed run repeat a batch
 * but not skip one. When the stored position is missing, belongs to another kind of source or is
 * rejected, the feed restarts from the present moment with an emptied journal. Each store step
 * binds the account again inside its own offloaded call.
 */
#include "VelmoraDrive/DriveSyncEngine.h"

#include "Platform/Async/Awaitables.h"
#include "Shared/DriveListingCheck.h"
#include "Shared/DriveSharedStateApply.h"
#include "Shared/DriveSharedStateStore.h"

namespace {

using Platform::Async::offload;
using Platform::Async::Task;
using DriveSharedState::AccountScope;
using DriveSharedState::SyncState;

// The stored position, or nothing when no source kind is stored. A store that cannot be opened or
// read is a failure, not "nothing".
std::optional<SyncState> readStoredState() {
    try {
        auto store = DriveSharedState::openMetadataStore();
        auto kind = store.meta("sync_source_kind");
        // The source kind marks whether a position exists at all. A kind without a cursor is still
        // a position, and the source is then asked with no cursor.
        if (!kind) return std::nullopt;
        SyncState state;
        state.sourceKind = *kind;
        state.cursor = store.meta("sync_cursor");
        return state;
    } catch (const std::exception& e) {
        // Turned into its own type so that run fails here instead of taking the missing answer for
        // a first run and resetting the journal.
        throw DriveSyncStoreUnavailable(e.what());
    }
}

// Rethrows the captured exception to look at its type; anything other than a
// DriveChangeSourceError answers false, and run passes it on.
bool isCursorRejection(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const DriveChangeSourceError& e) {
        return e.kind() == DriveChangeSourceError::Case::cursorRejected;
    } catch (...) {
        return false;
    }
}

}  // namespace

std::string rawValue(DriveSyncEngine::FullResyncReason reason) {
    switch (reason) {
        case DriveSyncEngine::FullResyncReason::sourceSwitched: return "sourceSwitched";
        case DriveSyncEngine::FullResyncReason::tooManyChanges: return "tooManyChanges";
        case DriveSyncEngine::FullResyncReason::cursorRejected: return "cursorRejected";
    }
    return "unknown";
}

DriveSyncEngine::DriveSyncEngine(std::shared_ptr<DriveChangeSource> source,
                                 std::optional<DriveSharedState::Account> account)
    : source_(std::move(source)), account_(std::move(account)) {}

Task<DriveSyncEngine::Outcome> DriveSyncEngine::run(BeforeApplying beforeApplying) {
    // The source and the account stay the engine's for the whole run.
    std::shared_ptr<DriveChangeSource> source = source_;
    // Offloaded lambdas refer to these locals, which live in the coroutine's frame until the run
    // ends.
    const std::optional<DriveSharedState::Account> account = account_;
    const std::string kind = source->kind();
    Outcome outcome;

    std::optional<SyncState> stored = co_await offload([&] {
        AccountScope scope(account);
        return readStoredState();
    });

    // Starts the change feed anew at the present moment; every anchor handed out expires.
    auto restartFeed = [&](const std::string& nextCursor) {
        AccountScope scope(account);
        SyncState state;
        state.sourceKind = kind;
        state.cursor = nextCursor;
        DriveSharedState::saveSyncState(state);
        DriveSharedState::resetJournal();
    };

    // A cursor has meaning only for the kind of source that made it, so the stored one is not sent
    // here. Nothing is applied either: the fetch without a cursor serves to obtain a new starting
    // position.
    if (!stored || stored->sourceKind != kind) {
        std::optional<std::string> fromNow;
        DriveChangeBatch batch = co_await source->changes(fromNow);
        co_await offload([&] { restartFeed(batch.nextCursor); });
        outcome.didFullResync = true;
        outcome.reason = FullResyncReason::sourceSwitched;
        co_return outcome;
    }

    const std::string storedKind = stored->sourceKind;
    std::optional<std::string> cursor = stored->cursor;
    // Counts batches from 1, so the check at the loop's end lets the batch numbered batchLimit
    // finish and store its cursor before the run returns.
    for (int taken = 1;; ++taken) {
        std::optional<DriveChangeBatch> fetched;
        std::exception_ptr failure;
        try {
            fetched = co_await source->changes(cursor);
        } catch (...) {
            // A coroutine cannot co_await inside a catch handler, so the exception is kept and
            // dealt with below, where the fresh fetch can be awaited.
            failure = std::current_exception();
        }
        if (failure) {
            if (!isCursorRejection(failure)) std::rethrow_exception(failure);
            std::optional<std::string> fromNow;
            DriveChangeBatch fresh = co_await source->changes(fromNow);
            // The outcome keeps the counts and containers of batches applied earlier in this run;
            // only the position and the journal start over.
            co_await offload([&] { restartFeed(fresh.nextCursor); });
            outcome.didFullResync = true;
            outcome.reason = FullResyncReason::cursorRejected;
            co_return outcome;
        }

        const DriveChangeBatch& batch = *fetched;
        // Such a batch has none of its changes applied: the journal is reset, its cursor is stored
        // below, and the loop goes on if more is waiting.
        if (batch.needsFullResync) {
            co_await offload([&] {
                AccountScope scope(account);
                DriveSharedState::resetJournal();
            });
            outcome.didFullResync = true;
            outcome.reason = FullResyncReason::tooManyChanges;
        } else {
            // Checked before anything is made of it, conflict copies included: a report that does not
            // fit is a failed fetch, and its cursor is not stored.
            DriveListingCheck::checkChanges(batch.changes, batch.deletions);
            // Comes before the callback, so a batch refused here by an exception is neither
            // announced to the user nor applied.
            co_await offload([&] {
                AccountScope scope(account);
                DriveSharedState::checkRemoteChanges(batch);
            });
            std::set<std::string> announced;
            if (beforeApplying) announced = co_await beforeApplying(batch);
            Platform::Async::MainExecutor& executor = co_await Platform::Async::currentExecutor();
            // Taken from the executor's clock on the main thread, then handed to the worker as a
            // plain value.
            const Platform::TimePoint now = executor.clock().now();
            DriveSharedState::RemoteChangesResult result = co_await offload([&] {
                AccountScope scope(account);
                return DriveSharedState::applyRemoteChanges(batch, now, announced);
            });
            // Nothing of the batch was stored: its cursor must not be either, so the next run
            // fetches the same changes again. The run failed, whatever came before it.
            if (!result.committed) throw DriveSyncApplyFailed(result.failure);
            outcome.affectedContainers.insert(result.changedParentIds.begin(), result.changedParentIds.end());
            outcome.changeCount += result.applied;
            outcome.deletionCount += result.deleted;
            outcome.skippedCount += result.skipped;
        }

        // Reached only after the apply committed or the journal was reset. Storing the cursor per
        // batch means that if batch 3 fails, the next run starts from the cursor of batch 2.
        co_await offload([&] {
            AccountScope scope(account);
            SyncState state;
            state.sourceKind = storedKind;
            state.cursor = batch.nextCursor;
            DriveSharedState::saveSyncState(state);
        });
        // More changes may remain when the limit ends the run. They are not lost, because the
        // cursor just stored is where the next run begins.
        if (!batch.hasMore || taken >= batchLimit) co_return outcome;
        cursor = batch.nextCursor;
    }
}
