#include "FileProvider/ConflictCopyUpload.h"

#include "FileProvider/FileProviderExtension.h"
#include "FileProvider/OwnUpload.h"
#include "FileProvider/TemporaryItems.h"
#include "FileProvider/UploadReporter.h"
#include "Shared/DriveAPIClient.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveSharedStateApply.h"
#include "Shared/DriveSharedStateExtensionStore.h"
#include "Shared/DriveSharedStateOwnChanges.h"
#include "Shared/DriveSharedStateStore.h"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

void copyAll(int source, int target) {
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t n = ::read(source, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read the contents");
        if (n == 0) return;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(target, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) throw std::system_error(errno, std::generic_category(), "cannot write the copy");
            done += w;
        }
    }
}

// The contents at `target`, a new file (0600) that must not exist yet. False when it exists.
bool copyToNewFile(const fs::path& contents, const fs::path& target) {
    Descriptor source(::open(contents.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0) throw std::system_error(errno, std::generic_category(), "cannot open the contents");
    Descriptor out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (out.get() < 0) {
        if (errno == EEXIST) return false;
        throw std::system_error(errno, std::generic_category(), "cannot create the copy");
    }
    try {
        copyAll(source.get(), out.get());
    } catch (...) {
        std::error_code ignored;
        fs::remove(target, ignored);
        throw;
    }
    return true;
}

DriveNode serverVersion(const DriveNode& item, const std::optional<DriveNode>& serverNode, const DriveNode& parent,
                        DriveAPIClient& client, std::stop_token stop) {
    if (serverNode) return *serverNode;
    try {
        for (auto& listed : client.fetchIndex(parent.nodeId, 1, std::move(stop)).nodes) {
            if (listed.nodeId == item.nodeId) return std::move(listed);
        }
    } catch (...) {
        // The item as this device knows it is the best there is.
    }
    return item;
}

void logCopyMade(const std::string& copyName) {
    DriveLog::log(DriveLog::Level::info, [&] { return "conflict: 競合コピーを作成 " + DriveLog::nameForLog(copyName); });
}

void logKeptLocally(const std::string& backupName, const std::exception_ptr& error) {
    // The error's short form: a file error's full text would name the paths.
    DriveLog::log(DriveLog::Level::error, [&] {
        return "conflict: 競合コピーのアップロード失敗 → ローカル退避 ConflictBackups/" + DriveLog::nameForLog(backupName) +
               " (" + DriveLog::escapedForLog(UploadReporter::shortErrorText(error)) + ")";
    });
}

void logKeptNowhere(const std::string& copyName, const std::exception_ptr& error) {
    DriveLog::log(DriveLog::Level::error, [&] {
        return "conflict: 競合コピーのアップロードもローカル退避もできず → 手元の編集を残す " + DriveLog::nameForLog(copyName) +
               " (" + DriveLog::escapedForLog(UploadReporter::shortErrorText(error)) + ")";
    });
}

void logFolderGone(const std::string& copyName) {
    DriveLog::log(DriveLog::Level::info, [&] {
        return "conflict: 競合コピーのフォルダがサーバーで削除済み → 手元の編集を新しいファイルとして残す " + DriveLog::nameForLog(copyName);
    });
}

}  // namespace

std::optional<std::string> keepInConflictBackups(const fs::path& contents, const std::string& copyName) {
    try {
        return placeUnderFreeCopyName(copyName, [&](const std::string& name) {
            return copyToNewFile(contents, DriveSharedState::conflictBackupURL(name));
        });
    } catch (...) {
        // Nothing could be kept; the caller's notice and log line still say what happened.
    }
    return std::nullopt;
}

std::exception_ptr keptNowhereError(const std::exception_ptr& lost) {
    auto mapped = FileProviderExtension::mapAuthAndDeviceErrors(lost);
    if (mapped != lost) return mapped;
    return Platform::FileProvider::makeError(Platform::FileProvider::Error::Code::cannotSynchronize);
}

ConflictCopyOutcome uploadConflictCopy(const fs::path& contents, const DriveNode& item,
                                       const std::optional<DriveNode>& serverNode, const DriveNode& parent,
                                       DriveAPIClient& client, const std::string& operationKey, std::stop_token stop) {
    DriveNode server = serverVersion(item, serverNode, parent, client, stop);
    const std::string copyName = conflictCopyName(item.name, Platform::clock().now());

    std::optional<OwnUpload> own;
    std::exception_ptr failure;
    try {
        TemporaryItems::Folder staging(TemporaryItems::conflictPrefix);
        // The service names the new node after the uploaded file.
        const fs::path staged = staging.file(copyName);
        fs::copy_file(contents, staged);
        own.emplace(OwnUpload::copyKey(operationKey), parent);
        auto sending = [&](const fs::path& file) { return own->sendCopy(client, file, parent, stop); };
        if (auto copy = uploadUnderFreeCopyName(staged, parent, client, stop, sending).node) {
            DriveSharedState::applyFolderListing({*copy}, std::nullopt);
            logCopyMade(copy->name);
            DriveSharedState::queueNotification(
                "ファイルを更新できません",
                item.name + "は、すでに別のユーザーにより更新されているため更新できません。編集内容は同じフォルダの「" +
                    copy->name + "」に保存しました。");
        }
    } catch (...) {
        failure = std::current_exception();
    }

    // Kept on the service or in the backup folder, or gone with its folder: no retry of this change
    // makes the copy again. Only an edit kept nowhere keeps the identity, for the retry.
    auto finished = [&] {
        if (own) own->finish();
    };
    if (failure && FileProviderExtension::isGoneOnService(failure)) {
        // The folder went on the service with the other version in it: the edit stays in the user's
        // file, which the system makes again as a new file, its folders with it.
        logFolderGone(copyName);
        finished();
        return {std::move(server), failure};
    }
    if (failure) {
        if (auto kept = keepInConflictBackups(contents, copyName)) {
            logKeptLocally(*kept, failure);
            DriveSharedState::queueNotification(
                "ファイルの更新に失敗しました。",
                item.name + "は、サーバーへの更新ができませんでした。編集内容はアプリの退避フォルダに保存しました。");
        } else {
            // Kept nowhere: the edit must stay in the user's file, and the user must not read that
            // it went anywhere else.
            logKeptNowhere(copyName, failure);
            DriveSharedState::queueNotification(
                "ファイルの更新に失敗しました。",
                item.name + "は、サーバーへの更新ができませんでした。編集内容は手元のファイルに残っています。");
            return {std::move(server), failure};
        }
    }

    finished();
    DriveSharedState::applyFolderListing({server}, std::nullopt);
    return {std::move(server), nullptr};
}
