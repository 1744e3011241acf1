// The mapping of service errors to the framework's, and the notices that come with refusals.
#include "FileProvider/FileProviderExtension.h"
#include "FileProvider/ExtensionAccount.h"

#include "Platform/TransportError.h"
#include "Platform/Unicode.h"
#include "Shared/DriveAPIError.h"
#include "Shared/DriveSharedStateMarks.h"
#include "Shared/DriveSharedStateStore.h"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>

namespace FP = Platform::FileProvider;

namespace {

// Turns a caught service error into the answer the system gets, and queues a user notice for some
// refusals. fileProviderError handles conflicts, depth limits and sync failures first, then leaves
// other kinds to mapAuthAndDeviceErrors, which hands back what it does not recognise. The
// predicates only classify an error and change nothing. Depth notices share one locked record of
// the last name and time, so a burst of failures for one name is told once.
struct FolderDepthNotices {
    std::mutex lock;
    std::optional<std::pair<std::string, Platform::TimePoint>> last;
};

FolderDepthNotices& folderDepthNotices() {
    // One instance for the whole process, so repeats are recognised across extension objects; its
    // initialisation is thread-safe.
    static FolderDepthNotices n;
    return n;
}

}  // namespace

// An unrecognised error comes back as the same pointer, and notNow in the deletion code compares
// pointers to tell whether anything was mapped.
std::exception_ptr FileProviderExtension::mapAuthAndDeviceErrors(std::exception_ptr error) {
    if (!error) return error;
    try {
        std::rethrow_exception(error);
    } catch (const DriveAPIError& e) {
        if (e.kind() == DriveAPIError::Case::notLoggedIn) return missingSessionError();
        // Without a device status there is nothing to record, so the error goes back unchanged.
        if (e.kind() == DriveAPIError::Case::deviceRestricted && e.deviceStatus()) {
            DriveSharedState::recordDeviceRestriction(*e.deviceStatus(), true);
            return FP::makeError(FP::Error::Code::serverUnreachable);
        }
    } catch (...) {
    }
    return error;
}

std::exception_ptr FileProviderExtension::fileProviderError(std::exception_ptr error, const std::string& name) {
    if (!error) return error;
    try {
        std::rethrow_exception(error);
    } catch (const DriveAPIError& e) {
        switch (e.kind()) {
            case DriveAPIError::Case::conflict: return FP::makeError(FP::Error::Code::filenameCollision);
            case DriveAPIError::Case::folderDepthLimit:
                folderDepthNotice(name, Platform::clock().now());
                return FP::makeError(FP::Error::Code::cannotSynchronize);
            case DriveAPIError::Case::syncFailed:
                if (e.status() == 2 || e.status() == 3) {
                    limitOrPermissionNotice(e.status(), name);
                    return FP::makeError(FP::Error::Code::cannotSynchronize);
                }
                // Status 1 is answered like a conflict, as a name collision; statuses other than
                // 1, 2 and 3 keep the original error.
                if (e.status() == 1) return FP::makeError(FP::Error::Code::filenameCollision);
                return error;
            default: break;
        }
    } catch (...) {
    }
    return mapAuthAndDeviceErrors(error);
}

bool FileProviderExtension::isOutOfSpace(const std::exception_ptr& error) {
    if (!error) return false;
    int code = 0;
    try {
        std::rethrow_exception(error);
    } catch (const Platform::TransportError& e) {
        if (e.kind == Platform::TransportError::Kind::fileError) code = e.systemError;
    } catch (const std::system_error& e) {
        // Numbers from other categories are not errno values and could equal ENOSPC by chance, so
        // they leave code at 0.
        if (e.code().category() == std::generic_category() || e.code().category() == std::system_category()) code = e.code().value();
    } catch (...) {
    }
    return code == ENOSPC || code == EDQUOT;
}

bool FileProviderExtension::isGoneOnService(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const DriveAPIError& e) {
        // Only an HTTP 404 counts; a failed connection or another status says nothing about
        // whether the node exists.
        return e.kind() == DriveAPIError::Case::http && e.status() == 404;
    } catch (...) {
    }
    return false;
}

void FileProviderExtension::folderDepthNotice(const std::string& name, Platform::TimePoint at) {
    auto& notices = folderDepthNotices();
    // The notice is queued inside the lock, so two failures of one name at once queue one notice.
    std::lock_guard lock(notices.lock);
    // Failures of one name at 0, 1.5 and 2.5 seconds queue notices at 0 and 2.5: the suppressed
    // one does not move the stored time. Only the last name is kept, so A, B, A in quick
    // succession queues three.
    if (notices.last && Platform::Unicode::canonicallyEqual(notices.last->first, name) &&
        std::chrono::duration<double>(at - notices.last->second).count() < 2.0) {
        return;
    }
    notices.last = std::make_pair(name, at);
    DriveSharedState::queueNotification("フォルダの階層上限を超えました。",
                                        name + "は、フォルダの階層上限を超えるため操作できません。");
}

// Statuses other than 2 and 3 queue nothing.
void FileProviderExtension::limitOrPermissionNotice(std::int64_t status, const std::string& name) {
    if (status == 3) {
        DriveSharedState::queueNotification("ファイル/フォルダの制限を超えました。",
                                            name + "は、ファイル/フォルダの制限を超えたため操作できません。");
    } else if (status == 2) {
        DriveSharedState::queueNotification("操作が拒否されました", name + "は、権限がないため操作が拒否されました。");
    }
}

void FileProviderExtension::resetNoticesForTesting() {
    auto& notices = folderDepthNotices();
    std::lock_guard lock(notices.lock);
    notices.last.reset();
}
