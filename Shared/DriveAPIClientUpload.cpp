// The chunked upload of DriveAPIClient: announcement, chunks, commit, and the cancel after a failure.
//
// Each chunk's multipart body is written to a private temporary file (0600, O_EXCL) and sent from
// there. The chunk's bytes are copied out of the local file at the moment its turn comes (in the
// kernel where it can, so no chunk passes through this process's memory), which keeps what the
// service receives fixed: a resend after a 401 sends exactly the same body, and a file that changes
// while a chunk is on the network cannot make that chunk inconsistent or fail half way. Streaming
// straight from the local file would read it during the send, and again for a resend.
#include "Shared/DriveAPIClient.h"

#include "Platform/Files.h"
#include "Platform/Unicode.h"
#include "Shared/DriveAPIDate.h"
#include "Shared/DriveLogUploader.h"
#include "Shared/UUIDv7.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace {

constexpr std::int64_t minimumChunkSize = 10 * 1024 * 1024;
constexpr std::int64_t maximumChunkCount = 10000;
constexpr std::chrono::seconds conflictRetryDelay{1};
// The cancel may follow the caller's own stop, so it runs on its own and must not hold the caller long.
constexpr std::chrono::seconds cancelTimeout{10};

[[noreturn]] void throwErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

std::string newUpperCaseUUID() { return Platform::Files::randomUUID(); }

class ReadHandle {
public:
    explicit ReadHandle(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) throwErrno("cannot open the file to upload");
    }
    ~ReadHandle() { ::close(fd_); }  // a failing close changes nothing that was sent
    ReadHandle(const ReadHandle&) = delete;
    ReadHandle& operator=(const ReadHandle&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// One chunk's multipart body: its boundary and its private file, removed when this goes away.
struct ChunkBodyFile {
    std::string boundary = "----Velmora-" + newUpperCaseUUID();
    Platform::Files::TemporaryFile file =
        Platform::Files::TemporaryFile::named("velmora-chunk-" + newUpperCaseUUID() + ".body");
};

void writeAll(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        ssize_t written = ::write(fd, data, length);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) throwErrno("cannot write a chunk body file");
        data += written;
        length -= static_cast<std::size_t>(written);
    }
}

void writeText(Platform::Files::TemporaryFile& file, const std::string& text) {
    writeAll(file.fd(), text.data(), text.size());
}

}  // namespace

DriveAPIClient::ChunkPlan DriveAPIClient::chunkPlan(std::int64_t fileSize) {
    ChunkPlan plan;
    plan.fileSize = std::max<std::int64_t>(fileSize, 0);
    plan.chunkSize = std::max(minimumChunkSize, (plan.fileSize + maximumChunkCount - 1) / maximumChunkCount);
    plan.chunkTotal = std::max<std::int64_t>(1, (plan.fileSize + plan.chunkSize - 1) / plan.chunkSize);
    return plan;
}

std::optional<DriveNode> DriveAPIClient::upload(const std::filesystem::path& file, const DriveNode& parent,
                                                const std::optional<DriveNode>& existing, std::stop_token stop,
                                                const std::optional<UploadIdentity>& identity) {
    return sendFile(file, parent, existing, nullptr, std::move(stop), identity);
}

std::optional<DriveNode> DriveAPIClient::uploadWithProgress(const std::filesystem::path& file, const DriveNode& parent,
                                                            const std::optional<DriveNode>& existing,
                                                            const ProgressReport& report, std::stop_token stop,
                                                            const std::optional<UploadIdentity>& identity) {
    return sendFile(file, parent, existing, report ? &report : nullptr, std::move(stop), identity);
}

std::optional<DriveNode> DriveAPIClient::sendFile(const std::filesystem::path& file, const DriveNode& parent,
                                                  const std::optional<DriveNode>& existing, const ProgressReport* report,
                                                  std::stop_token stop, const std::optional<UploadIdentity>& identity) {
    struct stat attributes {};
    if (::stat(file.c_str(), &attributes) != 0) throwErrno("cannot read the attributes of the file to upload");
    const ChunkPlan plan = chunkPlan(static_cast<std::int64_t>(attributes.st_size));

    // The announcement: the node as it will be, with one "now" for every time it carries.
    const auto now = identity ? identity->at : Platform::clock().now();
    const std::string nowText = DriveAPIDate::preciseString(now);
    ModifyNodePayload announcement;
    announcement.nodeId = existing ? existing->nodeId : identity ? identity->nodeId : makeUUIDv7String();
    announcement.nodeType = rawValue(NodeType::file);
    announcement.name = Platform::Unicode::nfc(file.filename().string());
    announcement.parentDirectory =
        existing && existing->parentDirectory ? *existing->parentDirectory : parent.path();
    if (existing && existing->promotedFromParentNodeId) {
        announcement.parentNodeId = *existing->promotedFromParentNodeId;
    } else if (existing && existing->parentNodeId) {
        announcement.parentNodeId = *existing->parentNodeId;
    } else {
        announcement.parentNodeId = parent.nodeId;
    }
    announcement.creationTime = existing && existing->creationTime ? *existing->creationTime : nowText;
    announcement.lastAccessTime = announcement.lastWriteTime = announcement.changeTime = nowText;
    announcement.size = announcement.allocationSize = plan.fileSize;
    announcement.attributes = existing && existing->attributes ? *existing->attributes : 128;
    announcement.serverTimestamp = existing ? existing->serverTimestamp : std::nullopt;
    announcement.driveTimestamp = DriveAPIDate::driveTicks(now);
    announcement.driveId = driveId();
    announcement.isTemporaryFile = false;
    announcement.viewPermission = announcement.editPermission = announcement.adminPermission = true;
    announcement.virusScanStatus = 0;
    const std::string body = announcement.encode();

    // No cancel for a failed announcement: there is no upload to withdraw yet.
    auto reply = placedResponse(
        send<NodeModifyResponse>([&] { return makeJSONPostRequest("nodes/modify", body); }, stop));
    if (auto error = reply.error()) throw *error;
    if (!reply.uploadId) return reply.targetNode;
    const std::string uploadId = *reply.uploadId;

    try {
        if (plan.fileSize > 0) {
            ReadHandle source(file);
            std::int64_t offset = 0;
            // Strictly one chunk after another; the next is read only once the service took this one.
            for (std::int64_t index = 1;; ++index) {
                ChunkBodyFile chunk;
                auto parts = DriveLogUploader::multipartChunkBody(chunk.boundary, index, plan.chunkTotal);
                writeText(chunk.file, parts.head);
                // A file that shrank since its size was read ends early; one that grew is cut at the plan.
                if (Platform::Files::copyRange(source.get(), offset, plan.chunkSize, chunk.file.fd(),
                                              "cannot read the file to upload") == 0) {
                    break;
                }
                writeText(chunk.file, parts.tail);
                chunk.file.closeFile();
                sendChunkBody(chunk.file.path(), chunk.boundary, uploadId, stop);
                if (report) (*report)(static_cast<double>(index) / static_cast<double>(plan.chunkTotal));
                if (index == plan.chunkTotal) break;
            }
        }
        return commit(uploadId, reply.targetNode, stop);
    } catch (...) {
        // The cancel's own outcome never replaces the failure that caused it.
        cancelUpload(uploadId);
        throw;
    }
}

void DriveAPIClient::uploadChunk(std::string_view bytes, std::int64_t chunkIndex, std::int64_t chunkTotal,
                                 const std::string& uploadId, std::stop_token stop) {
    ChunkBodyFile chunk;
    auto parts = DriveLogUploader::multipartChunkBody(chunk.boundary, chunkIndex, chunkTotal);
    writeText(chunk.file, parts.head);
    writeAll(chunk.file.fd(), bytes.data(), bytes.size());
    writeText(chunk.file, parts.tail);
    chunk.file.closeFile();
    sendChunkBody(chunk.file.path(), chunk.boundary, uploadId, std::move(stop));
}

void DriveAPIClient::sendChunkBody(const std::filesystem::path& bodyFile, const std::string& boundary,
                                   const std::string& uploadId, std::stop_token stop) {
    // A resend after a 401 is built anew (new token) with the same boundary and the same file.
    send(
        [&] {
            auto request = makeChunkUploadRequest(uploadId, boundary);
            request.body.emplace_back(Platform::Http::FilePart{bodyFile, 0, std::nullopt});
            return request;
        },
        std::move(stop));
}

std::optional<DriveNode> DriveAPIClient::commit(const std::string& uploadId, const std::optional<DriveNode>& fallback,
                                                std::stop_token stop) {
    auto exchange = [&] { return send([&] { return makePostRequest("nodes/commit", uploadId); }, stop); };
    Platform::Http::Response response;
    try {
        response = exchange();
    } catch (const DriveAPIError& error) {
        if (error.kind() != DriveAPIError::Case::http) throw;
        // The upload has already ended on the service: the announced node is what there is.
        if (error.status() == 410) return fallback;
        if (error.status() != 409) throw;
        // The service may still be assembling the chunks: one more try a second later.
        if (!Platform::clock().sleepFor(conflictRetryDelay, stop)) {
            throw Platform::TransportError(Platform::TransportError::Kind::cancelled, "cancelled");
        }
        response = exchange();
    }
    try {
        return placed(DriveNode::decode(response.body));
    } catch (const DecodingError&) {
        return fallback;  // accepted, but the reply is not a node
    }
}

void DriveAPIClient::cancelUpload(const std::string& uploadId) noexcept {
    try {
        // Not the caller's stop token: when the caller stopped the upload, that token is the reason
        // for the cancel and the session would refuse to send it. The short time-out bounds the wait.
        perform(
            [&] {
                auto request = makePostRequest("nodes/cancel", uploadId);
                request.timeout = cancelTimeout;
                return request;
            },
            std::stop_token{});
    } catch (...) {
        // Whatever becomes of the cancel, the caller gets the failure that caused it.
    }
}
