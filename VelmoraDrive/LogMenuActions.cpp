/*
 * Saves the logs as a zip archive where the user chooses, and shows logs in the file manager. The
 * export is a coroutine that suspends while the save panel is open and, after a failed write,
 * while the alert is. Between those it builds the archive in memory and hands it to the atomic
 * writer, whose exception is kept and turned into the alert's text. The writer fills a hidden
 * temporary file beside the destination, and the rename into place is its last step that can
 * throw.
 */
#include "VelmoraDrive/LogMenuActions.h"

#include "Platform/Async/Awaitables.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveLogReport.h"
#include "Shared/DriveSharedStateAccounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;
using namespace Platform::Async;

namespace {

std::system_error lastError(const char* what) { return std::system_error(errno, std::generic_category(), what); }

// The description of a failed write as the alert shows it: the system's text for the cause.
std::string describe(const std::exception_ptr& failure) {
    // Rethrowing recovers the type. A std::system_error is also a std::exception, so it has to be
    // caught first; its what() would add the thrower's own words to the system's text.
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& e) {
        return e.code().message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "不明なエラー";
    }
}

}  // namespace

void LogMenuActions::writeAtomically(const fs::path& destination, std::string_view bytes) {
    fs::path folder = destination.parent_path().empty() ? fs::path(".") : destination.parent_path();
    // For /home/logs.zip the pattern is /home/.logs.zip.XXXXXX, whose last six characters mkostemp
    // replaces in place. Staying in the same folder keeps the rename within one file system, which
    // it needs to be atomic.
    std::string pattern = (folder / ("." + destination.filename().string() + ".XXXXXX")).string();
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) throw lastError("cannot create the archive");
    auto fail = [&](const char* what) {
        // Taken first, since close and unlink may change errno.
        auto error = lastError(what);
        ::close(fd);
        ::unlink(pattern.c_str());
        return error;
    };
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as a failure too, or the loop could spin without progress.
        if (n <= 0) throw fail("cannot write the archive");
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) throw fail("cannot write the archive");
    // A descriptor must not be closed again after a failed close, so this path does not use the
    // fail helper.
    if (::close(fd) != 0) {
        auto error = lastError("cannot write the archive");
        ::unlink(pattern.c_str());
        throw error;
    }
    if (::rename(pattern.c_str(), destination.c_str()) != 0) {
        auto error = lastError("cannot save the archive");
        ::unlink(pattern.c_str());
        throw error;
    }
    // The rename itself reaches the disk with the folder.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The archive is already in place, so a failure to open or flush the folder is not reported.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

Task<> LogMenuActions::exportLogs() {
    if (parts_.application) parts_.application->activate();
    if (parts_.mainWindow) parts_.mainWindow->makeKeyAndOrderFront();

    Platform::SavePanel panel;
    panel.title = "ログを書き出す";
    panel.proposedName = DriveLog::shareArchiveName(parts_.clock->now());
    panel.allowedExtensions = {"zip"};
    auto* alerts = parts_.alerts.get();
    std::optional<fs::path> chosen = co_await fromCallback<std::optional<fs::path>>(
        [&](Completion<std::optional<fs::path>> done) { alerts->presentSavePanel(panel, done); });
    if (!chosen || chosen->empty()) co_return;

    std::string archive =
        DriveLog::makeReportArchive(DriveSharedState::currentAccount(), std::nullopt, std::nullopt, {}, parts_.clock->now());
    // A catch handler cannot contain co_await, so the exception is carried out of it and the alert
    // is shown below.
    std::exception_ptr failure;
    try {
        writeAtomically(*chosen, archive);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        DriveLog::log(DriveLog::Level::info, [&] {
            return "ログを書き出しました: " + DriveLog::nameForLog(chosen->filename().string()) + " (" +
                   std::to_string(archive.size()) + " bytes)";
        });
        parts_.workspace->activateFileViewerSelecting({*chosen});
        co_return;
    }
    std::string description = describe(failure);
    DriveLog::logExportFailure(description);
    Platform::Alert alert;
    alert.style = Platform::AlertStyle::warning;
    alert.messageText = "ログを書き出せませんでした。";
    alert.informativeText = description;
    co_await fromCallback<std::size_t>([&](Completion<std::size_t> done) { alerts->present(alert, done); });
}

void LogMenuActions::showLogsInFinder() {
    auto files = DriveLog::files();
    if (!files.empty()) {
        parts_.workspace->activateFileViewerSelecting({files.back().url});
        return;
    }
    // Made private like every other way the log folder comes to be; a failure shows nothing.
    try {
        DriveLog::ensureLogsDirectory();
    } catch (...) {
    }
    parts_.workspace->openFile(DriveLog::logsDirectory());
}
