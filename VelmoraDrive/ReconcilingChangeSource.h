#pragma once
// The change source of the poll cycle. The service only says which node ids changed after a time
// (and whether that list exceeds its limit); this source re-lists every changed node that is stored
// here, one level deep, fetches the whole subtree of folders that are new here, and reconciles the
// listings with the stored nodes: a listed node that is new or differs is a change, a stored child
// of a re-listed node that no listing holds is a deletion. A move needs no rule of its own: the moved
// node is listed, with its new parent, in one of the listings.
//
// Two rules keep a poll going where a listing cannot be complete:
// - a stored node whose own listing answers "not found" is gone on the service (removed, or removed
//   between the two requests): it becomes a deletion of that node with its subtree;
// - a listing the service marks as cut short (exceedsLimit) deletes nothing: a stored child it lacks
//   may simply not have fitted.
//
// The cursor is the time at which a call began, as UTC text with milliseconds
// ("2025-01-31T09:15:02.123Z"); each call asks the service for what changed since the cursor's time
// less the margin, so consecutive windows overlap. A cursor in any other form restarts the feed at
// the present moment.
#include "VelmoraDrive/DriveSyncEngine.h"

#include "Platform/Clock.h"
#include "Shared/DriveAPIClient.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

class ReconcilingChangeSource final : public DriveChangeSource {
public:
    static constexpr const char* defaultKind = "updated-with-limit";
    static constexpr double defaultMargin = 30;

    // Reads and lists with `client`; reads the stored nodes of `account` (none: the state
    // directory's own database).
    ReconcilingChangeSource(std::shared_ptr<DriveAPIClient> client, double margin, std::string kind,
                            std::optional<DriveSharedState::Account> account);

    std::string kind() const override { return kind_; }
    // Fails with the client's failure of any listing other than a "not found" of a stored node's
    // own listing; nothing partial is returned. Never raises DriveChangeSourceError.
    Platform::Async::Task<DriveChangeBatch> changes(std::optional<std::string> cursor) override;

    double margin() const { return margin_; }
    void setMargin(double seconds) { margin_ = seconds; }

    // Told, on the thread that asks, true as each request to the service goes out and false once it
    // has ended (answered or failed), so the caller can tell a silent service from one that answers
    // many requests. None: nobody is told.
    using RequestObserver = std::function<void(bool waiting)>;
    void setRequestObserver(RequestObserver observer) { observer_ = std::move(observer); }

    // The cursor's text of a time, and the time of a cursor in exactly that form.
    static std::string cursorText(Platform::TimePoint time);
    static std::optional<Platform::TimePoint> cursorTime(const std::string& cursor);

private:
    std::shared_ptr<DriveAPIClient> client_;
    double margin_;
    std::string kind_;
    std::optional<DriveSharedState::Account> account_;
    RequestObserver observer_;
};
