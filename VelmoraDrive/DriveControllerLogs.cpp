/*
 * Sends logs to the service in two ways: crash reports left pending by an earlier run, and log
 * files the user chooses to share. Both need a report account and do their network work on the
 * worker pool, while the coroutine frame keeps the data those calls refer to. They differ in how
 * they fail: the crash path logs and returns, whereas the sharing path logs and rethrows to its
 * caller. A share goes through registration, upload and commit in that order, with a cancel when
 * either of the last two fails.
 */
#include "Platform/Async/Awaitables.h"
#include "Platform/Unicode.h"
#include "Shared/DriveAPIClient.h"
#include "Shared/DriveAPIError.h"
#include "Shared/DriveCrashReporter.h"
#include "Shared/DriveLogReport.h"
#include "Shared/DriveLogUploader.h"
#include "Shared/DriveSettings.h"
#include "VelmoraDrive/DriveApplication.h"
#include "VelmoraDrive/DriveController.h"

using namespace Platform::Async;

Task<> DriveController::submitPendingCrashReport() {
    // With the setting off, the queue is not even read, so the pending reports stay where they
    // are.
    if (!DriveSettings::defaults().boolValue(DriveSettings::Key::shareLogsOnCrash)) co_return;
    auto queue = DriveCrashReporter::loadPending();
    if (queue.empty()) co_return;
    auto account = DriveLog::reportAccount();
    // Without an account the reports are held back; nothing is removed from the queue here.
    if (!account) {
        DriveLog::log(DriveLog::Level::info, [&] {
            return "crash: 提供先のログイン情報が無いためクラッシュレポートを保留します（" + std::to_string(queue.size()) +
                   " 件）";
        });
        co_return;
    }
    const std::string apiKey = DriveAPIClient::configuredAPIKey();
    const auto session = DriveAPIClient::sharedSession();
    const Platform::TimePoint sendingTime = now();
    auto outcome = co_await offload([&](std::stop_token stop) {
        return DriveCrashReporter::sendPendingReports(apiKey, session, account, sendingTime, stop);
    });
    // One run can both send and fail, so the two lists are looked at separately.
    if (!outcome.sent.empty())
        DriveLog::log(DriveLog::Level::info, [&] {
            return "crash: クラッシュレポートを提供しました: " + DriveLog::joined(outcome.sent, ", ");
        });
    if (!outcome.failed.empty()) DriveLog::logCrashReportFailed(outcome.failed);
}

Task<> DriveController::shareLogs(std::string description, std::vector<DriveLog::File> files,
                                  std::function<void(double)> progress) {
    auto account = DriveLog::reportAccount();
    if (!account) throw DriveAPIError::invalidResponse();

    std::optional<std::string> trimmed = Platform::Unicode::trimmingWhitespace(description);
    // A description of blanks only becomes none at all: "   " is trimmed to an empty string and
    // then reset.
    if (trimmed->empty()) trimmed.reset();
    // One time for both the archive and the registration, so the two agree however long the steps
    // take.
    const Platform::TimePoint sendingTime = now();
    const std::string archive = DriveLog::makeReportArchive(account, trimmed, files, {}, sendingTime);
    DriveLog::log(DriveLog::Level::info, [&] {
        std::vector<std::string> names;
        for (const auto& file : files) names.push_back(DriveLog::escapedForLog(file.id()));
        return "log: ログを共有します: " + DriveLog::joined(names, ", ") + " (" + std::to_string(archive.size()) +
               " bytes) → " + DriveLog::escapedForLog(account->domain) + "/" + DriveLog::escapedForLog(account->loginId);
    });

    const DriveLogUploader uploader{DriveAPIClient::configuredAPIKey(), DriveAPIClient::sharedSession()};
    // Kept outside the try blocks so that the cancel can be awaited, which a catch handler does
    // not allow.
    std::exception_ptr failure;
    std::string uploadId;
    try {
        uploadId = co_await offload([&](std::stop_token stop) {
            return uploader.registerUpload(account->domain, account->loginId, sendingTime, stop);
        });
    } catch (...) {
        failure = std::current_exception();
    }
    // A failed registration gave no upload id, so there is nothing to upload and nothing to
    // cancel.
    if (!failure) {
        try {
            co_await offload([&](std::stop_token stop) {
                // Commit is reached only when the upload returned without throwing. The progress
                // callback is passed on from a worker thread, not from main.
                uploader.upload(archive, uploadId, progress, stop);
                uploader.commit(uploadId, stop);
            });
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // Only the upload's own failure counts; the cancel is a courtesy to the service.
            co_await offload([&](std::stop_token stop) {
                try {
                    uploader.cancel(uploadId, stop);
                } catch (...) {
                }
            });
        }
    }
    if (failure) {
        DriveLog::logShareFailed(DriveApplication::failureText(failure));
        // The caller gets the original exception, so the success line below is logged only after a
        // commit.
        std::rethrow_exception(failure);
    }
    DriveLog::log(DriveLog::Level::info, "log: ログの共有が完了しました");
}
