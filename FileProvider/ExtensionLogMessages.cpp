/*
 * Builds the text and picks the level of the extension's log lines, then hands both to the shared
 * log function. Fixed or short messages are passed as finished strings, while those with node
 * names or several numbers are passed as functions that build the text. These functions capture
 * their arguments by reference, so they are valid only during the call.
 */
#include "FileProvider/ExtensionLogMessages.h"

#include "Shared/DriveLog.h"

namespace DriveLog {

void logContainerAppLocationUnknown(const std::string& path) {
    log(Level::error, "auth: コンテナアプリの場所を特定できません: " + path);
}

void logContainerAppLaunched() { log(Level::info, "auth: 再ログインのためコンテナアプリを起動"); }

void logContainerAppLaunchFailed(const std::string& localizedDescription) {
    log(Level::error, "auth: コンテナアプリの起動に失敗: " + localizedDescription);
}

// Success and failure share the info level, so only the text tells them apart.
void logReloginNotification(const std::optional<std::string>& failure) {
    log(Level::info, "auth: 拡張からの通知配信 " + (failure ? "失敗: " + *failure : std::string("成功")));
}

void logContentsResendRefused(const std::string& localizedDescription) {
    log(Level::info, "modifyItem: 内容の再送依頼が通らず（種類は更新されない）: " + localizedDescription);
}

void logUploadLimitExceeded(const std::string& name, std::int64_t size, std::int64_t limit) {
    log(Level::info, [&] {
        return "upload: サイズ上限超過 " + nameForLog(name) + " size=" + std::to_string(size) +
               " limit=" + std::to_string(limit) + " → 同期対象外";
    });
}

void logFetchContents(const std::string& name, const std::string& executableName) {
    // The program's name is escaped separately, as it is not a node name and does not go through
    // nameForLog.
    log(Level::debug, [&] { return "fetchContents: " + nameForLog(name) + " by " + escapedForLog(executableName); });
}

void logContentUnavailable(const std::string& name) {
    log(Level::info, [&] { return "fetchContents: 本体を取得できない（閲覧権限なし・スキャン中・アップロード中）" + nameForLog(name); });
}

void logFetchOutOfSpace(const std::string& name, std::optional<std::int64_t> size) {
    log(Level::error, [&] {
        // Tests whether a size exists, not its value: a size of 0 still prints （0 バイト）, and only a
        // missing one drops the brackets.
        return "fetchContents: 空き容量が足りず本体を保存できない" + (size ? "（" + std::to_string(*size) + " バイト）" : std::string()) +
               nameForLog(name);
    });
}

void logThumbnailsServed(std::size_t count, std::int64_t width, std::int64_t height, std::size_t hits) {
    log(Level::debug, [&] {
        return "fetchThumbnails: " + std::to_string(count) + " 件 size=" + std::to_string(width) + "x" +
               std::to_string(height) + " キャッシュ命中 " + std::to_string(hits);
    });
}

}  // namespace DriveLog
