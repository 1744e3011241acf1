/*
 * Turns one upload attempt into rows of the shared progress store. A reporter remembers the item's
 * key, names, kind and total, and start, report and finish each pass a byte count to write, which
 * builds a complete row with makeRow and upserts it. The call order is start, then report per
 * chunk, then finish. Failed rows take a path of their own, with shortErrorText turning the
 * exception into the text shown.
 */
#include "FileProvider/UploadReporter.h"

#include "Platform/FileProvider/Error.h"
#include "Shared/DriveAPIError.h"
#include "Shared/DriveSharedStateExtensionStore.h"
#include "Shared/JSONCoding.h"

#include <chrono>
#include <sys/stat.h>
#include <system_error>
#include <utility>

namespace {

using Row = DriveMetadataStore::UploadProgress;

Row makeRow(const std::string& key, const std::string& name, const std::optional<std::string>& parentName,
            const std::string& kind, Row::Status status, std::int64_t sent, std::int64_t total) {
    Row row;
    row.itemKey = key;
    row.name = name;
    row.parentName = parentName;
    row.kind = kind;
    row.status = status;
    row.bytesSent = sent;
    row.bytesTotal = total;
    row.updatedAt = Platform::clock().now();
    return row;
}

}  // namespace

UploadReporter::UploadReporter(std::string key, std::string name, std::optional<std::string> parentName,
                               std::string kind, std::int64_t total)
    : key_(std::move(key)),
      name_(std::move(name)),
      parentName_(std::move(parentName)),
      kind_(std::move(kind)),
      total_(total) {}

// When stat fails the total is 0, so report and finish then write 0 bytes, whatever the fraction.
UploadReporter UploadReporter::forFile(std::string key, std::string name, std::optional<std::string> parentName,
                                       std::string kind, const std::filesystem::path& snapshot) {
    struct stat info {};
    std::int64_t total = ::stat(snapshot.c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : 0;
    return UploadReporter(std::move(key), std::move(name), std::move(parentName), std::move(kind), total);
}

void UploadReporter::start() { write(0, false); }

// With a total of 1000, report(0.25) writes 250 bytes; report(0.4) half a second later returns
// without a row; report(1.0) is written however soon it comes. start() does not set lastReported_,
// so the first report is written at once.
void UploadReporter::report(double fraction) {
    const auto now = Platform::clock().now();
    if (fraction < 1.0 && lastReported_ && now - *lastReported_ < std::chrono::seconds(1)) return;
    // Counted before the write: a row that could not be written still holds the window.
    lastReported_ = now;
    write(static_cast<std::int64_t>(fraction * static_cast<double>(total_)), false);
}

void UploadReporter::finish() { write(total_, true); }

void UploadReporter::write(std::int64_t bytesSent, bool done) {
    DriveSharedState::upsertUploadProgress(
        makeRow(key_, name_, parentName_, kind_, done ? Row::Status::done : Row::Status::uploading, bytesSent, total_));
}

void writeFailedUploadRow(const std::string& key, const std::string& name, const std::optional<std::string>& parentName,
                          const std::string& kind, const std::exception_ptr& error) {
    auto row = makeRow(key, name, parentName, kind, Row::Status::failed, 0, 0);
    row.error = UploadReporter::shortErrorText(error);
    DriveSharedState::upsertUploadProgress(row);
}

// The exception is thrown again only to learn its type. The handlers are tried in order, so
// std::system_error has to stand before its base std::exception, whose handler would otherwise
// return what().
std::string UploadReporter::shortErrorText(const std::exception_ptr& error) {
    if (!error) return "";
    try {
        std::rethrow_exception(error);
    } catch (const DriveAPIError& e) {
        // A syncFailed error is told apart by its status: 2 gives the permission text, while an
        // unlisted one such as 7 gives "サーバーエラー (status=7)".
        switch (e.kind()) {
            case DriveAPIError::Case::conflict: return "競合（別のユーザーが更新済み / 同名が存在）";
            case DriveAPIError::Case::syncFailed:
                switch (e.status()) {
                    case 3: return "ファイル/フォルダの制限を超えました";
                    case 2: return "権限がないため操作が拒否されました";
                    case 1: return "同名のファイル/フォルダが存在します";
                    default: return "サーバーエラー (status=" + std::to_string(e.status()) + ")";
                }
            case DriveAPIError::Case::folderDepthLimit: return "フォルダの階層上限を超えました";
            case DriveAPIError::Case::notLoggedIn: return "認証エラー（再ログインが必要）";
            case DriveAPIError::Case::deviceRestricted: return "デバイス認証が必要なため送信を保留中";
            case DriveAPIError::Case::http: return "HTTP " + std::to_string(e.status());
            default: return e.localizedDescription();
        }
    } catch (const Platform::FileProvider::Error& e) {
        return e.localizedDescription();
    } catch (const Platform::TransportError& e) {
        return userMessage(e);
    } catch (const DecodingError& e) {
        return userMessage(e);
    } catch (const std::system_error& e) {
        // A file error's what() names its paths; its code's message does not.
        return e.code().message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "不明なエラー";
    }
}
