// The per-file upload size limit.
#include "FileProvider/ExtensionLogMessages.h"
#include "FileProvider/FileProviderExtension.h"
#include "Platform/ByteCount.h"
#include "Shared/DriveSettings.h"
#include "Shared/DriveSharedStateStore.h"

#include <sys/stat.h>

namespace FP = Platform::FileProvider;

namespace {

// The size the file system reports for the path itself; 0 when it cannot be read.
std::int64_t fileSize(const std::filesystem::path& file) {
    struct stat info {};
    // lstat does not follow a symbolic link, so a link counts with its own size, not its target's.
    // A failure gives 0, which a limit of zero or more lets through.
    if (::lstat(file.c_str(), &info) != 0) return 0;
    return static_cast<std::int64_t>(info.st_size);
}

}  // namespace

// Returns null when the upload may go on. Otherwise the refusal comes back as an error object, not
// thrown, after the user has been told and a failed row has been attempted.
std::exception_ptr FileProviderExtension::exceedsUploadLimit(const std::filesystem::path& file, const std::string& name,
                                                             const std::optional<std::string>& parentName,
                                                             const std::string& itemKey, const std::string& kind) {
    std::int64_t size = fileSize(file);
    std::int64_t limit = DriveSettings::maxUploadSizeBytes();
    // The limit is inclusive: with a limit of 1000 bytes, 1000 passes and 1001 is refused.
    if (size <= limit) return nullptr;

    std::string sizeText = Platform::ByteCount::fileStyle(size);
    std::string limitText = Platform::ByteCount::fileStyle(limit);
    // The log takes the raw byte counts, while the notice and the row's error use the formatted
    // texts.
    DriveLog::logUploadLimitExceeded(name, size, limit);
    DriveSharedState::queueNotification("ファイルサイズの上限を超えています。",
                                        name + "（" + sizeText + "）は 1 ファイルあたりの上限 " + limitText +
                                            " を超えるためアップロードできません。ファイルはドライブ内にローカルのみで残っています。別の場所へ移動してください。");
    try {
        auto store = DriveSharedState::openMetadataStore();
        DriveMetadataStore::UploadProgress row;
        row.itemKey = itemKey;
        row.name = name;
        row.parentName = parentName;
        row.kind = kind;
        row.status = DriveMetadataStore::UploadProgress::Status::failed;
        // Both counts stay 0, since nothing is sent; the real size appears only in the error text
        // below.
        row.bytesSent = 0;
        row.bytesTotal = 0;
        row.error = "サイズ上限（" + limitText + "）超過: " + sizeText;
        row.updatedAt = Platform::clock().now();
        store.upsertUploadProgress(row);
    } catch (...) {
        // The notice and the log line are out already; the caller still gets the refusal.
    }
    return FP::makeError(FP::Error::Code::excludedFromSync);
}
