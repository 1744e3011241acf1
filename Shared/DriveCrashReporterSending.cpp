// Sending the queued crash reports: one report archive per queued day through the log upload.
#include "Shared/DriveCrashReporter.h"

#include "Platform/TransportError.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveLogReport.h"
#include "Shared/DriveLogUploader.h"

namespace DriveCrashReporter {

namespace {

enum class Outcome { sent, failed, stopped };

// Registers, sends and commits one archive; a registered upload that then fails is cancelled, and
// the cancel's own outcome changes nothing.
Outcome send(const DriveLogUploader& uploader, const DriveSharedState::Account& account, const std::string& archive,
             Platform::TimePoint now, const std::stop_token& stop) {
    std::string uploadId;
    try {
        uploadId = uploader.registerUpload(account.domain, account.loginId, now, stop);
    } catch (...) {
        return stop.stop_requested() ? Outcome::stopped : Outcome::failed;
    }
    try {
        uploader.upload(archive, uploadId, stop);
        uploader.commit(uploadId, stop);
        return Outcome::sent;
    } catch (...) {
    }
    try {
        // Under a stop request the cancel is not sent either: quitting does not wait for it.
        uploader.cancel(uploadId, stop);
    } catch (...) {
    }
    return stop.stop_requested() ? Outcome::stopped : Outcome::failed;
}

}  // namespace

SendOutcome sendPendingReports(const std::string& apiKey, const std::shared_ptr<Platform::Http::Session>& session,
                               const std::optional<DriveSharedState::Account>& account, Platform::TimePoint now,
                               std::stop_token stop) {
    SendOutcome outcome;
    if (!account) return outcome;
    const DriveLogUploader uploader{apiKey, session};
    for (const Pending& pending : loadPending()) {
        if (stop.stop_requested()) break;
        auto logs = DriveLog::files(pending.day);
        if (logs.empty()) {
            // Deleted after their retention, or never written: nothing is left to report.
            removePending(pending.day);
            continue;
        }
        std::string archive;
        Outcome result;
        try {
            archive = DriveLog::makeReportArchive(account, reportDescription(pending), logs,
                                                  diagnosticFiles(pending.day), now);
            result = send(uploader, *account, archive, now, stop);
        } catch (...) {
            result = Outcome::failed;  // logs past the archive's limits: counted like a failed send
        }
        if (result == Outcome::stopped) break;
        if (result == Outcome::sent) {
            removePending(pending.day);
            outcome.sent.push_back(pending.day);
        } else {
            recordFailure(pending.day);
            outcome.failed.push_back(pending.day);
        }
    }
    return outcome;
}

}  // namespace DriveCrashReporter
