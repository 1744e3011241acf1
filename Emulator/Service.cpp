#include "Emulator/Service.h"

#include "Emulator/Multipart.h"
#include "Platform/Files.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <poll.h>
#include <tuple>
#include <unistd.h>
#include <dirent.h>
#include <fstream>
#include <netinet/in.h>
#include <stdexcept>
#include <strings.h>
#include <sys/socket.h>
#include <system_error>
#include <zlib.h>

namespace Emulator {
namespace {

using nlohmann::json;

const std::string apiPrefix = "/api/v1/";
const std::string controlPrefix = "/_emulator/";
const std::string downloadPrefix = "/download/";
const std::string releasePrefix = "/releases/";
// httplib parses multipart bodies itself before a handler sees them; the emulator reads the raw
// bytes instead, so the pre-routing step parks the real content type under this header.
const std::string parkedContentType = "X-Emulator-Original-Content-Type";
const std::string addedContentLength = "X-Emulator-Added-Content-Length";

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

std::uint32_t crcOf(const std::string& bytes) {
    uLong crc = crc32(0L, Z_NULL, 0);
    std::size_t at = 0;
    while (at < bytes.size()) {
        auto slice = static_cast<uInt>(std::min<std::size_t>(bytes.size() - at, 1u << 30));
        crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data() + at), slice);
        at += slice;
    }
    return static_cast<std::uint32_t>(crc);
}

std::string contentTypeOf(const httplib::Request& request) {
    if (request.has_header(parkedContentType.c_str())) return request.get_header_value(parkedContentType.c_str());
    return request.get_header_value("Content-Type");
}

bool isJSONContentType(const std::string& type) {
    std::string lower;
    for (char c : type.substr(0, type.find(';'))) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!lower.empty() && lower.back() == ' ') lower.pop_back();
    return lower == "application/json";
}

std::optional<std::string> deviceTokenOf(const httplib::Request& request) {
    if (!request.has_header("X-Device-Token")) return std::nullopt;
    std::string token = request.get_header_value("X-Device-Token");
    if (token.empty()) return std::nullopt;
    return token;
}

std::optional<std::string> param(const httplib::Request& request, const char* name) {
    if (!request.has_param(name)) return std::nullopt;
    return request.get_param_value(name);
}

json recordJSON(const RequestRecord& record) {
    json headers = json::object();
    for (const auto& [name, value] : record.headers) headers[name] = value;
    json out = {{"method", record.method}, {"path", record.path},     {"query", record.query},
                {"headers", headers},      {"bodyLength", record.bodyLength}, {"bodyCRC", record.bodyCRC},
                {"status", record.status}};
    if (record.body) out["body"] = *record.body;
    if (!record.refusal.empty()) out["refusal"] = record.refusal;
    return out;
}

// Set by a handler that answers before the body is read (a refused length): the connection is
// closed after the answer, so the unread body is never taken for a request. Handlers run on the
// thread that serves the connection.
thread_local bool closeAfterAnswer = false;

// A connection between two requests: its socket and the bytes read from it that no request has
// taken yet (a request head arriving, or the start of the next one).
struct WaitingConnection {
    int fd = -1;
    std::string buffered;
    std::size_t requestsLeft = 0;  // before the connection is closed after an answer
    std::chrono::steady_clock::time_point since{};
};

// Where a request head stands in the bytes read: still coming, whole (its blank line has come), or
// past the bound on its bytes, or on one header line's (the parser's own), whether it is whole or not.
// The parser ends a head only at a blank line ending in CRLF and passes over a line ending in a bare
// LF, reading on: such a line ends nothing here either, so a head that ends so is still coming and
// waits here as any slow head does, not on a worker while the parser waits for the rest.
enum class Head { coming, whole, tooLarge };

Head headIn(const std::string& bytes, std::size_t limit) {
    std::size_t lineStart = bytes.find('\n');  // header lines: past the request line, which has its own bound
    // A request line ending in a bare LF is refused by the parser as soon as it is read.
    if (lineStart != std::string::npos && (lineStart == 0 || bytes[lineStart - 1] != '\r')) return Head::whole;
    while (lineStart != std::string::npos) {
        const std::size_t next = bytes.find('\n', lineStart + 1);
        const std::size_t lineEnd = next == std::string::npos ? bytes.size() : next + 1;
        if (lineEnd > limit || lineEnd - lineStart - 1 > CPPHTTPLIB_HEADER_MAX_LENGTH) return Head::tooLarge;
        if (next == std::string::npos) break;
        const std::string_view line(bytes.data() + lineStart + 1, next - lineStart - 1);
        if (line == "\r") return Head::whole;
        lineStart = next;
    }
    return bytes.size() > limit ? Head::tooLarge : Head::coming;
}

// Whether a whole head's header lines hold a NUL. The parser keeps such a value but hands it out
// cut at the NUL, so "<key>\0garbage" would pass for the key: the head is refused instead.
bool nulInHeaderLines(const std::string& bytes) {
    const std::size_t start = bytes.find('\n');  // past the request line, which the parser checks itself
    if (start == std::string::npos) return false;
    const std::size_t end = bytes.find("\n\r\n", start);
    const std::size_t nul = bytes.find('\0', start);
    return nul != std::string::npos && nul < end;
}

// The whole answer to a head refused before it is parsed; the connection closes after it, its unread
// rest is no request.
std::string refusedHeadAnswer(int status, const char* reason, const std::string& message, const char* code) {
    const std::string body = Reply::error(status, message, code).body;
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The answer to a head past the bound.
std::string headTooLargeAnswer() {
    return refusedHeadAnswer(431, "Request Header Fields Too Large", "The request's header fields are too large.", "HEADER_TOO_LARGE");
}

// Sends all the bytes within the time-out; false when the peer is gone or does not read.
bool sendAll(int fd, std::string_view bytes, std::chrono::milliseconds timeout) {
    while (!bytes.empty()) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0 || !(p.revents & POLLOUT)) return false;
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// The head of an answer that ends its connection: "Connection: close" in place of the keep-alive
// lines the parser wrote.
std::string closingHead(std::string_view head) {
    std::string out;
    std::size_t at = 0;
    while (at < head.size()) {
        std::size_t next = head.find("\r\n", at);
        if (next == std::string_view::npos) {
            out.append(head.substr(at));
            break;
        }
        const std::string_view line = head.substr(at, next - at);
        at = next + 2;
        if (line.empty()) {
            out += "Connection: close\r\n\r\n";
            out.append(head.substr(at));
            break;
        }
        const std::string name(line.substr(0, line.find(':')));
        if (strcasecmp(name.c_str(), "Keep-Alive") == 0 || strcasecmp(name.c_str(), "Connection") == 0) continue;
        out.append(line);
        out += "\r\n";
    }
    return out;
}

// The names of the header lines of a head that carry an empty value ("X-Device-Token:"). The
// parser drops such a line unseen; the service sees it, and so must the request log.
std::vector<std::string> emptyHeaderNames(const std::string& bytes) {
    std::vector<std::string> names;
    std::size_t at = bytes.find('\n');  // past the request line
    while (at != std::string::npos && at + 1 < bytes.size()) {
        std::size_t next = bytes.find('\n', at + 1);
        std::string line = bytes.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        at = next;
        if (line.empty() || line.back() != '\r') continue;  // a bare LF: the parser passes over the line
        line.pop_back();
        if (line.empty()) break;  // the end of the head
        std::size_t colon = line.find(':');
        if (colon != std::string::npos && colon > 0 && line.front() != ' ' && line.front() != '\t' &&
            line.find_first_not_of(" \t", colon + 1) == std::string::npos)
            names.push_back(line.substr(0, colon));
    }
    return names;
}

std::pair<std::string, int> addressOf(int fd, bool peer) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int result = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (result != 0 || address.ss_family != AF_INET) return {"", 0};
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return {text, ntohs(in.sin_port)};
}

// A request's view of its connection: the bytes already read first, then the socket, each read
// and write within the server's time-outs.
class ConnectionStream final : public httplib::Stream {
public:
    // `requestRead` turns true once the parser has read the request whole; an answer written before
    // that (the parser's own 400 or 414) ends the connection, and its head says so.
    ConnectionStream(WaitingConnection& connection, std::chrono::milliseconds readTimeout, std::chrono::milliseconds writeTimeout,
                     const bool& requestRead)
        : connection_(connection), readTimeout_(readTimeout), writeTimeout_(writeTimeout), requestRead_(requestRead) {}

    // The bytes handed out stay in the buffer until the stream ends: the parser reads a head a byte
    // at a time, and taking each byte off the front would copy the rest of the head every time.
    ~ConnectionStream() override { connection_.buffered.erase(0, taken_); }

    bool is_readable() const override { return taken_ < connection_.buffered.size() || waitFor(POLLIN, readTimeout_); }
    bool is_writable() const override { return waitFor(POLLOUT, writeTimeout_); }

    ssize_t read(char* ptr, size_t size) override {
        if (taken_ == connection_.buffered.size()) {
            if (!waitFor(POLLIN, readTimeout_)) return -1;
            char chunk[16 << 10];
            ssize_t got;
            do {
                got = ::recv(connection_.fd, chunk, sizeof chunk, 0);
            } while (got < 0 && errno == EINTR);
            if (got <= 0) return got;
            connection_.buffered.clear();
            taken_ = 0;
            connection_.buffered.append(chunk, static_cast<std::size_t>(got));
        }
        std::size_t count = std::min(size, connection_.buffered.size() - taken_);
        std::memcpy(ptr, connection_.buffered.data() + taken_, count);
        taken_ += count;
        return static_cast<ssize_t>(count);
    }
    ssize_t write(const char* ptr, size_t size) override {
        // The answer's head comes in one write, before any of its body.
        const bool head = !headWritten_;
        headWritten_ = true;
        if (head && !requestRead_) {
            if (!sendAll(connection_.fd, closingHead(std::string_view(ptr, size)), writeTimeout_)) return -1;
            return static_cast<ssize_t>(size);
        }
        if (!waitFor(POLLOUT, writeTimeout_)) return -1;
        ssize_t sent;
        do {
            sent = ::send(connection_.fd, ptr, size, MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        return sent;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        std::tie(ip, port) = addressOf(connection_.fd, true);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        std::tie(ip, port) = addressOf(connection_.fd, false);
    }
    socket_t socket() const override { return connection_.fd; }

private:
    bool waitFor(short events, std::chrono::milliseconds timeout) const {
        pollfd p{connection_.fd, events, 0};
        int ready;
        do {
            ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
        } while (ready < 0 && errno == EINTR);
        return ready > 0 && (p.revents & (events | POLLHUP | POLLERR));
    }
    WaitingConnection& connection_;
    std::chrono::milliseconds readTimeout_, writeTimeout_;
    const bool& requestRead_;
    bool headWritten_ = false;
    std::size_t taken_ = 0;  // the bytes of the buffer the parser has read
};

// Worker threads that answer requests, made when needed and kept for the next, up to a limit,
// and one thread that watches every connection while its request head is still coming. A client
// that sends its request a byte at a time holds no worker: a connection reaches a worker only
// with a whole head to parse, so any number of slow clients leave the workers to the others.
class ConnectionThreads final : public httplib::TaskQueue {
public:
    using Resume = std::function<void(std::unique_ptr<WaitingConnection>)>;
    struct Limits {
        std::size_t workers;
        std::chrono::milliseconds idle;  // a connection with no byte of a next request
        std::chrono::milliseconds head;  // a request head begun but not finished
        std::size_t headBytes;           // a request head's bytes, answered 431 past it
    };

    using Pause = std::function<void(std::size_t waiting)>;

    ConnectionThreads(Limits limits, Resume resume, Pause beforeJudging)
        : state_(std::make_shared<State>()), limits_(limits), resume_(std::move(resume)), beforeJudging_(std::move(beforeJudging)) {
        state_->limit = std::max<std::size_t>(limits.workers, 1);
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
        watcher_ = std::thread([this] { watch(); });
    }
    ~ConnectionThreads() override {
        stopWatching();
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

    void enqueue(std::function<void()> task) override {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping) return;  // the listener only stops after its last enqueue
        state_->tasks.push_back(std::move(task));
        if (state_->tasks.size() > state_->idle && state_->workers < state_->limit) {
            try {
                std::thread(work, state_).detach();
                ++state_->workers;
                return;
            } catch (const std::system_error&) {
                // No thread to be had: the connection waits for a worker that is already running.
            }
        }
        state_->wake.notify_one();
    }
    void shutdown() override {
        stopWatching();
        std::unique_lock lock(state_->mutex);
        state_->stopping = true;
        state_->wake.notify_all();
        state_->done.wait(lock, [this] { return state_->workers == 0; });
    }

    // Watches the connection until a whole request head has come, then hands it to a worker.
    void wait(std::unique_ptr<WaitingConnection> connection) {
        {
            std::lock_guard lock(waitingMutex_);
            if (!watching_) {
                ::shutdown(connection->fd, SHUT_RDWR);
                ::close(connection->fd);
                return;
            }
            connection->since = std::chrono::steady_clock::now();
            waiting_.push_back(std::move(connection));
        }
        char byte = 1;
        [[maybe_unused]] auto ignored = ::write(wake_[1], &byte, 1);
    }

private:
    void stopWatching() {
        {
            std::lock_guard lock(waitingMutex_);
            if (!watching_) return;
            watching_ = false;
        }
        char byte = 1;
        [[maybe_unused]] auto ignored = ::write(wake_[1], &byte, 1);
        if (watcher_.joinable()) watcher_.join();
        std::lock_guard lock(waitingMutex_);
        for (auto& connection : waiting_) {
            ::shutdown(connection->fd, SHUT_RDWR);
            ::close(connection->fd);
        }
        waiting_.clear();
    }

    void watch() {
        std::vector<pollfd> polled;
        for (;;) {
            {
                std::lock_guard lock(waitingMutex_);
                if (!watching_) return;
                polled.assign(1, pollfd{wake_[0], POLLIN, 0});
                for (const auto& connection : waiting_) polled.push_back({connection->fd, POLLIN, 0});
            }
            ::poll(polled.data(), polled.size(), 100);  // also the step of the time limits
            char drained[64];
            while (::read(wake_[0], drained, sizeof drained) > 0) {
            }
            std::vector<std::unique_ptr<WaitingConnection>> ready;
            {
                std::lock_guard lock(waitingMutex_);
                if (!watching_) return;
                if (beforeJudging_) beforeJudging_(waiting_.size());
                const auto now = std::chrono::steady_clock::now();
                std::map<int, short> events;
                for (std::size_t i = 1; i < polled.size(); ++i) events[polled[i].fd] = polled[i].revents;
                for (auto it = waiting_.begin(); it != waiting_.end();) {
                    WaitingConnection& connection = **it;
                    bool close = false;
                    auto limit = [&] { return connection.buffered.empty() ? limits_.idle : limits_.head; };
                    const auto found = events.find(connection.fd);
                    const bool readable = found != events.end() && found->second != 0;
                    // A connection is judged on what has come by now, not on what the wait above saw:
                    // this thread may run late, and bytes that came meanwhile are read before the
                    // connection is taken for silent, or for slow with its head.
                    const bool due = now - connection.since > limit();
                    if (readable || due) {
                        char chunk[16 << 10];
                        ssize_t got;
                        do {
                            got = ::recv(connection.fd, chunk, sizeof chunk, MSG_DONTWAIT);
                            if (got > 0) {
                                connection.buffered.append(chunk, static_cast<std::size_t>(got));
                            } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                                close = true;
                            }
                        } while (due && got == static_cast<ssize_t>(sizeof chunk) &&
                                 headIn(connection.buffered, limits_.headBytes) == Head::coming);
                    }
                    const Head head = close ? Head::coming : headIn(connection.buffered, limits_.headBytes);
                    if (head == Head::whole) {
                        ready.push_back(std::move(*it));
                        it = waiting_.erase(it);
                        continue;
                    }
                    // Answered here: a head past the bound never holds a worker while the rest comes.
                    if (head == Head::tooLarge) {
                        sendAll(connection.fd, headTooLargeAnswer(), std::chrono::milliseconds(0));
                        close = true;
                    }
                    if (close || now - connection.since > limit()) {
                        ::shutdown(connection.fd, SHUT_RDWR);
                        ::close(connection.fd);
                        it = waiting_.erase(it);
                        continue;
                    }
                    ++it;
                }
            }
            for (auto& connection : ready) {
                auto shared = std::make_shared<std::unique_ptr<WaitingConnection>>(std::move(connection));
                enqueue([this, shared] { resume_(std::move(*shared)); });
            }
        }
    }

    struct State {
        std::mutex mutex;
        std::condition_variable wake, done;
        std::deque<std::function<void()>> tasks;
        std::size_t workers = 0, idle = 0, limit = 1;
        bool stopping = false;
    };
    // The state is shared so that a worker may still return after shutdown() has seen it finish.
    static void work(std::shared_ptr<State> state) {
        std::unique_lock lock(state->mutex);
        for (;;) {
            if (!state->tasks.empty()) {
                auto task = std::move(state->tasks.front());
                state->tasks.pop_front();
                lock.unlock();
                task();
                lock.lock();
                continue;
            }
            if (state->stopping) break;
            ++state->idle;
            state->wake.wait(lock);
            --state->idle;
        }
        --state->workers;
        state->done.notify_all();
    }
    std::shared_ptr<State> state_;
    Limits limits_;
    Resume resume_;
    Pause beforeJudging_;
    int wake_[2] = {-1, -1};
    std::mutex waitingMutex_;
    bool watching_ = true;
    std::list<std::unique_ptr<WaitingConnection>> waiting_;
    std::thread watcher_;
};

class BacklogServer final : public httplib::Server {
public:
    // httplib listens with a backlog of 5: a burst of connections (a full listing opens one per
    // top-level folder) overflows it, and the connections left out wait a second for a retry.
    void widenBacklog() { ::listen(svr_sock_, SOMAXCONN); }

    // The task queue of this server's connections; made by the listener when it starts.
    httplib::TaskQueue* makeTaskQueue(std::size_t workers, std::chrono::milliseconds headLimit, std::size_t headBytes,
                                      ConnectionThreads::Pause beforeHeadsJudged) {
        headBytes_ = headBytes;
        threads_ = new ConnectionThreads({workers, std::chrono::seconds(keep_alive_timeout_sec_), headLimit, headBytes},
                                         [this](std::unique_ptr<WaitingConnection> connection) { serve(std::move(connection)); },
                                         std::move(beforeHeadsJudged));
        return threads_;
    }

private:
    // A new connection: it waits for its first request head off the workers.
    bool process_and_close_socket(socket_t sock) override {
        auto connection = std::make_unique<WaitingConnection>();
        connection->fd = sock;
        connection->requestsLeft = keep_alive_max_count_;
        threads_->wait(std::move(connection));
        return true;
    }

    // Answers the requests whose heads have come, one after another; a connection whose next head
    // is still coming goes back to wait for it.
    void serve(std::unique_ptr<WaitingConnection> connection) {
        using std::chrono::microseconds, std::chrono::seconds, std::chrono::duration_cast, std::chrono::milliseconds;
        const auto readTimeout = duration_cast<milliseconds>(seconds(read_timeout_sec_) + microseconds(read_timeout_usec_));
        const auto writeTimeout = duration_cast<milliseconds>(seconds(write_timeout_sec_) + microseconds(write_timeout_usec_));
        bool keep = false;
        while (svr_sock_ != INVALID_SOCKET && connection->requestsLeft > 0) {
            const Head head = headIn(connection->buffered, headBytes_);
            if (head == Head::coming) {
                keep = true;
                break;
            }
            if (head == Head::tooLarge) {
                sendAll(connection->fd, headTooLargeAnswer(), writeTimeout);
                break;
            }
            if (nulInHeaderLines(connection->buffered)) {
                sendAll(connection->fd, refusedHeadAnswer(400, "Bad Request", "A header field holds a NUL.", "MALFORMED_HEADER"), writeTimeout);
                break;
            }
            const auto emptyHeaders = emptyHeaderNames(connection->buffered);
            bool requestRead = false;
            ConnectionStream stream(*connection, readTimeout, writeTimeout, requestRead);
            bool closed = false;
            closeAfterAnswer = false;
            bool answered = process_request(stream, connection->requestsLeft == 1, closed, [&](httplib::Request& request) {
                requestRead = true;
                for (const auto& name : emptyHeaders)
                    if (!request.has_header(name.c_str())) request.headers.emplace(name, "");
            });
            --connection->requestsLeft;
            // A request the parser could not read leaves no telling where the next one starts.
            if (!answered || closed || closeAfterAnswer || !requestRead) break;
        }
        if (keep && connection->requestsLeft > 0) {
            threads_->wait(std::move(connection));
            return;
        }
        ::shutdown(connection->fd, SHUT_RDWR);
        ::close(connection->fd);
    }

    ConnectionThreads* threads_ = nullptr;
    std::size_t headBytes_ = 0;
};

// How deep a JSON text nests, read without building it: a body of a few megabytes of brackets
// would otherwise cost gigabytes as a document.
bool nestsWithin(std::string_view text, int limit) {
    int depth = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

// What a request to each endpoint must and must not carry besides the API key, as the client sends
// it: a client that leaks a token to an endpoint that never needs one, or drops a header, fails.
enum class Endpoint { healthCheck, installers, signIn, logout, log, data, other };

Endpoint endpointOf(const std::string& path) {
    if (path == "healthcheck") return Endpoint::healthCheck;
    if (path == "installers") return Endpoint::installers;
    if (path == "drive/auth/login" || path == "drive/auth/two-factor-challenge/code" ||
        path == "drive/auth/two-factor-challenge/recovery" || path == "drive/device-applications" ||
        path == "drive/auth/sso" || path == "drive/auth/refresh")
        return Endpoint::signIn;
    if (path == "drive/auth/logout") return Endpoint::logout;
    if (path == "log" || startsWith(path, "log/")) return Endpoint::log;
    if (startsWith(path, "nodes/")) return Endpoint::data;
    return Endpoint::other;
}

bool acceptsJSON(const httplib::Request& request) {
    if (!request.has_header("Accept")) return false;
    std::string value = request.get_header_value("Accept");
    std::size_t at = 0;
    while (at <= value.size()) {
        std::size_t comma = value.find(',', at);
        std::string range = value.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        range = range.substr(0, range.find(';'));
        range.erase(0, range.find_first_not_of(" \t"));
        range.erase(range.find_last_not_of(" \t") + 1);
        if (strcasecmp(range.c_str(), "application/json") == 0) return true;
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return false;
}

// The client's sessions name it "Quorbel/<version>".
bool fromTheClient(const httplib::Request& request) {
    static const std::string prefix = "Quorbel/";
    std::string agent = request.get_header_value("User-Agent");
    return agent.size() > prefix.size() && startsWith(agent, prefix);
}

std::optional<Reply> headerRefusal(const httplib::Request& request, Endpoint endpoint) {
    auto refuse = [](const std::string& why, const char* code) { return Reply::error(400, why, code); };
    // The log endpoints' own rule on tokens lives with them (Service::logRequest).
    const bool keyOnly = endpoint == Endpoint::healthCheck || endpoint == Endpoint::installers || endpoint == Endpoint::signIn;
    if (keyOnly && request.has_header("Authorization"))
        return refuse("This endpoint must not receive an Authorization header.", "FORBIDDEN_HEADER");
    if ((endpoint == Endpoint::healthCheck || endpoint == Endpoint::installers) && request.has_header("X-Device-Token"))
        return refuse("This endpoint must not receive an X-Device-Token header.", "FORBIDDEN_HEADER");
    if (endpoint == Endpoint::other) return std::nullopt;
    if (!fromTheClient(request)) return refuse("The User-Agent must be the client's (Quorbel/<version>).", "MISSING_USER_AGENT");
    // The log endpoints check Accept themselves and keep their refusals apart (Logs.cpp).
    if (endpoint != Endpoint::healthCheck && endpoint != Endpoint::log && !acceptsJSON(request))
        return refuse("The request must accept application/json.", "MISSING_ACCEPT");
    return std::nullopt;
}

DeviceState deviceStateNamed(const std::string& name) {
    if (name == "approved") return DeviceState::approved;
    if (name == "pending") return DeviceState::pending;
    if (name == "rejected") return DeviceState::rejected;
    if (name == "stopped") return DeviceState::stopped;
    throw std::invalid_argument("unknown device state " + name);
}

const char* deviceStateName(DeviceState state) {
    switch (state) {
    case DeviceState::approved: return "approved";
    case DeviceState::pending: return "pending";
    case DeviceState::rejected: return "rejected";
    case DeviceState::stopped: return "stopped";
    }
    return "pending";
}

}  // namespace

Service::Service(ServiceOptions options)
    : options_(std::move(options)),
      clock_(std::make_shared<OffsetClock>(options_.clock ? options_.clock : std::make_shared<Platform::SystemClock>())),
      accounts_(clock_),
      drive_(clock_) {
    if (options_.apiKey.empty()) throw std::invalid_argument("the emulator needs a client API key");
    drive_.setRetainContents(options_.retainFileContents);
}

Service::~Service() { stop(); }

std::string Service::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string Service::baseURL() const { return origin() + apiPrefix; }

void Service::start(std::uint16_t port) {
    if (server_) throw std::logic_error("the emulator is already running");
    stopping_ = false;
    auto server = std::make_unique<BacklogServer>();
    BacklogServer* backlogServer = server.get();
    server_ = std::move(server);
    server_->new_task_queue = [backlogServer, limit = options_.maxConnections, headLimit = options_.requestReadLimit,
                               headBytes = options_.maxHeadBytes, pause = options_.beforeHeadsJudged] {
        return backlogServer->makeTaskQueue(limit, headLimit, headBytes, pause);
    };
    server_->set_keep_alive_timeout(1);
    // Small answers on a kept-alive connection must not wait for the delayed acknowledgement.
    server_->set_tcp_nodelay(true);
    // Bodies sent in chunked transfer encoding are cut here; announced lengths are refused below
    // before a byte of the body is read.
    server_->set_payload_max_length(options_.maxBodyBytes);
    server_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        if (request.has_header("Content-Length")) {
            const std::string length = request.get_header_value("Content-Length");
            if (length.size() > 18 || std::strtoull(length.c_str(), nullptr, 10) > options_.maxBodyBytes) {
                recordOversizedBody(request);
                response.status = 413;
                response.set_header("Connection", "close");  // the unread body must not pass for a request
                closeAfterAnswer = true;
                response.set_content(Reply::error(413, "The body is too large.", "BODY_TOO_LARGE").body, "application/json");
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        // The Request object is the server's own non-const one; only its headers change here.
        auto& mutableRequest = const_cast<httplib::Request&>(request);
        // A POST without a body may come without Content-Length; httplib would refuse it with 400
        // where a web server takes it as an empty body.
        if (!request.has_header("Content-Length") && !request.has_header("Transfer-Encoding")) {
            mutableRequest.headers.emplace("Content-Length", "0");
            mutableRequest.headers.emplace(addedContentLength, "1");
        }
        if (request.is_multipart_form_data()) {
            std::string original = request.get_header_value("Content-Type");
            mutableRequest.headers.erase("Content-Type");
            mutableRequest.headers.emplace("Content-Type", "application/octet-stream");
            mutableRequest.headers.emplace(parkedContentType, original);
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    auto handler = [this](const httplib::Request& request, httplib::Response& response) { handle(request, response); };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Put(".*", handler);
    server_->Delete(".*", handler);
    int bound = port == 0 ? server_->bind_to_any_port("127.0.0.1") : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0) {
        server_.reset();
        throw std::runtime_error("the emulator cannot listen on 127.0.0.1:" + std::to_string(port));
    }
    port_ = static_cast<std::uint16_t>(bound);
    backlogServer->widenBacklog();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    thread_ = std::thread([this, finished] {
        server_->listen_after_bind();
        *finished = true;
    });
    while (!server_->is_running() && !*finished) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!server_->is_running()) {
        thread_.join();
        server_.reset();
        throw std::runtime_error("the emulator could not start serving");
    }
    watchdog_ = std::thread([this] {
        while (wait(std::chrono::milliseconds(100))) closeSlowConnections();
    });
}

void Service::stop() {
    if (!server_) return;
    {
        // Under the wait mutex, so a wait that has just checked the flag cannot miss the wake-up.
        std::lock_guard lock(waitMutex_);
        stopping_ = true;
    }
    waitCondition_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
    server_->stop();
    closeConnections(std::nullopt);
    if (thread_.joinable()) thread_.join();
    server_.reset();
    std::lock_guard lock(connectionsMutex_);
    connections_.clear();
}

bool Service::wait(std::chrono::milliseconds duration) {
    std::unique_lock lock(waitMutex_);
    return !waitCondition_.wait_for(lock, duration, [this] { return stopping_.load(); });
}

bool Service::waitAtGate(const std::string& gate) {
    std::unique_lock lock(waitMutex_);
    ++heldAtGate_[gate];
    waitCondition_.wait(lock, [&] { return stopping_.load() || openGates_.count(gate) > 0; });
    --heldAtGate_[gate];
    return !stopping_.load();
}

std::size_t Service::heldRequests(const std::string& gate) {
    std::lock_guard lock(waitMutex_);
    auto found = heldAtGate_.find(gate);
    return found == heldAtGate_.end() ? 0 : found->second;
}

void Service::release(const std::string& gate) {
    {
        std::lock_guard lock(waitMutex_);
        openGates_.insert(gate);
    }
    waitCondition_.notify_all();
}

std::vector<std::pair<int, int>> Service::openConnections() const {
    std::vector<std::pair<int, int>> open;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return open;
    while (dirent* entry = readdir(dir)) {
        char* end;
        long fd = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || fd == dirfd(dir)) continue;
        sockaddr_in local{}, peer{};
        socklen_t localLength = sizeof local, peerLength = sizeof peer;
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != port_)
            continue;
        if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) continue;
        open.emplace_back(static_cast<int>(fd), ntohs(peer.sin_port));
    }
    closedir(dir);
    return open;
}

// Shuts down this server's accepted sockets: the one of a given client port (a scripted dropped
// connection), or all of them (stop). shutdown() leaves the descriptors to their owners to close.
void Service::closeConnections(std::optional<int> remotePort) {
    for (auto [fd, peerPort] : openConnections())
        if (!remotePort || peerPort == *remotePort) ::shutdown(fd, SHUT_RDWR);
}

void Service::answering(int remotePort, bool started) {
    std::lock_guard lock(connectionsMutex_);
    auto [it, added] = connections_.try_emplace(remotePort, Connection{std::chrono::steady_clock::now(), 0});
    if (started) {
        ++it->second.answering;
    } else {
        it->second.answering = std::max(0, it->second.answering - 1);
        it->second.idleSince = std::chrono::steady_clock::now();
    }
}

// A client that trickles its request (a byte every few seconds defeats any idle time-out) keeps
// its connection only for the read limit, counted from when the connection was first seen open or
// its last answer was sent.
void Service::closeSlowConnections() {
    const auto now = std::chrono::steady_clock::now();
    auto open = openConnections();
    std::lock_guard lock(connectionsMutex_);
    std::map<int, Connection> seen;
    for (auto [fd, peerPort] : open) {
        auto known = connections_.find(peerPort);
        Connection connection = known != connections_.end() ? known->second : Connection{now, 0};
        if (connection.answering == 0 && now - connection.idleSince > options_.requestReadLimit) ::shutdown(fd, SHUT_RDWR);
        seen.emplace(peerPort, connection);
    }
    for (const auto& [peerPort, connection] : connections_)
        if (connection.answering > 0) seen.emplace(peerPort, connection);
    connections_ = std::move(seen);
}

void Service::recordOversizedBody(const httplib::Request& request) {
    RequestRecord record;
    record.method = request.method;
    record.path = request.path;
    if (auto q = request.target.find('?'); q != std::string::npos) record.query = request.target.substr(q + 1);
    for (const auto& [name, value] : request.headers) record.headers.emplace(name, value);
    record.status = 413;
    record.refusal = "The body is too large.";
    std::lock_guard lock(mutex_);
    if (requests_.size() >= options_.retention.maxRecords) requests_.pop_front();
    record.sequence = ++requestSequence_;
    requests_.push_back(std::move(record));
}

void Service::handle(const httplib::Request& request, httplib::Response& response) {
    // Until the answer is sent (the content provider's releaser, below, when there is a body).
    answering(request.remote_port, true);
    struct Answered {
        Service* service;
        int port;
        bool handedOver = false;
        ~Answered() {
            if (!handedOver) service->answering(port, false);
        }
    } answered{this, request.remote_port};

    RequestRecord record;
    record.method = request.method;
    record.path = request.path;
    if (auto q = request.target.find('?'); q != std::string::npos) record.query = request.target.substr(q + 1);
    const bool multipart = request.has_header(parkedContentType.c_str());
    const bool addedLength = request.has_header(addedContentLength.c_str());
    for (const auto& [name, value] : request.headers) {
        if (name == parkedContentType || name == addedContentLength) continue;
        if (addedLength && strcasecmp(name.c_str(), "Content-Length") == 0) continue;
        bool isContentType = strcasecmp(name.c_str(), "Content-Type") == 0;
        record.headers.emplace(name, isContentType && multipart ? request.get_header_value(parkedContentType.c_str()) : value);
    }
    record.bodyLength = request.body.size();
    record.bodyCRC = crcOf(request.body);
    if ((!multipart || options_.retention.keepMultipartBodies) && request.body.size() <= options_.retention.maxKeptBodyBytes)
        record.body = request.body;

    std::string faultKey = request.path;
    if (startsWith(request.path, apiPrefix)) {
        faultKey = request.path.substr(apiPrefix.size());
    } else if (startsWith(request.path, downloadPrefix)) {
        std::lock_guard lock(mutex_);
        if (auto download = drive_.download(request.path.substr(downloadPrefix.size()))) faultKey = "download/" + download->nodeId;
    } else if (startsWith(request.path, releasePrefix)) {
        faultKey = request.path.substr(1);
    }

    std::optional<Fault> fault;
    std::uint64_t sequence;
    {
        std::lock_guard lock(mutex_);
        fault = faults_.take(faultKey, record.query);
        if (requests_.size() >= options_.retention.maxRecords) requests_.pop_front();
        record.sequence = sequence = ++requestSequence_;
        requests_.push_back(std::move(record));
    }
    auto setStatus = [&](int status, const std::string& refusal) {
        std::lock_guard lock(mutex_);
        for (auto it = requests_.rbegin(); it != requests_.rend(); ++it)
            if (it->sequence == sequence) {
                it->status = status;
                if (status >= 400) it->refusal = refusal;
                break;
            }
    };

    if (fault && fault->delay.count() > 0 && !wait(fault->delay)) return;
    if (fault && fault->hold && !waitAtGate(*fault->hold)) {
        closeConnections(request.remote_port);  // stopped while held: no answer at all
        return;
    }
    if (fault && fault->dropConnection) {
        closeConnections(request.remote_port);
        return;
    }

    Reply reply;
    if (fault && fault->status) {
        reply = Reply{*fault->status, fault->body, fault->contentType, nullptr};
    } else {
        try {
            if (startsWith(request.path, apiPrefix)) {
                reply = route(request, request.path.substr(apiPrefix.size()));
            } else if (startsWith(request.path, controlPrefix)) {
                reply = control(request, request.path.substr(controlPrefix.size()));
            } else if (startsWith(request.path, downloadPrefix) && request.method == "GET") {
                std::lock_guard lock(mutex_);
                auto download = drive_.download(request.path.substr(downloadPrefix.size()));
                reply = download ? Reply{200, {}, "application/octet-stream", download->content} : Reply::error(404, "Not found.");
            } else if (startsWith(request.path, releasePrefix) && request.method == "GET") {
                auto answer = releaseFiles_.serve(request.path.substr(releasePrefix.size()));
                if (answer.location) response.set_header("Location", *answer.location);
                reply = std::move(answer.reply);
            } else {
                reply = Reply::error(404, "Not found.");
            }
        } catch (const std::exception& error) {
            reply = Reply::error(500, std::string("Emulator failure: ") + error.what());
        }
    }
    setStatus(reply.status, reply.reason);

    response.status = reply.status;
    auto content = reply.shared ? reply.shared : std::make_shared<const std::string>(std::move(reply.body));
    if (fault && fault->endless) {
        answered.handedOver = true;
        response.set_chunked_content_provider(
            reply.contentType.empty() ? "application/octet-stream" : reply.contentType,
            [this, content](std::size_t offset, httplib::DataSink& sink) {
                if (stopping_) return false;
                if (offset < content->size()) return sink.write(content->data() + offset, content->size() - offset);
                static const std::string filler(64 << 10, ' ');
                return sink.write(filler.data(), filler.size());
            },
            [this, port = request.remote_port](bool) { answering(port, false); });
        return;
    }
    if (content->empty() && !(fault && (fault->truncateAfter || fault->stallAfter))) return;
    std::optional<std::size_t> truncateAfter = fault ? fault->truncateAfter : std::nullopt;
    std::optional<std::size_t> stallAfter = fault ? fault->stallAfter : std::nullopt;
    auto stallFor = fault ? fault->stallFor : std::chrono::milliseconds(0);
    bool stalled = false;
    answered.handedOver = true;
    response.set_content_provider(
        content->size(), reply.contentType.empty() ? "application/octet-stream" : reply.contentType,
        [this, content, truncateAfter, stallAfter, stallFor, stalled](std::size_t offset, std::size_t, httplib::DataSink& sink) mutable {
            std::size_t end = std::min(content->size(), offset + (std::size_t(1) << 20));
            if (truncateAfter && offset >= *truncateAfter) return false;  // closes the connection mid-body
            if (truncateAfter) end = std::min(end, *truncateAfter);
            if (stallAfter && !stalled && offset >= *stallAfter) {
                stalled = true;
                if (!wait(stallFor)) return false;
            }
            if (stallAfter && !stalled) end = std::min(end, std::max(*stallAfter, offset + 1));
            if (end <= offset) return false;
            return sink.write(content->data() + offset, end - offset);
        },
        [this, port = request.remote_port](bool) { answering(port, false); });
}

Reply Service::route(const httplib::Request& request, const std::string& path) {
    if (request.get_header_value("X-V4-Api-Token") != options_.apiKey)
        return Reply::error(403, "The client API key is missing or wrong.", "INVALID_API_TOKEN");
    const Endpoint endpoint = endpointOf(path);
    if (auto refusal = headerRefusal(request, endpoint)) return *refusal;
    // Every body but a chunk is JSON, parsed into memory: its size and nesting are bounded before
    // anything reads it, whatever type it claims.
    if (!request.has_header(parkedContentType.c_str())) {
        if (request.body.size() > options_.maxJSONBodyBytes) return Reply::error(413, "The JSON body is too large.", "BODY_TOO_LARGE");
        if (!nestsWithin(request.body, options_.maxJSONNesting)) return Reply::error(400, "The JSON body nests too deeply.", "MALFORMED_JSON");
    }
    const bool get = request.method == "GET", post = request.method == "POST";

    if (path == "healthcheck" && get) return Reply::json(200, {{"status", "ok"}});
    if (path == "installers" && get) {
        std::lock_guard lock(mutex_);
        if (!release_ || param(request, "platform") != std::optional<std::string>("linux")) return Reply::error(404, "No release.");
        return Reply::json(200, *release_);
    }
    if (endpoint == Endpoint::log) {
        if (!post) return Reply::error(405, "Method not allowed.");
        return logRequest(request, path, contentTypeOf(request));
    }

    // JSON bodies of the POST endpoints; the chunk upload and the body-less calls excepted.
    json body;
    const bool takesJSON = post && !startsWith(path, "nodes/file/") && !startsWith(path, "nodes/commit/") &&
                           !startsWith(path, "nodes/cancel/") && path != "drive/auth/logout";
    if (takesJSON) {
        if (!isJSONContentType(contentTypeOf(request))) return Reply::error(415, "The body must be application/json.");
        body = json::parse(request.body, nullptr, false);
        if (body.is_discarded()) return Reply::error(400, "The body is not valid JSON.");
    }
    const auto device = deviceTokenOf(request);

    std::lock_guard lock(mutex_);
    if (post && path == "drive/auth/login") return accounts_.login(body, device);
    if (post && path == "drive/auth/two-factor-challenge/code") return accounts_.twoFactorCode(body, device);
    if (post && path == "drive/auth/two-factor-challenge/recovery") return accounts_.twoFactorRecovery(body, device);
    if (post && path == "drive/device-applications") return accounts_.applyForDevice(body);
    if (post && path == "drive/auth/sso") return accounts_.pollSSO(body, device);
    if (post && path == "drive/auth/refresh") return accounts_.refresh(body, device);
    if (post && path == "drive/auth/logout") return accounts_.logout(request.get_header_value("Authorization"));

    if (!startsWith(path, "nodes/")) return Reply::error(404, "Not found.");
    auto authenticated = accounts_.authenticate(request.get_header_value("Authorization"), device);
    if (auto* refusal = std::get_if<Reply>(&authenticated)) return *refusal;
    const Caller& caller = std::get<Caller>(authenticated);

    auto tail = [&](const std::string& prefix) { return path.substr(prefix.size()); };
    if (get && path == "nodes/index-with-limit") return drive_.index(param(request, "id"), param(request, "depth"));
    if (get && startsWith(path, "nodes/updated-with-limit/")) return drive_.updatedSince(tail("nodes/updated-with-limit/"));
    if (get && startsWith(path, "nodes/file/")) return drive_.downloadLink(tail("nodes/file/"), origin(), caller);
    if (post && path == "nodes/modify") return drive_.modify(body, caller);
    if (post && path == "nodes/move") return drive_.moveRequest(body, caller);
    if (post && path == "nodes/delete") return drive_.deleteRequest(body, caller);
    if (post && path == "nodes/protect") return drive_.protect(body, caller, true);
    if (post && path == "nodes/unprotect") return drive_.protect(body, caller, false);
    if (post && startsWith(path, "nodes/file/"))
        return drive_.uploadChunk(tail("nodes/file/"), contentTypeOf(request), request.body, caller);
    if (post && startsWith(path, "nodes/commit/")) return drive_.commit(tail("nodes/commit/"), caller);
    if (post && startsWith(path, "nodes/cancel/")) return drive_.cancel(tail("nodes/cancel/"), caller);
    return Reply::error(404, "Not found.");
}

// The control API for scripts and the demo run (tests call the member functions directly).
Reply Service::control(const httplib::Request& request, const std::string& path) {
    if (request.get_header_value("X-V4-Api-Token") != options_.apiKey)
        return Reply::error(403, "The client API key is missing or wrong.", "INVALID_API_TOKEN");
    if (request.body.size() > options_.maxJSONBodyBytes || !nestsWithin(request.body, options_.maxJSONNesting))
        return Reply::error(413, "The body is too large or nests too deeply.", "BODY_TOO_LARGE");
    json body = request.body.empty() ? json::object() : json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return Reply::error(400, "The body must be a JSON object.");
    try {
        if (request.method == "GET" && path == "requests") {
            std::lock_guard lock(mutex_);
            json list = json::array();
            for (const auto& record : requests_) list.push_back(recordJSON(record));
            return Reply{200, list.dump(-1, ' ', false, json::error_handler_t::replace), "application/json", nullptr};
        }
        if (request.method == "GET" && path == "devices") {
            std::lock_guard lock(mutex_);
            json list = json::array();
            for (const auto& token : accounts_.deviceTokens(std::stoll(request.get_param_value("userId"))))
                list.push_back({{"deviceToken", token}, {"state", deviceStateName(*accounts_.deviceState(token))}});
            return Reply::json(200, list);
        }
        if (request.method != "POST") return Reply::error(405, "Method not allowed.");
        std::lock_guard lock(mutex_);
        auto str = [&](const char* key) { return body.at(key).get<std::string>(); };
        if (path == "sso/complete") {
            std::int64_t userId;
            if (body.contains("userId")) {
                userId = body.at("userId").get<std::int64_t>();
            } else {
                const Account* account = accounts_.find(str("company"), str("loginId"));
                if (!account) return Reply::error(404, "No such account.");
                userId = account->userId;
            }
            accounts_.completeSSO(str("sessionId"), userId);
        } else if (path == "sso/fail") {
            accounts_.failSSO(str("sessionId"));
        } else if (path == "devices/approve" || path == "devices/reject" || path == "devices/stop") {
            DeviceState state = deviceStateNamed(path == "devices/approve" ? "approved" : path == "devices/reject" ? "rejected" : "stopped");
            std::optional<std::string> reason;
            if (body.contains("reason")) reason = str("reason");
            accounts_.setDeviceState(str("deviceToken"), state, reason);
        } else if (path == "clock") {
            clock_->setOffset(std::chrono::milliseconds(body.at("offsetMs").get<std::int64_t>()));
        } else if (path == "tokens/expire") {
            accounts_.expireAccessTokens();
            if (body.value("refresh", false)) accounts_.expireRefreshTokens();
        } else if (path == "faults") {
            Fault fault;
            if (body.contains("status")) fault.status = body.at("status").get<int>();
            if (body.contains("body")) fault.body = body.at("body").is_string() ? str("body") : body.at("body").dump();
            fault.delay = std::chrono::milliseconds(body.value("delayMs", 0));
            fault.dropConnection = body.value("dropConnection", false);
            if (body.contains("truncateAfter")) fault.truncateAfter = body.at("truncateAfter").get<std::size_t>();
            if (body.contains("stallAfter")) fault.stallAfter = body.at("stallAfter").get<std::size_t>();
            fault.stallFor = std::chrono::milliseconds(body.value("stallForMs", 0));
            fault.endless = body.value("endless", false);
            if (body.contains("hold")) fault.hold = str("hold");
            faults_.add(str("path"), fault);
        } else if (path == "release") {
            release(str("hold"));
        } else if (path == "nodes/add") {
            std::optional<std::string> content;
            if (body.contains("content")) content = str("content");
            std::string id = drive_.add(body.value("parentId", std::string()), str("type"), str("name"), content);
            return Reply::json(200, {{"nodeId", id}});
        } else if (path == "nodes/rename") {
            drive_.rename(str("nodeId"), str("name"));
        } else if (path == "nodes/move") {
            drive_.move(str("nodeId"), str("parentId"));
        } else if (path == "nodes/delete") {
            drive_.remove(str("nodeId"));
        } else if (path == "nodes/content") {
            drive_.setContent(str("nodeId"), str("content"));
        } else {
            return Reply::error(404, "Not found.");
        }
    } catch (const std::exception& error) {
        return Reply::error(400, error.what());
    }
    return Reply::json(200, json::object());
}

// ---- control from the test's own process ----

void Service::seed(const json& description) {
    std::lock_guard lock(mutex_);
    if (!description.is_object()) throw std::invalid_argument("the seed must be a JSON object");
    for (const json& entry : description.value("accounts", json::array())) {
        Account account;
        account.company = entry.at("company").get<std::string>();
        account.loginId = entry.at("loginId").get<std::string>();
        account.password = entry.at("password").get<std::string>();
        account.userId = entry.at("userId").get<std::int64_t>();
        account.userName = entry.value("userName", account.loginId);
        account.maxFolderDepth = entry.value("maxFolderDepth", std::int64_t(10));
        if (entry.contains("totpCode")) account.totpCode = entry.at("totpCode").get<std::string>();
        account.recoveryCodes = entry.value("recoveryCodes", std::vector<std::string>{});
        account.requiresDeviceApproval = entry.value("requiresDeviceApproval", true);
        account.firstTimeLogin = entry.value("firstTimeLogin", false);
        account.twoFactorSetupRequired = entry.value("twoFactorSetupRequired", false);
        accounts_.add(account);
    }
    if (description.contains("drive")) drive_.seed(description.at("drive"));
    if (description.contains("listingLimit")) drive_.setListingLimit(description.at("listingLimit").get<std::size_t>());
    if (description.contains("updatedLimit")) drive_.setUpdatedLimit(description.at("updatedLimit").get<std::size_t>());
    if (description.contains("release")) release_ = description.at("release");
}

void Service::seedFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read the seed file " + path.string());
    json description = json::parse(in, nullptr, false);
    if (description.is_discarded()) throw std::runtime_error("the seed file is not valid JSON: " + path.string());
    seed(description);
}

void Service::seedBulk(std::size_t nodeCount, std::size_t filesPerFolder) {
    std::lock_guard lock(mutex_);
    drive_.seedBulk(nodeCount, filesPerFolder);
}

void Service::addAccount(const Account& account) {
    std::lock_guard lock(mutex_);
    accounts_.add(account);
}
void Service::completeSSO(const std::string& sessionId, std::int64_t userId) {
    std::lock_guard lock(mutex_);
    accounts_.completeSSO(sessionId, userId);
}
void Service::failSSO(const std::string& sessionId) {
    std::lock_guard lock(mutex_);
    accounts_.failSSO(sessionId);
}
std::string Service::registerDevice(std::int64_t userId, DeviceState state) {
    std::lock_guard lock(mutex_);
    return accounts_.registerDevice(userId, state);
}
void Service::approveDevice(const std::string& deviceToken) {
    std::lock_guard lock(mutex_);
    accounts_.setDeviceState(deviceToken, DeviceState::approved);
}
void Service::rejectDevice(const std::string& deviceToken, const std::optional<std::string>& reason) {
    std::lock_guard lock(mutex_);
    accounts_.setDeviceState(deviceToken, DeviceState::rejected, reason);
}
void Service::stopDevice(const std::string& deviceToken) {
    std::lock_guard lock(mutex_);
    accounts_.setDeviceState(deviceToken, DeviceState::stopped);
}
std::optional<DeviceState> Service::deviceState(const std::string& deviceToken) {
    std::lock_guard lock(mutex_);
    return accounts_.deviceState(deviceToken);
}
std::vector<std::string> Service::deviceTokens(std::int64_t userId) {
    std::lock_guard lock(mutex_);
    return accounts_.deviceTokens(userId);
}
TokenPair Service::issueTokens(std::int64_t userId) {
    std::lock_guard lock(mutex_);
    if (!accounts_.find(userId)) throw std::invalid_argument("no account with this user id");
    return accounts_.issueTokens(userId);
}
void Service::expireAccessTokens() {
    std::lock_guard lock(mutex_);
    accounts_.expireAccessTokens();
}
void Service::expireRefreshTokens() {
    std::lock_guard lock(mutex_);
    accounts_.expireRefreshTokens();
}
void Service::setTokenLifetimes(std::chrono::seconds access, std::chrono::seconds refresh) {
    std::lock_guard lock(mutex_);
    accounts_.setTokenLifetimes(access, refresh);
}
void Service::setClockOffset(Platform::Duration offset) { clock_->setOffset(offset); }

std::optional<json> Service::node(const std::string& id) {
    std::lock_guard lock(mutex_);
    return drive_.node(id);
}
std::optional<std::string> Service::idForPath(const std::string& path) {
    std::lock_guard lock(mutex_);
    return drive_.idForPath(path);
}
void Service::setListingLimit(std::size_t limit) {
    std::lock_guard lock(mutex_);
    drive_.setListingLimit(limit);
}
void Service::setUpdatedLimit(std::size_t limit) {
    std::lock_guard lock(mutex_);
    drive_.setUpdatedLimit(limit);
}
void Service::scriptNodeResult(const std::string& endpoint, const ScriptedResult& result) {
    std::lock_guard lock(mutex_);
    drive_.script(endpoint, result);
}
void Service::setAcceptBaseIdAsParent(bool accept) {
    std::lock_guard lock(mutex_);
    drive_.setAcceptBaseIdAsParent(accept);
}
void Service::setDepthRefusalReason(std::optional<std::string> reason) {
    std::lock_guard lock(mutex_);
    drive_.setDepthRefusalReason(std::move(reason));
}

void Service::addFault(const std::string& pattern, const Fault& fault) {
    std::lock_guard lock(mutex_);
    faults_.add(pattern, fault);
}
void Service::clearFaults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}
std::vector<RequestRecord> Service::requests() {
    std::lock_guard lock(mutex_);
    return {requests_.begin(), requests_.end()};
}
std::vector<RequestRecord> Service::requests(const std::string& path) {
    std::lock_guard lock(mutex_);
    std::vector<RequestRecord> out;
    for (const auto& record : requests_)
        if (record.path == apiPrefix + path) out.push_back(record);
    return out;
}
void Service::clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}
void Service::setRelease(const std::optional<json>& release) {
    std::lock_guard lock(mutex_);
    release_ = release;
}

}  // namespace Emulator
