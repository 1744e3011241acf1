#pragma once
// HTTP on libcurl: a long-lived session shared by threads, requests with streamed bodies and
// downloads to files, idle time-outs and cancellation through a stop token.
//
// Every failure below HTTP is a Platform::TransportError; any status (4xx and 5xx included) is a
// normal Response. TLS verification is always on. Only https URLs are accepted, except on the
// loopback hosts (127.0.0.1, ::1, localhost), where http serves the local emulator.
#include "Platform/TransportError.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace Platform {
class Clock;
}

namespace Platform::Http {

struct Header {
    std::string name;
    std::string value;
    bool operator==(const Header&) const = default;
};

// A slice of a file sent as part of a body: from `offset`, `length` bytes (to the end of the file
// when absent). The file is opened when the request starts and read as the bytes go out.
struct FilePart {
    std::filesystem::path path;
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> length{};
};

// One portion of a request body: bytes in memory or a file slice.
using BodyPart = std::variant<std::string, FilePart>;

struct Request {
    std::string method = "GET";
    std::string url;
    // Sent in this order, after the Host line and the session's User-Agent. A header of the same
    // name as one curl adds (User-Agent, Accept) replaces curl's. Names and values must not hold
    // CR, LF or NUL.
    std::vector<Header> headers;
    // The body, sent as the concatenation of its parts (head bytes + a file + tail bytes, so a
    // large multipart body is never copied into memory). Empty: no body.
    std::vector<BodyPart> body;
    // When set, the response body is written to this file instead of Response::body. The file is
    // created with mode 0600 and must not exist yet; it is removed when the request fails.
    std::optional<std::filesystem::path> downloadTo;
    // The most bytes of the reply body taken in; past it the request fails as tooLarge (a partial
    // download removed). Absent: the session's limits (BodyLimits): for a body kept in memory its
    // reply limit; for a download the length its reply announces, or the session's limit for
    // downloads when none is announced.
    std::optional<std::uint64_t> maxBodyBytes{};
    // Whether a download is flushed to the disk before perform returns. False for a temporary file
    // that is handed on, whose taker decides when it must be on the disk.
    bool syncDownload = true;
    // An idle limit: the connection must be made within it, and over any stretch of that length
    // the exchange must move at least 1 KiB per second on average (bytes sent and received), so a
    // stalled reply and one that only trickles both end as timedOut. There is no limit on the
    // whole transfer, so a slow but moving upload or download never times out.
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
    // The clock the idle rule reads (absent: a monotonic clock), so a test can carry a stalled
    // exchange past its window by hand. The connect limit always runs on the monotonic clock.
    std::shared_ptr<Platform::Clock> idleClock{};
    // False: a redirect is answered as it came (its Location header says where), for a caller
    // that follows redirects under rules of its own.
    bool followRedirects = true;

    Request& addHeader(std::string name, std::string value);
    Request& setBody(std::string bytes);
};

struct Response {
    long status = 0;
    std::string url;              // the URL that answered (after same-origin redirects)
    std::vector<Header> headers;  // in the order received
    std::string body;             // empty when the body went to Request::downloadTo

    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

// How much of a reply a session takes in when the request sets no limit of its own. Both are far
// above anything the service sends; they only stop a broken or hostile peer from filling the
// memory or the disk without end.
struct BodyLimits {
    // A body kept in memory (Response::body): a listing of a whole large drive is a few tens of MiB.
    std::uint64_t inMemory = 256ull << 20;
    // A download whose reply announces no length (a chunked or close-delimited body).
    std::uint64_t unannouncedDownload = 64ull << 30;
    bool operator==(const BodyLimits&) const = default;
};

struct SessionConfiguration {
    std::string userAgent{};                           // sent as User-Agent on every request
    std::optional<int> maxConnectionsPerHost{};        // absent: no limit
    std::optional<std::filesystem::path> caFile{};     // trusted roots for a private deployment
    BodyLimits bodyLimits{};
};

// Keeps connections alive and reuses them across requests and threads; `perform` may be called
// from many threads at once. Each perform runs on its caller's thread, on a transfer slot of the
// session's pool (a slot keeps its connections for the next request to the same origin); the
// per-host limit counts the slots in use for an origin, across callers. TLS sessions and resolved
// names are shared by all slots. No perform may still run when the session is destroyed.
class Session {
public:
    explicit Session(SessionConfiguration configuration = {});
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const SessionConfiguration& configuration() const { return configuration_; }
    // The limits in force; a test may narrow them on a session shared by the program. Requests
    // already running keep the limits they started with.
    BodyLimits bodyLimits() const;
    void setBodyLimits(BodyLimits limits);

    // Sends the request and waits for the whole answer. Redirects are followed only within the
    // same origin (scheme, host and port; at most 10); a redirect elsewhere fails with badURL.
    // 301, 302 and 303 turn a POST into a GET without body; 307 and 308 resend method and body.
    // Throws TransportError: badURL before any connection for a refused URL, cancelled when
    // `stop` is requested (promptly, also while waiting for a slow server), and the other kinds
    // for the failures below HTTP.
    Response perform(const Request& request, std::stop_token stop = {});

    struct Engine;

private:
    SessionConfiguration configuration_;
    std::atomic<std::uint64_t> inMemoryLimit_;
    std::atomic<std::uint64_t> unannouncedDownloadLimit_;
    std::unique_ptr<Engine> engine_;
};

// ---- URLs ----

// Percent-encodes one path segment: everything but the unreserved characters and ":" and "@",
// so "/" inside an id cannot add a segment.
std::string percentEncodePathSegment(std::string_view segment);

// Percent-encodes one query name or value: everything but the unreserved characters ("&", "=",
// "+", "#" and spaces included).
std::string percentEncodeQueryValue(std::string_view value);

// `base` (which must end in "/") followed by `relativePath` (already encoded segments joined by
// "/"). Throws TransportError(badURL) for a base without the final "/", or a relative path that is
// absolute, carries a query or fragment, or holds an empty, "." or ".." segment.
std::string joinURL(std::string_view base, std::string_view relativePath);

// `url` with the query items appended in the order given, names and values encoded; an empty list
// leaves the URL unchanged.
std::string withQuery(std::string url, const std::vector<std::pair<std::string, std::string>>& items);

// Whether curl reads the text as an absolute URL, whatever its scheme (one curl does not speak
// included); checkURL says whether it may be fetched.
bool isAbsoluteURL(const std::string& text);

// Whether the session would accept this URL: https, or http on a loopback host. Throws
// TransportError(badURL) otherwise; used again for every redirect target.
void checkURL(const std::string& url);

// Whether two absolute URLs share scheme, host and port (default ports made explicit).
bool sameOrigin(const std::string& a, const std::string& b);

// A redirect's Location (absolute, or relative to the URL that answered) as an absolute URL, as
// curl itself resolves it; nothing when it cannot be resolved. Says nothing of whether it is allowed.
std::optional<std::string> resolveRedirect(const std::string& base, const std::string& location);

}  // namespace Platform::Http
