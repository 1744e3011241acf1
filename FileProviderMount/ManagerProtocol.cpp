/*
 * Gives the two ends of a manager call the same socket and lock names, the same JSON forms and the
 * same framing. The path helpers derive file names from the domain identifier alone, so both
 * processes arrive at them independently. The encode functions pair with decode functions that
 * throw on malformed input, while Connection reports failure by false or none. A call passes
 * through connect, then send, then receive; the last two go through writeAll and readAll, which
 * share one deadline and call ready before each transfer. After a failed transfer the stream may
 * stand in the middle of a message.
 */
#include "FileProviderMount/ManagerProtocol.h"

#include "Platform/Digest.h"
#include "Platform/Environment.h"
#include "Platform/Files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;

namespace FileProviderMount::ManagerProtocol {

namespace {

// lstat looks at the path itself, so a symbolic link is refused even when it leads to a proper
// folder. The mask rejects permission bits of group and others: 0700 passes, 0750 leaves 050 and
// fails.
bool isPrivateFolderOfThisUser(const fs::path& dir) {
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The byte must be unsigned: where char is signed, 0xe9 would be negative and index before the
    // table. As it is, it gives "e9".
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Inverse of hex, and as strict: upper-case digits and odd lengths throw instead of yielding
// altered version bytes. Empty text gives empty bytes.
std::string unhex(const std::string& text) {
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        throw std::invalid_argument("not hexadecimal");
    };
    if (text.size() % 2 != 0) throw std::invalid_argument("odd hexadecimal");
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 2) out.push_back(static_cast<char>(value(text[i]) * 16 + value(text[i + 1])));
    return out;
}

// The name has a fixed 27 characters, 32 with its suffix, whatever the identifier's length or
// characters. Changing the cut or the prefix would keep processes with the old and the new naming
// from finding each other.
std::string shortName(const std::string& domainIdentifier) {
    return "fp-" + Platform::Digest::sha256Hex(domainIdentifier).substr(0, 24);
}

}  // namespace

std::optional<fs::path> runtimeDirectory() {
    std::optional<fs::path> dir;
    if (auto runtime = Platform::Environment::runtimeDirectory()) {
        dir = *runtime / "velmora-drive";
    } else {
        // /tmp is shared between users, so the user id keeps their folders apart.
        dir = fs::path("/tmp") / ("velmora-drive-" + std::to_string(::geteuid()));
    }
    Platform::Files::makePrivateDirectory(*dir);
    // Checked after creation, because the folder may have existed before with another owner or a
    // wider mode.
    if (!isPrivateFolderOfThisUser(*dir)) return std::nullopt;
    return dir;
}

fs::path socketPath(const fs::path& runtimeDirectory, const std::string& domainIdentifier) {
    return runtimeDirectory / (shortName(domainIdentifier) + ".sock");
}

fs::path lockPath(const fs::path& runtimeDirectory, const std::string& domainIdentifier) {
    return runtimeDirectory / (shortName(domainIdentifier) + ".lock");
}

json encodeDomain(const FP::Domain& domain) { return json{{"identifier", domain.identifier}, {"displayName", domain.displayName}}; }

FP::Domain decodeDomain(const json& j) {
    return FP::Domain{j.at("identifier").get<std::string>(), j.at("displayName").get<std::string>()};
}

json encodeIdentifier(const FP::ItemIdentifier& identifier) { return identifier.encoded(); }

// Throws for a JSON value that is not a string as well as for a string that fromEncoded does not
// accept, so callers must be ready for both.
FP::ItemIdentifier decodeIdentifier(const json& j) {
    auto identifier = FP::ItemIdentifier::fromEncoded(j.get<std::string>());
    if (!identifier) throw std::invalid_argument("not an item identifier");
    return *identifier;
}

// Identifier, parent and filename are written for every item; an optional field without a value
// gets no key, which decodeItem reads back as no value. A new field needs a line in both
// functions.
json encodeItem(const FP::ItemRecord& item) {
    json j{{"identifier", encodeIdentifier(item.itemIdentifier)},
           {"parent", encodeIdentifier(item.parentItemIdentifier)},
           {"filename", item.filename}};
    if (item.contentType) j["contentType"] = item.contentType->identifier();
    if (item.documentSize) j["documentSize"] = *item.documentSize;
    if (item.creationDate) j["creationDate"] = Platform::toUnixSeconds(*item.creationDate);
    if (item.contentModificationDate) j["contentModificationDate"] = Platform::toUnixSeconds(*item.contentModificationDate);
    // Versions are opaque bytes (the before-first-sync component is not even text).
    if (item.itemVersion) j["version"] = {hex(item.itemVersion->contentVersion), hex(item.itemVersion->metadataVersion)};
    if (item.fileSystemFlags) j["flags"] = static_cast<std::uint32_t>(*item.fileSystemFlags);
    if (item.capabilities) j["capabilities"] = static_cast<std::uint32_t>(*item.capabilities);
    if (item.decorations) j["decorations"] = *item.decorations;
    if (item.userInfo) j["userInfo"] = *item.userInfo;
    if (item.uploadingError) j["uploadingError"] = encodeError(item.uploadingError);
    return j;
}

// at() throws when a required key is missing. The optional keys are tested with contains first,
// since operator[] on a const object must not be given an absent key.
FP::ItemRecord decodeItem(const json& j) {
    FP::ItemRecord item;
    item.itemIdentifier = decodeIdentifier(j.at("identifier"));
    item.parentItemIdentifier = decodeIdentifier(j.at("parent"));
    item.filename = j.at("filename").get<std::string>();
    if (j.contains("contentType")) item.contentType = FP::UniformType::fromIdentifier(j["contentType"].get<std::string>());
    if (j.contains("documentSize")) item.documentSize = j["documentSize"].get<std::int64_t>();
    if (j.contains("creationDate")) item.creationDate = Platform::fromUnixSeconds(j["creationDate"].get<double>());
    if (j.contains("contentModificationDate")) {
        item.contentModificationDate = Platform::fromUnixSeconds(j["contentModificationDate"].get<double>());
    }
    if (j.contains("version")) {
        // The order is content version, then metadata version, as encodeItem writes them; a
        // shorter array throws.
        item.itemVersion = FP::ItemVersion{unhex(j["version"].at(0).get<std::string>()), unhex(j["version"].at(1).get<std::string>())};
    }
    if (j.contains("flags")) item.fileSystemFlags = static_cast<FP::FileSystemFlags>(j["flags"].get<std::uint32_t>());
    if (j.contains("capabilities")) item.capabilities = static_cast<FP::Capabilities>(j["capabilities"].get<std::uint32_t>());
    if (j.contains("decorations")) item.decorations = j["decorations"].get<std::vector<std::string>>();
    if (j.contains("userInfo")) item.userInfo = j["userInfo"].get<FP::UserInfo>();
    if (j.contains("uploadingError")) item.uploadingError = decodeError(j["uploadingError"]);
    return item;
}

json encodeError(const std::exception_ptr& error) {
    if (auto e = FP::Error::from(error)) {
        json j{{"domain", e->domain()}, {"code", e->code()}};
        // The description is sent only when the error carries user info, so decodeError can
        // rebuild an error without one.
        if (e->hasUserInfo()) j["description"] = e->localizedDescription();
        return j;
    }
    return json{{"domain", hostErrorDomain}, {"code", 1}, {"description", FP::describe(error)}};
}

std::exception_ptr decodeError(const json& j) {
    std::optional<std::string> description;
    if (j.contains("description")) description = j["description"].get<std::string>();
    return FP::Error(j.at("domain").get<std::string>(), j.at("code").get<int>(), description).pointer();
}

bool canReadCredentials(Platform::Keychain::Status status) {
    return status == Platform::Keychain::success;
}

// The kernel records these credentials when the connection is set up: a client sees the process
// that called listen, a server the one that called connect.
std::optional<Peer> peerOf(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
    return Peer{credentials.pid, credentials.uid};
}

bool peerIsThisUser(int fd) {
    auto peer = peerOf(fd);
    // Credentials that cannot be read count as another user.
    return peer && peer->uid == ::geteuid();
}

Connection::~Connection() {
    if (fd_ >= 0) ::close(fd_);
}

Connection& Connection::operator=(Connection&& other) noexcept {
    // Without this test a self-move would close the descriptor it is meant to keep. Afterwards the
    // source holds -1, so its destructor closes nothing.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        deadline_ = other.deadline_;
        timedOut_ = other.timedOut_;
        other.fd_ = -1;
    }
    return *this;
}

namespace {

std::optional<sockaddr_un> addressOf(const fs::path& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equality is refused too, leaving a byte for the terminating zero, which the zeroed structure
    // supplies. With Linux's 108-byte field, a path of 107 bytes fits and one of 108 does not.
    if (socket.native().size() >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
    return address;
}

}  // namespace

bool isListening(const fs::path& socket) {
    auto address = addressOf(socket);
    if (!address) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    // Owns the descriptor from here on, so each return below closes it.
    Connection connection(fd);
    // A Unix socket connects at once or not at all: EAGAIN is a listener whose backlog is full.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&*address), sizeof *address) != 0) return errno == EAGAIN;
    return peerIsThisUser(fd);
}

std::optional<Connection> Connection::connect(const fs::path& socket, std::optional<std::chrono::milliseconds> timeout) {
    auto address = addressOf(socket);
    if (!address) return std::nullopt;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    Connection connection(fd);
    if (timeout) {
        // A listener that does not take connections (its backlog full) holds a connect this long.
        auto micros = std::chrono::duration_cast<std::chrono::microseconds>(std::max(*timeout, std::chrono::milliseconds(1)));
        // A zero timeval would mean no limit, hence the floor of 1 ms above. A timeout of 1500 ms
        // becomes 1 second and 500000 microseconds.
        timeval limit{};
        limit.tv_sec = static_cast<time_t>(micros.count() / 1000000);
        limit.tv_usec = static_cast<suseconds_t>(micros.count() % 1000000);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        // The deadline starts before the connect, so time spent connecting is taken from what send
        // and receive have left, unless the caller sets a new one.
        connection.setTimeout(*timeout);
    }
    int result;
    do {
        result = ::connect(fd, reinterpret_cast<sockaddr*>(&*address), sizeof *address);
    } while (result != 0 && errno == EINTR);
    if (result != 0) return std::nullopt;
    if (!peerIsThisUser(fd)) return std::nullopt;
    return connection;
}

// Without a deadline it returns at once and the blocking send or recv does the waiting.
bool Connection::ready(short events) {
    if (!deadline_) return true;
    for (;;) {
        // Rounded up, so 0.4 ms left polls for 1 ms instead of counting as expired.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut_ = true;
            return false;
        }
        pollfd entry{fd_, events, 0};
        // The cap keeps the value within an int. A poll that ends with nothing ready just goes
        // round and reads the clock again.
        int n = ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
        // This includes a hang-up or socket error; the send or recv that follows reports it.
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

bool Connection::writeAll(const char* data, std::size_t size) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that could end the
    // process. With a deadline the call must not block, because poll promises only some room, not
    // enough for the whole buffer.
    const int flags = MSG_NOSIGNAL | (deadline_ ? MSG_DONTWAIT : 0);
    while (size > 0) {
        if (!ready(POLLOUT)) return false;
        ssize_t n = ::send(fd_, data, size, flags);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool Connection::readAll(char* data, std::size_t size) {
    const int flags = deadline_ ? MSG_DONTWAIT : 0;
    while (size > 0) {
        if (!ready(POLLIN)) return false;
        ssize_t n = ::recv(fd_, data, size, flags);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        // Zero means the peer closed; bytes already read of an unfinished message are given up.
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool Connection::send(const json& message) {
    timedOut_ = false;
    // With the replace handler, text that is not valid UTF-8, such as some file names, goes out
    // with replacement characters; the default handler would throw.
    std::string body = message.dump(-1, ' ', false, json::error_handler_t::replace);
    // Tested before the first byte is written, so a refused message leaves the stream intact, and
    // the size fits the 32-bit header.
    if (body.size() > maximumMessage) return false;
    auto size = static_cast<std::uint32_t>(body.size());
    // Most significant byte first, whatever the machine: 300 bytes give 0, 0, 1, 44.
    unsigned char header[4] = {static_cast<unsigned char>(size >> 24), static_cast<unsigned char>(size >> 16),
                               static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
    return writeAll(reinterpret_cast<const char*>(header), 4) && writeAll(body.data(), body.size());
}

std::optional<json> Connection::receive(std::uint32_t limit) {
    timedOut_ = false;
    unsigned char header[4];
    if (!readAll(reinterpret_cast<char*>(header), 4)) return std::nullopt;
    // Each byte is widened to unsigned before shifting; a plain unsigned char would become a
    // signed int, which 0x80 shifted by 24 overflows.
    std::uint32_t size = (std::uint32_t(header[0]) << 24) | (std::uint32_t(header[1]) << 16) |
                         (std::uint32_t(header[2]) << 8) | std::uint32_t(header[3]);
    // The body stays unread, so the connection cannot be used for a further message.
    if (size > std::min(limit, maximumMessage)) return std::nullopt;
    // A header is only a claim: a peer that announces much and sends little holds little.
    constexpr std::size_t step = 64u << 10;
    std::string body;
    while (body.size() < size) {
        const std::size_t at = body.size();
        // Each step at most doubles what has arrived, with 64 KiB as the least step until the
        // remainder is smaller. A 300 KiB body is read as 64, 64, 128 and 44 KiB.
        const std::size_t chunk = std::min<std::size_t>(size - at, std::max(step, at));
        body.resize(at + chunk);
        if (!readAll(body.data() + at, chunk)) return std::nullopt;
    }
    // Parsing without exceptions marks bad text as discarded. An empty body ends here too, and
    // anything but an object is refused, so callers can look up keys directly.
    auto j = json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

}  // namespace FileProviderMount::ManagerProtocol
