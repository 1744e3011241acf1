/*
 * Keeps log uploads as one small state machine per upload id: registration makes the entry, chunks
 * extend it in order, and a commit or a cancel ends it. The Service methods hold the service's
 * mutex and pass each call on to LogUploads, which does no locking of its own. There, handle
 * checks the headers first, then the path, then the upload's state, and only then hands over to
 * the step asked for. Size and CRC are carried along chunk by chunk, so they are known even when
 * the bytes are not retained.
 */
#include "Emulator/Logs.h"

#include "Emulator/Multipart.h"
#include "Emulator/Service.h"
#include "Platform/Files.h"

#include <httplib.h>

#include <cstdlib>
#include <stdexcept>
#include <zlib.h>

namespace Emulator {

namespace {

using nlohmann::json;

std::uint32_t crcOf(std::string_view bytes) {
    uLong crc = crc32(0L, Z_NULL, 0);
    while (!bytes.empty()) {
        auto slice = static_cast<uInt>(std::min<std::size_t>(bytes.size(), 1u << 30));
        crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), slice);
        bytes.remove_prefix(slice);
    }
    return static_cast<std::uint32_t>(crc);
}

// Cuts the parameters off at the first ';', so "Application/JSON ; charset=utf-8" becomes
// "application/json". Without a ';' find gives npos and substr takes the whole text.
std::string lowerMediaType(const std::string& type) {
    std::string lower;
    for (char c : type.substr(0, type.find(';'))) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!lower.empty() && lower.back() == ' ') lower.pop_back();
    return lower;
}

// "yyyy-MM-ddTHH:mm:ss", local time without a zone, as the client writes it.
bool isRegisterDate(const std::string& text) {
    // A 'd' stands for one digit and every other character for itself. Only the shape counts, not
    // the calendar: "2024-99-99T00:00:00" passes.
    static const std::string shape = "dddd-dd-ddTdd:dd:dd";
    // Equal lengths keep text[i] in range in the loop below.
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) return false;
    }
    return true;
}

}  // namespace

// ---- The service's side: dispatch under the service's lock ----

Reply Service::logRequest(const httplib::Request& request, const std::string& path, const std::string& contentType) {
    // The lock is held for the whole request, including the file a commit writes.
    std::lock_guard lock(mutex_);
    return logs_.handle(request, path, contentType, options_.retainFileContents);
}

// Answers copies made under the lock, so the caller can read them while further requests change
// the originals.
std::vector<LogUpload> Service::logUploads() {
    std::lock_guard lock(mutex_);
    return logs_.uploads();
}

std::vector<LogRefusal> Service::logRefusals() {
    std::lock_guard lock(mutex_);
    return logs_.refusals();
}

void Service::setNextLogUploadId(const std::string& uploadId) {
    std::lock_guard lock(mutex_);
    logs_.setNextUploadId(uploadId);
}

// ---- The endpoints ----

LogUploads::~LogUploads() {
    // The folder is made by the first commit that retains contents; without one there is nothing
    // to remove. The error_code overload keeps a failed removal from throwing out of the
    // destructor.
    if (!folder_) return;
    std::error_code ec;
    std::filesystem::remove_all(*folder_, ec);
}

// Only the header checks in handle come through here. The other errors use Reply::error directly
// and so leave no entry in refusals_.
Reply LogUploads::refuse(const std::string& path, int status, const std::string& reason, const std::string& code) {
    refusals_.push_back({path, reason});
    return Reply::error(status, reason, code);
}

Reply LogUploads::handle(const httplib::Request& request, const std::string& path, const std::string& contentType,
                         bool retain) {
    // Logs are sent without a signed-in user: a user's or a device's token has no business here.
    if (request.has_header("Authorization"))
        return refuse(path, 400, "A log request must not carry Authorization.", "FORBIDDEN_HEADER");
    if (request.has_header("X-Device-Token"))
        return refuse(path, 400, "A log request must not carry X-Device-Token.", "FORBIDDEN_HEADER");
    // The whole value must match: a missing header reads as an empty string and is refused, and so
    // is a list such as "application/json, text/plain".
    if (request.get_header_value("Accept") != "application/json")
        return refuse(path, 400, "A log request must accept application/json.", "MISSING_ACCEPT");

    if (path == "log") return registerUpload(request, contentType);
    // Offset 4 is just past "log/". For "log/file/ab12" the slash is found at 8, which gives the
    // action "file" and the id "ab12"; "log/file" has no second slash and answers 404.
    auto slash = path.find('/', 4);
    if (slash == std::string::npos) return Reply::error(404, "Not found.");
    const std::string action = path.substr(4, slash - 4), uploadId = path.substr(slash + 1);
    if (action != "file" && action != "commit" && action != "cancel") return Reply::error(404, "Not found.");
    auto found = uploads_.find(uploadId);
    if (found == uploads_.end()) return Reply::error(404, "The upload was not found.", "UPLOAD_NOT_FOUND");
    LogUpload& upload = found->second;
    // Ended uploads stay in the map, so a late chunk or a second commit answers 410, while an id
    // never registered answers 404.
    if (upload.committed || upload.cancelled) return Reply::error(410, "The upload has ended.", "UPLOAD_GONE");
    if (action == "file") return receiveChunk(upload, request, contentType, retain);
    if (action == "commit") return commit(upload, retain);
    upload.cancelled = true;
    return Reply::json(200, json::object());
}

Reply LogUploads::registerUpload(const httplib::Request& request, const std::string& contentType) {
    if (lowerMediaType(contentType) != "application/json") return Reply::error(415, "The body must be application/json.");
    // With exceptions off, malformed JSON gives a discarded value. That is no object, so the text
    // check below fails and the answer is 422.
    json body = json::parse(request.body, nullptr, false);
    auto text = [&](const char* key) { return body.is_object() && body.contains(key) && body[key].is_string(); };
    if (!text("domain") || !text("loginId") || !text("date"))
        return Reply::error(422, "domain, loginId and date are required.", "INVALID_LOG_REGISTRATION");
    if (!isRegisterDate(body["date"])) return Reply::error(422, "date must be yyyy-MM-ddTHH:mm:ss.", "INVALID_LOG_REGISTRATION");
    // A preset id serves one registration and is used up even if that one then answers 409 because
    // the id is taken.
    std::string uploadId = nextUploadId_ ? *nextUploadId_ : Platform::Files::randomHex(16);
    nextUploadId_.reset();
    if (uploads_.count(uploadId)) return Reply::error(409, "The upload id is taken.");
    LogUpload upload;
    upload.uploadId = uploadId;
    upload.domain = body["domain"];
    upload.loginId = body["loginId"];
    upload.date = body["date"];
    uploads_[uploadId] = std::move(upload);
    // The map sorts by id, so the order of registration is kept apart. Nothing erases from either,
    // which is why uploads() can look up each id with at().
    order_.push_back(uploadId);
    return Reply::json(200, {{"uploadId", uploadId}});
}

Reply LogUploads::receiveChunk(LogUpload& upload, const httplib::Request& request, const std::string& contentType,
                               bool retain) {
    Multipart::ChunkForm form;
    try {
        form = Multipart::parseChunkForm(contentType, request.body);
    } catch (const Multipart::MultipartError& error) {
        return Reply::error(400, std::string("Malformed chunk body: ") + error.what(), "MALFORMED_MULTIPART");
    }
    // A total of 0 means that no chunk has been taken yet; parseChunkForm lets no total below 1
    // through, so the two cases can't be confused.
    if (upload.chunkTotal != 0 && upload.chunkTotal != form.chunkTotal)
        return Reply::error(400, "chunkTotal differs from the earlier chunks.", "CHUNK_TOTAL_MISMATCH");
    // After chunk 2 only index 3 is taken; a repeated 2 or an early 4 answers 409. Both checks
    // come before any assignment, so a refused chunk leaves the upload as it was.
    if (form.chunkIndex != upload.chunksReceived + 1)
        return Reply::error(409, "Chunks must arrive in order, each once.", "CHUNK_OUT_OF_ORDER");
    upload.chunkTotal = form.chunkTotal;
    upload.chunksReceived = form.chunkIndex;
    // Derives the CRC of the joined bytes from the two CRCs and the new chunk's length, without
    // the earlier bytes. The starting value 0 is the CRC of no bytes, so the first chunk needs no
    // special case.
    upload.crc = static_cast<std::uint32_t>(crc32_combine(upload.crc, crcOf(form.chunk), static_cast<z_off_t>(form.chunk.size())));
    upload.size += form.chunk.size();
    if (retain) upload.bytes.append(form.chunk);
    return Reply::json(200, json::object());
}

Reply LogUploads::commit(LogUpload& upload, bool retain) {
    // The test for 0 is needed because with no chunks both counts are 0 and would compare equal. A
    // commit refused here leaves the upload open, so the remaining chunks can still follow.
    if (upload.chunkTotal == 0 || upload.chunksReceived != upload.chunkTotal)
        return Reply::error(409, "A chunk is missing.", "CHUNK_MISSING");
    upload.committed = true;
    if (retain) {
        // Named by a counter, never by the id, which a test may choose freely.
        std::filesystem::path file = folder() / ("upload-" + std::to_string(++filesWritten_) + ".zip");
        Platform::Files::writeAtomically(file, upload.bytes);
        upload.file = file;
    }
    return Reply::json(200, json::object());
}

std::filesystem::path LogUploads::folder() {
    if (!folder_) {
        // mkdtemp needs the six trailing X and overwrites them in place, so afterwards `pattern`
        // holds the real folder name.
        std::string pattern = (std::filesystem::temp_directory_path() / "velmora-emulator-logs-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a folder for committed log uploads");
        folder_ = pattern;
    }
    return *folder_;
}

std::vector<LogUpload> LogUploads::uploads() const {
    std::vector<LogUpload> out;
    for (const auto& id : order_) out.push_back(uploads_.at(id));
    return out;
}

}  // namespace Emulator
