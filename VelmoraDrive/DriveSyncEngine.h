#pragma once
// The fetch-and-apply core of a poll cycle: asks a change source for everything changed since the
// stored cursor and applies it to the account's metadata database, batch by batch, with journal
// rows. The engine knows nothing of the service; the source does. Which kind of source made the
// stored cursor is stored with it, and a cursor only ever goes back to a source of that kind.
//
// A run is a task of the main thread; every store operation runs on the worker pool, bound to the
// account the engine was made for, so a sign-in that switches accounts meanwhile cannot make it
// write into another account's database.
#include "Platform/Async/Task.h"
#include "Shared/DriveChangeBatch.h"
#include "Shared/DriveSharedStateAccounts.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

// What a change source raises when it does not accept the cursor it was given.
class DriveChangeSourceError : public std::exception {
public:
    enum class Case { cursorRejected };
    static DriveChangeSourceError cursorRejected() { return DriveChangeSourceError(Case::cursorRejected); }
    Case kind() const { return case_; }
    const char* what() const noexcept override { return "the change source rejected the cursor"; }
    bool operator==(const DriveChangeSourceError& other) const { return case_ == other.case_; }

private:
    explicit DriveChangeSourceError(Case c) : case_(c) {}
    Case case_;
};

// The store could not be read when the run began: the run failed and changed nothing (the next
// cycle tries again). A busy database must not pass for an empty one, which would reset the
// journal and restart the full tree sync.
class DriveSyncStoreUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A batch the store would not take (writes refused: a full disk, a damaged file, a lock held too
// long): the run failed. Nothing of that batch was stored and its cursor was not either, so the
// next run fetches the same changes again; batches committed before it in the same run stay.
class DriveSyncApplyFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Turns everything changed since a cursor into a batch.
class DriveChangeSource {
public:
    virtual ~DriveChangeSource() = default;
    // Names the kind of source, and with it the meaning of its cursors.
    virtual std::string kind() const = 0;
    // Runs on the main thread (blocking work on the worker pool). No cursor: start from now; the
    // batch's nextCursor then marks the present moment. A cursor the source does not accept raises
    // DriveChangeSourceError::cursorRejected.
    virtual Platform::Async::Task<DriveChangeBatch> changes(std::optional<std::string> cursor) = 0;
};

class DriveSyncEngine {
public:
    enum class FullResyncReason { sourceSwitched, tooManyChanges, cursorRejected };

    struct Outcome {
        // Folders whose children changed in the applied batches; nothing stands for the root.
        std::set<std::optional<std::string>> affectedContainers;
        bool didFullResync = false;
        std::optional<FullResyncReason> reason;
        std::int64_t changeCount = 0;
        std::int64_t deletionCount = 0;
        std::int64_t skippedCount = 0;
        bool operator==(const Outcome&) const = default;
    };

    // Offered every batch before it is applied; answers ids the apply must not announce itself (the
    // callback has told the user about them already). Runs on the main thread.
    using BeforeApplying = std::function<Platform::Async::Task<std::set<std::string>>(const DriveChangeBatch&)>;

    // A run takes at most this many batches; the next run goes on from the stored cursor.
    static constexpr int batchLimit = 100;

    // The engine works on the database of `account` (none: the state directory's own).
    DriveSyncEngine(std::shared_ptr<DriveChangeSource> source, std::optional<DriveSharedState::Account> account);

    const std::shared_ptr<DriveChangeSource>& source() const { return source_; }

    // One run. Fails with DriveSyncStoreUnavailable when the stored cursor cannot be read, with
    // DriveSyncApplyFailed when a batch's apply did not commit (the cursor stays before it), and
    // with whatever the source raised (except cursorRejected, which the engine handles). Batches
    // applied before a failure stay applied with their cursors.
    Platform::Async::Task<Outcome> run(BeforeApplying beforeApplying = {});

private:
    std::shared_ptr<DriveChangeSource> source_;
    std::optional<DriveSharedState::Account> account_;
};

std::string rawValue(DriveSyncEngine::FullResyncReason reason);
