#include "Platform/Http.h"
#include "Platform/HttpCurl.h"
#include "Platform/Clock.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace Platform::Http {

namespace {

using Kind = TransportError::Kind;

constexpr int maximumRedirects = 10;

class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

std::string systemMessage(const std::string& what, int error) { return what + ": " + std::strerror(error); }
// A file error with the system's error number, taken before anything else can change it.
[[noreturn]] void throwFileError(const char* what) {
    const int error = errno;
    throw TransportError(Kind::fileError, systemMessage(what, error), error);
}

// The request body as one stream over its parts, readable again from any offset (curl rewinds it
// when it resends on a fresh connection, and a 307/308 redirect sends it once more).
class BodySource {
public:
    explicit BodySource(const std::vector<BodyPart>& parts) {
        for (const auto& part : parts) {
            if (const auto* bytes = std::get_if<std::string>(&part)) {
                slices_.push_back({bytes, -1, 0, bytes->size()});
            } else {
                const auto& file = std::get<FilePart>(part);
                int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) throwFileError("cannot open a body file");
                files_.emplace_back(fd);
                struct stat st {};
                if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
                    throw TransportError(Kind::fileError, "a body file is not a regular file");
                }
                auto size = static_cast<std::uint64_t>(st.st_size);
                if (file.offset > size || (file.length && *file.length > size - file.offset)) {
                    throw TransportError(Kind::fileError, "a body file is shorter than its part");
                }
                slices_.push_back({nullptr, fd, file.offset, file.length.value_or(size - file.offset)});
            }
        }
        for (const auto& slice : slices_) total_ += slice.length;
    }

    std::uint64_t total() const { return total_; }
    bool failed() const { return !failure_.empty(); }
    const std::string& failure() const { return failure_; }

    bool seek(std::uint64_t offset) {
        if (offset > total_) return false;
        position_ = offset;
        return true;
    }

    // Fills up to `capacity` bytes; 0 at the end; nothing and failed() when a file cannot be read.
    std::optional<std::size_t> read(char* buffer, std::size_t capacity) {
        std::size_t filled = 0;
        std::uint64_t start = 0;
        for (const auto& slice : slices_) {
            if (filled == capacity) break;
            std::uint64_t end = start + slice.length;
            if (position_ < end) {
                std::uint64_t within = position_ - start;
                auto count = static_cast<std::size_t>(std::min<std::uint64_t>(slice.length - within, capacity - filled));
                if (slice.bytes) {
                    std::memcpy(buffer + filled, slice.bytes->data() + within, count);
                } else {
                    ssize_t got;
                    do {  // an interrupted read is retried at the same place
                        got = ::pread(slice.fd, buffer + filled, count, static_cast<off_t>(slice.offset + within));
                    } while (got < 0 && errno == EINTR);
                    if (got <= 0) {
                        // A file that shrank after the request started cannot fill its declared length.
                        failure_ = got < 0 ? systemMessage("cannot read a body file", errno) : "a body file shrank while sending";
                        return std::nullopt;
                    }
                    count = static_cast<std::size_t>(got);
                }
                filled += count;
                position_ += count;
                if (position_ < end) break;  // a short read: curl asks again
            }
            start = end;
        }
        return filled;
    }

private:
    struct Slice {
        const std::string* bytes;
        int fd;
        std::uint64_t offset;
        std::uint64_t length;
    };
    std::vector<FileDescriptor> files_;
    std::vector<Slice> slices_;
    std::uint64_t total_ = 0;
    std::uint64_t position_ = 0;
    std::string failure_;
};

// The download target: created here (0600, must not exist), removed unless the request succeeds.
class DownloadFile {
public:
    explicit DownloadFile(std::filesystem::path path) : path_(std::move(path)) {
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) throwFileError("cannot create the download file");
        fd_ = FileDescriptor(fd);
    }
    ~DownloadFile() {
        if (!kept_) {
            std::error_code ignored;
            std::filesystem::remove(path_, ignored);
        }
    }
    DownloadFile(const DownloadFile&) = delete;
    DownloadFile& operator=(const DownloadFile&) = delete;

    int fd() const { return fd_.get(); }
    // Bytes written so far (a redirect's body too, until the next answer empties the file).
    std::uint64_t& written() { return written_; }
    void keep(bool sync) {
        if (sync && ::fsync(fd_.get()) != 0 && errno != EINVAL) {
            throwFileError("cannot write the download file");
        }
        kept_ = true;
    }

private:
    std::filesystem::path path_;
    FileDescriptor fd_{};
    std::uint64_t written_ = 0;
    bool kept_ = false;
};

bool hasLineBreakOrNul(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

bool isHeaderName(const std::string& name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
    });
}

Kind kindFor(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: return Kind::timedOut;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return Kind::cannotConnect;
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM: return Kind::connectionLost;
        case CURLE_ABORTED_BY_CALLBACK: return Kind::cancelled;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_USE_SSL_FAILED: return Kind::secureConnection;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL: return Kind::badURL;
        case CURLE_READ_ERROR:
        case CURLE_WRITE_ERROR: return Kind::fileError;
        default: return Kind::other;
    }
}

bool isRedirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// The slowest exchange that still counts as moving: 1 KiB/s averaged over the idle window.
constexpr std::uint64_t minimumBytesPerSecond = 1024;

// The idle rule of one transfer: over the last idle window, the bytes sent and received (headers
// included) must reach the floor. A stalled exchange and one that only trickles a few bytes now
// and then both fail it; a slow but steady one, or a pause shorter than the window, does not.
class ProgressWatch {
public:
    using Now = std::function<std::chrono::nanoseconds()>;

    ProgressWatch(std::chrono::milliseconds window, Now now)
        : window_(window),
          interval_(std::clamp<std::chrono::milliseconds>(window / 8, std::chrono::milliseconds(10), std::chrono::seconds(1))),
          floor_(std::max<std::uint64_t>(1, minimumBytesPerSecond * std::uint64_t(window.count()) / 1000)),
          now_(std::move(now)) {
        samples_.push_back({now_(), 0});
    }

    // How often the transfer must be looked at for the rule to hold to within a fraction of the window.
    std::chrono::milliseconds interval() const { return interval_; }
    std::uint64_t floor() const { return floor_; }

    // Records the bytes moved so far; false once a whole window has moved fewer than the floor.
    bool isMoving(std::uint64_t bytes) {
        const auto now = now_();
        // curl started the exchange again, or the clock went back: count from here.
        if (bytes < samples_.back().bytes || now < samples_.back().time) samples_.clear();
        if (samples_.empty() || now - samples_.back().time >= interval_) samples_.push_back({now, bytes});
        // The front stays the newest sample at least a window old: the count to compare with.
        while (samples_.size() > 1 && samples_[1].time <= now - window_) samples_.pop_front();
        if (samples_.front().time > now - window_) return true;  // younger than one window
        return bytes - samples_.front().bytes >= floor_;
    }

private:
    struct Sample {
        std::chrono::nanoseconds time;
        std::uint64_t bytes;
    };
    std::chrono::milliseconds window_;
    std::chrono::milliseconds interval_;
    std::uint64_t floor_;
    Now now_;
    std::deque<Sample> samples_;
};

std::uint64_t bytesMoved(CURL* easy) {
    curl_off_t sent = 0, received = 0;
    long headers = 0;
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent);
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &received);
    curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &headers);
    return std::uint64_t(std::max<curl_off_t>(sent, 0)) + std::uint64_t(std::max<curl_off_t>(received, 0)) +
           std::uint64_t(std::max(headers, 0L));
}

}  // namespace

// ---- the pool of transfer slots; each caller drives its own transfer ----

struct Session::Engine {
    struct Transfer {
        std::stop_token stop;
        std::chrono::milliseconds idle{60000};
        std::shared_ptr<Platform::Clock> idleClock;
        BodySource* body = nullptr;
        int downloadFd = -1;
        std::uint64_t* downloadWritten = nullptr;  // bytes in the download file, across redirect hops
        std::uint64_t writtenBackUpTo = 0;         // the download file is being written back below this
        bool downloadFailed = false;
        int downloadErrno = 0;
        std::string downloadFailure;
        std::string responseBody;
        std::vector<Header> responseHeaders;
        CURL* easy = nullptr;
        // The most body bytes of one answer (absent: none beyond what it announces), and whether
        // an answer passed it.
        std::optional<std::uint64_t> bodyLimit;
        std::uint64_t unannouncedLimit = 0;
        std::uint64_t bodyBytes = 0;  // of the current answer
        bool tooLarge = false;
        CURLcode result = CURLE_OK;
        std::array<char, CURL_ERROR_SIZE> errorBuffer{};
    };

    // An easy handle with its own multi handle. The multi handle keeps the connections the slot
    // made, so a slot taken again for the same origin sends on its live connection. A slot is used
    // by one caller at a time; the caller's thread drives it, with no hand-off to another thread.
    struct Slot {
        CURL* easy = nullptr;
        CURLM* multi = nullptr;
        std::string origin;  // the origin of its last transfer

        Slot() : easy(curl_easy_init()), multi(curl_multi_init()) {
            if (!easy || !multi) {
                if (easy) curl_easy_cleanup(easy);
                if (multi) curl_multi_cleanup(multi);
                throw TransportError(Kind::other, "libcurl could not make a transfer");
            }
        }
        ~Slot() {
            curl_multi_cleanup(multi);
            curl_easy_cleanup(easy);
        }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
    };

    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;
    std::optional<int> maxPerOrigin;

    std::mutex mutex;
    std::condition_variable_any slotFreed;
    std::vector<std::unique_ptr<Slot>> idle;       // most recently used last
    std::map<std::string, int> inUsePerOrigin;     // slots taken, by origin

    explicit Engine(const SessionConfiguration& configuration) {
        Curl::ensureGlobalInit();
        share = curl_share_init();
        if (!share) throw TransportError(Kind::other, "libcurl could not make a session");
        if (configuration.maxConnectionsPerHost && *configuration.maxConnectionsPerHost > 0) {
            maxPerOrigin = *configuration.maxConnectionsPerHost;
        }
        // New connections resume TLS sessions of earlier ones, and names resolve once for all
        // slots. Slots run on many threads at once, so the share object is locked.
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Engine::lockShare);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Engine::unlockShare);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }

    ~Engine() {
        idle.clear();  // every easy handle goes before the share object they use
        curl_share_cleanup(share);
    }

    static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Engine*>(user)->shareLocks[std::size_t(data) % CURL_LOCK_DATA_LAST].lock();
    }
    static void unlockShare(CURL*, curl_lock_data data, void* user) {
        static_cast<Engine*>(user)->shareLocks[std::size_t(data) % CURL_LOCK_DATA_LAST].unlock();
    }

    // A slot for `origin`, once fewer than the limit of slots serve that origin. Prefers the idle
    // slot last used for the same origin (its connection is alive), then any idle slot, then a new
    // one. Nothing when `stop` is requested while waiting.
    std::unique_ptr<Slot> acquire(const std::string& origin, std::stop_token stop) {
        std::unique_ptr<Slot> slot;
        {
            std::unique_lock lock(mutex);
            bool free = slotFreed.wait(lock, stop, [&] {
                return !maxPerOrigin || inUsePerOrigin[origin] < *maxPerOrigin;
            });
            if (!free) return nullptr;
            ++inUsePerOrigin[origin];
            auto match = std::find_if(idle.rbegin(), idle.rend(), [&](const auto& s) { return s->origin == origin; });
            auto chosen = match != idle.rend() ? std::prev(match.base()) : (idle.empty() ? idle.end() : idle.end() - 1);
            if (chosen != idle.end()) {
                slot = std::move(*chosen);
                idle.erase(chosen);
            }
        }
        if (!slot) {
            try {
                slot = std::make_unique<Slot>();
            } catch (...) {
                release(nullptr, origin);
                throw;
            }
        }
        slot->origin = origin;
        return slot;
    }

    void release(std::unique_ptr<Slot> slot, const std::string& origin) {
        {
            std::lock_guard lock(mutex);
            if (--inUsePerOrigin[origin] == 0) inUsePerOrigin.erase(origin);
            if (slot) idle.push_back(std::move(slot));
        }
        slotFreed.notify_all();
    }

    // Runs the slot's transfer on the calling thread until it ends. A stop request wakes the
    // poll at once, also while connecting or waiting for a slow server, and drops the transfer
    // (the progress callback catches it too). A transfer that moves less than the floor over the
    // idle window ends as timed out.
    static void drive(Slot& slot, Transfer& transfer) {
        if (curl_multi_add_handle(slot.multi, slot.easy) != CURLM_OK) {
            transfer.result = CURLE_FAILED_INIT;
            return;
        }
        ProgressWatch::Now now = [] { return std::chrono::steady_clock::now().time_since_epoch(); };
        if (transfer.idleClock) now = [clock = transfer.idleClock] { return clock->now().time_since_epoch(); };
        ProgressWatch watch(transfer.idle, std::move(now));
        {
            std::stop_callback onStop(transfer.stop, [multi = slot.multi] { curl_multi_wakeup(multi); });
            for (;;) {
                if (transfer.stop.stop_requested()) {
                    transfer.result = CURLE_ABORTED_BY_CALLBACK;
                    break;
                }
                int running = 0;
                CURLMcode code = curl_multi_perform(slot.multi, &running);
                if (code != CURLM_OK && code != CURLM_CALL_MULTI_PERFORM) {
                    transfer.result = code == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
                    break;
                }
                bool done = false;
                int left = 0;
                while (CURLMsg* message = curl_multi_info_read(slot.multi, &left)) {
                    if (message->msg == CURLMSG_DONE && message->easy_handle == slot.easy) {
                        transfer.result = message->data.result;
                        done = true;
                    }
                }
                if (done) break;
                if (!watch.isMoving(bytesMoved(slot.easy))) {
                    transfer.result = CURLE_OPERATION_TIMEDOUT;
                    std::snprintf(transfer.errorBuffer.data(), transfer.errorBuffer.size(),
                                  "fewer than %llu bytes moved in %lld ms", static_cast<unsigned long long>(watch.floor()),
                                  static_cast<long long>(transfer.idle.count()));
                    break;
                }
                // Wait no longer than curl asks (some steps of a transfer go on after a timer, not a
                // socket), nor so long that the idle rule would be checked late.
                const long longest = static_cast<long>(watch.interval().count());
                long waitMs = longest;
                curl_multi_timeout(slot.multi, &waitMs);
                if (waitMs < 0 || waitMs > longest) waitMs = longest;
                if (waitMs > 0) curl_multi_poll(slot.multi, nullptr, 0, static_cast<int>(waitMs), nullptr);
            }
        }
        curl_multi_remove_handle(slot.multi, slot.easy);
    }

    // ---- curl callbacks (run on the caller's thread) ----

    // Whether an answer's body may take `more` bytes: within the request's limit, or for a download
    // without one, within its announced length (curl itself stops there) or else the session's
    // limit for bodies of no announced length. An announced length past the limit fails at once.
    static bool admits(Transfer& transfer, std::uint64_t more) {
        curl_off_t announced = -1;
        curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        std::uint64_t limit;
        if (transfer.bodyLimit) {
            limit = *transfer.bodyLimit;
            if (announced >= 0 && std::uint64_t(announced) > limit) return false;
        } else {
            if (announced >= 0) return true;
            limit = transfer.unannouncedLimit;
        }
        return more <= limit && transfer.bodyBytes <= limit - more;
    }

    static size_t onWrite(char* data, size_t size, size_t count, void* user) {
        auto* transfer = static_cast<Transfer*>(user);
        size_t total = size * count;
        if (!admits(*transfer, total)) {
            transfer->tooLarge = true;
            return 0;  // curl ends the transfer; a partial download is removed with its file
        }
        transfer->bodyBytes += total;
        if (transfer->downloadFd < 0) {
            transfer->responseBody.append(data, total);
            return total;
        }
        size_t written = 0;
        while (written < total) {
            ssize_t n = ::write(transfer->downloadFd, data + written, total - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                transfer->downloadFailed = true;
                transfer->downloadErrno = n < 0 ? errno : ENOSPC;
                transfer->downloadFailure = systemMessage("cannot write the download file", transfer->downloadErrno);
                return 0;
            }
            written += size_t(n);
        }
        *transfer->downloadWritten += total;
        // The disk writes the file as it arrives, a few MiB at a time and without waiting, so the
        // flush at the end (here or by the file's taker) finds little left: a large download is then
        // on the disk about when its last byte came, instead of a second wait as long after it.
        constexpr std::uint64_t writebackStep = 8u << 20;
        const std::uint64_t at = *transfer->downloadWritten;
        if (at >= transfer->writtenBackUpTo + writebackStep) {
            ::sync_file_range(transfer->downloadFd, static_cast<off_t>(transfer->writtenBackUpTo),
                              static_cast<off_t>(at - transfer->writtenBackUpTo), SYNC_FILE_RANGE_WRITE);
            transfer->writtenBackUpTo = at;
        }
        return total;
    }

    static size_t onHeader(char* data, size_t size, size_t count, void* user) {
        auto* transfer = static_cast<Transfer*>(user);
        size_t total = size * count;
        std::string_view line(data, total);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.rfind("HTTP/", 0) == 0) {
            // A new answer (after an interim 1xx): its headers and body replace what came before.
            transfer->responseHeaders.clear();
            transfer->responseBody.clear();
            transfer->bodyBytes = 0;
            // Only a file that holds bytes is emptied: truncating a fresh one would make the file
            // system flush all of it when it is closed (ext4's replace-by-truncate heuristic).
            if (transfer->downloadFd >= 0 && *transfer->downloadWritten > 0) {
                if (::ftruncate(transfer->downloadFd, 0) != 0 || ::lseek(transfer->downloadFd, 0, SEEK_SET) != 0) {
                    transfer->downloadFailed = true;
                    transfer->downloadErrno = errno;
                    transfer->downloadFailure = systemMessage("cannot reset the download file", transfer->downloadErrno);
                    return 0;
                }
                *transfer->downloadWritten = 0;
                transfer->writtenBackUpTo = 0;
            }
        } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            if (!transfer->responseHeaders.empty()) {
                auto& value = transfer->responseHeaders.back().value;
                size_t first = line.find_first_not_of(" \t");
                if (first != std::string_view::npos) value += " " + std::string(line.substr(first));
            }
        } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
            std::string_view value = line.substr(colon + 1);
            size_t first = value.find_first_not_of(" \t");
            value = first == std::string_view::npos ? std::string_view{} : value.substr(first);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
            transfer->responseHeaders.push_back({std::string(line.substr(0, colon)), std::string(value)});
        }
        return total;
    }

    static size_t onRead(char* buffer, size_t size, size_t count, void* user) {
        auto* transfer = static_cast<Transfer*>(user);
        auto filled = transfer->body->read(buffer, size * count);
        return filled ? *filled : CURL_READFUNC_ABORT;
    }

    static int onSeek(void* user, curl_off_t offset, int origin) {
        auto* transfer = static_cast<Transfer*>(user);
        if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
        return transfer->body->seek(std::uint64_t(offset)) ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
    }

    static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
    }
};

namespace {

// The request's header lines, alive while its transfer runs.
struct HeaderList {
    curl_slist* lines = nullptr;
    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList() { curl_slist_free_all(lines); }
    void add(const std::string& line) {
        curl_slist* grown = curl_slist_append(lines, line.c_str());
        if (!grown) throw TransportError(Kind::other, "out of memory for a header");
        lines = grown;
    }
};

// Holds a slot of the pool for one perform and gives it back on every path.
class SlotLease {
public:
    SlotLease(Session::Engine& engine, std::string origin, std::stop_token stop)
        : engine_(engine), origin_(std::move(origin)), slot_(engine.acquire(origin_, std::move(stop))) {}
    ~SlotLease() {
        if (!slot_) return;
        // The options point at this perform's buffers: cleared before anyone else takes the slot.
        // Its connections and caches stay.
        curl_easy_reset(slot_->easy);
        engine_.release(std::move(slot_), origin_);
    }
    SlotLease(const SlotLease&) = delete;
    SlotLease& operator=(const SlotLease&) = delete;
    Session::Engine::Slot* get() const { return slot_.get(); }

private:
    Session::Engine& engine_;
    std::string origin_;
    std::unique_ptr<Session::Engine::Slot> slot_;
};

void validateHeaders(const Request& request) {
    for (const auto& header : request.headers) {
        if (!isHeaderName(header.name) || hasLineBreakOrNul(header.value)) {
            throw TransportError(Kind::other, "a request header has an invalid name or a line break in its value");
        }
    }
    if (request.method.empty() || !isHeaderName(request.method)) {
        throw TransportError(Kind::other, "invalid request method");
    }
}

bool hasHeader(const std::vector<Header>& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const Header& h) { return equalsIgnoringCase(h.name, name); });
}

}  // namespace

Session::Session(SessionConfiguration configuration)
    : configuration_(std::move(configuration)),
      inMemoryLimit_(configuration_.bodyLimits.inMemory),
      unannouncedDownloadLimit_(configuration_.bodyLimits.unannouncedDownload),
      engine_(std::make_unique<Engine>(configuration_)) {}

BodyLimits Session::bodyLimits() const { return {inMemoryLimit_.load(), unannouncedDownloadLimit_.load()}; }

void Session::setBodyLimits(BodyLimits limits) {
    inMemoryLimit_ = limits.inMemory;
    unannouncedDownloadLimit_ = limits.unannouncedDownload;
}

Session::~Session() = default;

Response Session::perform(const Request& request, std::stop_token stop) {
    validateHeaders(request);
    checkURL(request.url);
    if (stop.stop_requested()) throw TransportError(Kind::cancelled, "cancelled");

    std::optional<BodySource> body;
    if (!request.body.empty()) body.emplace(request.body);
    std::optional<DownloadFile> download;
    if (request.downloadTo) download.emplace(*request.downloadTo);

    const BodyLimits limits = bodyLimits();
    std::string url = request.url;
    std::string method = request.method;
    std::vector<Header> headers = request.headers;
    bool sendsBody = body.has_value();

    auto parsed = Curl::ParsedURL::parse(url);
    if (!parsed) throw TransportError(Kind::badURL, "not an absolute URL");
    // Redirects stay within the origin, so one slot serves every hop.
    SlotLease lease(*engine_, parsed->scheme() + "://" + parsed->host() + ":" + parsed->port(), stop);
    if (!lease.get()) throw TransportError(Kind::cancelled, "cancelled");
    Engine::Slot& slot = *lease.get();

    for (int hop = 0;; ++hop) {
        if (hop > 0) {
            // Drops the previous hop's options (they point at its URL and buffers) but keeps the
            // slot's connections and caches.
            curl_easy_reset(slot.easy);
            parsed = Curl::ParsedURL::parse(url);
            if (!parsed) throw TransportError(Kind::badURL, "not an absolute URL");
        }
        bool loopback = parsed->scheme() == "http";  // checkURL allows http only on loopback

        HeaderList headerLines;
        Engine::Transfer transfer;
        transfer.stop = stop;
        transfer.body = body ? &*body : nullptr;
        transfer.downloadFd = download ? download->fd() : -1;
        transfer.downloadWritten = download ? &download->written() : nullptr;
        transfer.easy = slot.easy;
        if (request.maxBodyBytes) {
            transfer.bodyLimit = request.maxBodyBytes;
        } else if (download) {
            transfer.unannouncedLimit = limits.unannouncedDownload;
        } else {
            transfer.bodyLimit = limits.inMemory;
        }
        if (body) body->seek(0);

        CURL* easy = slot.easy;
        curl_easy_setopt(easy, CURLOPT_CURLU, parsed->handle());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, within the origin only
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        if (configuration_.caFile) curl_easy_setopt(easy, CURLOPT_CAINFO, configuration_.caFile->c_str());
        curl_easy_setopt(easy, CURLOPT_SHARE, engine_->share);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errorBuffer.data());
        // The local emulator is never reached through a proxy; other hosts keep curl's defaults.
        if (loopback) curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");

        // Idle limits only: connecting, and too little progress over the window (the drive loop's
        // own rule, which measures to the millisecond where curl's low-speed limit counts seconds).
        auto idle = std::max<std::chrono::milliseconds>(request.timeout, std::chrono::milliseconds(1));
        transfer.idle = idle;
        transfer.idleClock = request.idleClock;
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(idle.count()));
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 0L);

        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Engine::onProgress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Engine::onWrite);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Engine::onHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);

        if (!configuration_.userAgent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, configuration_.userAgent.c_str());

        bool postLike = sendsBody || method == "POST";
        if (method == "GET" && !sendsBody) {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else if (method == "HEAD" && !sendsBody) {
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else if (postLike) {
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
            if (sendsBody) {
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body->total()));
                curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Engine::onRead);
                curl_easy_setopt(easy, CURLOPT_READDATA, &transfer);
                curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Engine::onSeek);
                curl_easy_setopt(easy, CURLOPT_SEEKDATA, &transfer);
            } else {
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(0));
                curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
            }
            if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        } else {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        }

        for (const auto& header : headers) {
            // curl drops "Name:" lines; "Name;" is its way to send an empty value.
            headerLines.add(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
        }
        // No 100-continue pause before a body, and no form content type the caller did not ask for.
        if (!hasHeader(headers, "Expect")) headerLines.add("Expect:");
        if (postLike && !hasHeader(headers, "Content-Type")) headerLines.add("Content-Type:");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerLines.lines);

        Engine::drive(slot, transfer);

        if (stop.stop_requested() && transfer.result != CURLE_OK) throw TransportError(Kind::cancelled, "cancelled");
        if (body && body->failed()) throw TransportError(Kind::fileError, body->failure());
        if (transfer.downloadFailed) throw TransportError(Kind::fileError, transfer.downloadFailure, transfer.downloadErrno);
        if (transfer.tooLarge) {
            throw TransportError(Kind::tooLarge, "the reply's body passes the limit of " +
                                                     std::to_string(transfer.bodyLimit.value_or(transfer.unannouncedLimit)) + " bytes");
        }
        if (transfer.result != CURLE_OK) {
            std::string detail = curl_easy_strerror(transfer.result);
            if (transfer.errorBuffer[0] != '\0') detail += std::string(": ") + transfer.errorBuffer.data();
            throw TransportError(kindFor(transfer.result), detail);
        }

        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
        if (request.followRedirects && isRedirect(status) && location != nullptr) {
            std::string target = location;
            if (!sameOrigin(url, target)) {
                throw TransportError(Kind::badURL, "a redirect leaves the origin");
            }
            checkURL(target);
            if (hop + 1 > maximumRedirects) throw TransportError(Kind::other, "too many redirects");
            if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
                // As browsers do: the next request is a GET without the body or its type.
                if (method != "HEAD") method = "GET";
                sendsBody = false;
                std::erase_if(headers, [](const Header& h) { return equalsIgnoringCase(h.name, "Content-Type"); });
            }
            url = std::move(target);
            continue;
        }

        if (download) download->keep(request.syncDownload);
        Response response;
        response.status = status;
        response.url = url;
        response.headers = std::move(transfer.responseHeaders);
        response.body = std::move(transfer.responseBody);
        return response;
    }
}

}  // namespace Platform::Http
