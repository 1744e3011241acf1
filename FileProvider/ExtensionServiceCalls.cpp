// The service calls only the extension makes: the download address and the download of a file's
// contents, a new folder, and the moves and renames of nodes.
#include "FileProvider/ExtensionServiceRecords.h"
#include "Platform/Files.h"
#include "Platform/Unicode.h"
#include "Shared/DriveAPIClient.h"
#include "Shared/DriveAPIDate.h"
#include "Shared/UUIDv7.h"

#include <chrono>
#include <mutex>
#include <system_error>

namespace fs = std::filesystem;
using Platform::TransportError;

namespace {

// The platform's request time-out of a contents download, read as an idle limit: connecting, and
// too little moving over this long, fail it; a slow but moving download never does.
constexpr std::chrono::seconds downloadIdleLimit{300};
constexpr int maximumRedirects = 10;

std::mutex idleClockMutex;
std::shared_ptr<Platform::Clock> idleClock;

std::shared_ptr<Platform::Clock> downloadIdleClock() {
    std::lock_guard lock(idleClockMutex);
    return idleClock;
}

bool isRedirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// The download is written beside its destination and only a complete one is moved there. This
// removes the partial file on every other path (the session removes it itself when the transfer
// fails; a redirect's body and a refused answer are removed here).
class PartialFile {
public:
    explicit PartialFile(const fs::path& destination)
        : path_(destination.parent_path() /
                ("." + destination.filename().string() + ".partial-" + Platform::Files::randomHex(6))) {}
    ~PartialFile() {
        if (kept_) return;
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    const fs::path& path() const { return path_; }
    void moveTo(const fs::path& destination) {
        std::error_code ignored;
        fs::remove(destination, ignored);
        fs::rename(path_, destination);  // throws filesystem_error
        kept_ = true;
    }

private:
    fs::path path_;
    bool kept_ = false;
};

void writeEmptyFile(const fs::path& destination) { Platform::Files::writeAtomically(destination, ""); }

// The contents at `address` into `destination`. Every address on the way, the first and each
// redirect's, must be https (http only on a loopback host), and a redirect never goes from https
// to http; the session itself refuses other schemes before connecting.
void fetchContents(const std::string& address, const fs::path& destination, std::stop_token stop) {
    std::string current = address;
    Platform::Http::checkURL(current);
    for (int hop = 0;; ++hop) {
        Platform::Http::Request request;
        request.method = "GET";
        request.url = current;
        request.timeout = downloadIdleLimit;
        request.idleClock = downloadIdleClock();
        request.followRedirects = false;
        PartialFile partial(destination);
        request.downloadTo = partial.path();
        // The taker of the file (the system, for fetched contents) decides when it must be on the disk.
        request.syncDownload = false;
        auto response = DriveAPIClient::sharedSession()->perform(request, stop);

        auto location = response.header("Location");
        if (isRedirect(response.status) && location) {
            if (hop + 1 > maximumRedirects) throw TransportError(TransportError::Kind::other, "too many redirects");
            auto target = Platform::Http::resolveRedirect(current, *location);
            if (!target) throw TransportError(TransportError::Kind::badURL, "a redirect to no address");
            Platform::Http::checkURL(*target);
            if (current.rfind("https:", 0) == 0 && target->rfind("https:", 0) != 0) {
                throw TransportError(TransportError::Kind::badURL, "a redirect from https to http");
            }
            current = *target;
            continue;
        }
        if (response.status < 200 || response.status > 299) throw DriveAPIError::invalidResponse();
        partial.moveTo(destination);
        return;
    }
}

ModifyNodePayload folderPayload(const std::string& name, const DriveNode& parent) {
    const auto now = Platform::clock().now();
    const std::string nowText = DriveAPIDate::preciseString(now);
    ModifyNodePayload payload;
    payload.nodeId = makeUUIDv7String();
    payload.nodeType = rawValue(NodeType::folder);
    payload.name = Platform::Unicode::nfc(name);
    payload.parentDirectory = parent.path();
    payload.parentNodeId = parent.nodeId;
    payload.creationTime = payload.lastAccessTime = payload.lastWriteTime = payload.changeTime = nowText;
    payload.size = payload.allocationSize = 0;
    payload.attributes = 16;
    payload.serverTimestamp = std::nullopt;
    payload.driveTimestamp = DriveAPIDate::driveTicks(now);
    payload.driveId = DriveAPIClient::driveId();
    payload.isTemporaryFile = false;
    payload.viewPermission = payload.editPermission = payload.adminPermission = true;
    payload.virusScanStatus = 0;
    payload.hash = std::nullopt;
    return payload;
}

}  // namespace

void DriveAPIClient::setDownloadIdleClock(std::shared_ptr<Platform::Clock> clock) {
    std::lock_guard lock(idleClockMutex);
    idleClock = std::move(clock);
}

std::optional<std::string> DriveAPIClient::fetchDownloadURL(const std::string& nodeId, std::stop_token stop) {
    const std::string requestPath = path("nodes/file", {nodeId});
    auto response = send([&] { return makeGetRequest(requestPath); }, std::move(stop));
    if (response.status == 204) return std::nullopt;
    auto reply = DownloadURLResponse::decode(response.body);
    if (!Platform::Http::isAbsoluteURL(reply.url)) return std::nullopt;
    return reply.url;
}

void DriveAPIClient::download(const std::string& nodeId, const fs::path& destination, std::optional<std::int64_t> size,
                              std::stop_token stop) {
    auto address = fetchDownloadURL(nodeId, stop);
    if (!address) {
        // The service hands out nothing: right for an empty file, a refusal for one with contents.
        if (size && *size >= 1) throw DriveAPIError::contentUnavailable();
        writeEmptyFile(destination);
        return;
    }
    fetchContents(*address, destination, std::move(stop));
}

DriveNode DriveAPIClient::createFolder(const std::string& name, const DriveNode& parent, std::stop_token stop) {
    const std::string body = folderPayload(name, parent).encode();
    auto reply = placedResponse(
        send<NodeModifyResponse>([&] { return makeJSONPostRequest("nodes/modify", body); }, std::move(stop)));
    if (reply.status == 0 && reply.targetNode) return std::move(*reply.targetNode);
    // A folder of that name is already there: it is the folder asked for.
    if (reply.status == 1 && reply.conflictNode && reply.conflictNode->isContainer()) return std::move(*reply.conflictNode);
    if (auto error = reply.error()) throw *error;
    throw DriveAPIError::invalidResponse();
}

namespace {

std::optional<DriveNode> sendMove(DriveAPIClient& client, const MoveNodeRequest& move, std::stop_token stop) {
    const std::string body = move.encode();
    auto response = client.send([&] { return client.makeJSONPostRequest("nodes/move", body); }, std::move(stop));
    NodeModifyResponse reply;
    try {
        reply = NodeModifyResponse::decode(response.body);
    } catch (const DecodingError&) {
        return std::nullopt;  // accepted, without a readable result
    }
    reply = client.placedResponse(std::move(reply));
    if (auto error = reply.error()) throw *error;
    return std::move(reply.targetNode);
}

}  // namespace

std::optional<DriveNode> DriveAPIClient::move(const DriveNode& node, const DriveNode& newParent, std::stop_token stop) {
    MoveNodeRequest request;
    request.sourceNode = ModifyNodePayload(node, DriveAPIDate::driveTicks(Platform::clock().now()), driveId());
    request.targetNode = request.sourceNode;
    request.targetNode.parentDirectory = newParent.path();
    request.targetNode.parentNodeId = newParent.nodeId;
    return sendMove(*this, request, std::move(stop));
}

std::optional<DriveNode> DriveAPIClient::rename(const DriveNode& node, const std::string& newName, std::stop_token stop) {
    MoveNodeRequest request;
    request.sourceNode = ModifyNodePayload(node, DriveAPIDate::driveTicks(Platform::clock().now()), driveId());
    request.targetNode = request.sourceNode;
    request.targetNode.name = Platform::Unicode::nfc(newName);
    return sendMove(*this, request, std::move(stop));
}
