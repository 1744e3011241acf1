/*
 * Drives the HTTP client through real exchanges with servers on the loopback address. A typical
 * test starts a server, builds a Session, passes Requests to perform and checks either the
 * Response or the kind of TransportError thrown. LocalServer speaks proper HTTP; RawServer gives
 * control over the bytes and the moment a connection ends. Handlers run on server threads, so what
 * they record is shared through a mutex or atomics. Servers are declared after the data their
 * handlers capture, so that they stop before that data goes away.
 */
#include "Platform/Http.h"
#include "tests/support/TestEnvironment.h"

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <atomic>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Platform::TransportError;
namespace Http = Platform::Http;

namespace {

// A cpp-httplib server on 127.0.0.1 with an ephemeral port, set up by the test before it starts.
class LocalServer {
public:
    // Routes are registered before the server listens, and the constructor returns once it is
    // running, so a test may send its first request at once. The second parameter lets the
    // certificate test pass in a TLS server.
    explicit LocalServer(const std::function<void(httplib::Server&)>& setUp,
                         std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
        : server_(std::move(server)) {
        setUp(*server_);
        // High enough that the server does not end a kept-alive connection by itself during a
        // test. The connection reuse test relies on this.
        server_->set_keep_alive_max_count(1000);
        // Binding happens here and not in the thread, so the port is known before anyone asks for
        // a URL.
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::sleep_for(1ms);
    }
    ~LocalServer() {
        // stop makes listen_after_bind return, which lets the join finish. The thread uses
        // server_, so it has to end before the members are destroyed.
        server_->stop();
        thread_.join();
    }
    int port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
};

// A self-signed certificate for the IP address 127.0.0.1 only, with its key.
struct TestCertificate {
    // Both OpenSSL objects belong to this struct and are freed in its destructor.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();

    TestCertificate() {
        // The version field counts from zero, so 2 means version 3, the one that may carry the
        // extensions added below.
        X509_set_version(certificate, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
        // The certificate is valid from an hour ago to an hour ahead, in seconds relative to now,
        // so a small clock difference does not spoil it.
        X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
        X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
        X509_set_pubkey(certificate, key);
        X509_NAME* name = X509_get_subject_name(certificate);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("velmora test"), -1, -1, 0);
        // Issuer and subject are the same name, as a self-signed certificate needs.
        X509_set_issuer_name(certificate, name);
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
        // The alternative name covers the IP address and not "localhost", which the test uses to
        // get a trusted certificate with the wrong name. The CA flag fits its second role as the
        // file of trusted authorities.
        for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
            // X509_add_ext stores a copy, so the extension made here still has to be freed.
            X509_add_ext(certificate, extension, -1);
            X509_EXTENSION_free(extension);
        }
        // Signing comes last because the signature covers everything set above; a later change
        // would make it invalid.
        X509_sign(certificate, key, EVP_sha256());
    }
    ~TestCertificate() {
        X509_free(certificate);
        EVP_PKEY_free(key);
    }
    // Writes the certificate without its key: a client needs no more than this to trust the
    // server.
    void writePEM(const fs::path& path) const {
        BIO* out = BIO_new_file(path.c_str(), "w");
        PEM_write_bio_X509(out, certificate);
        BIO_free(out);
    }
};

// A bare socket server for what an HTTP library will not do: keep the request's header order
// visible, answer with a broken message, drop the connection or stall. The handler gets the
// connection and the request head.
class RawServer {
public:
    using Handler = std::function<void(int fd, const std::string& head)>;

    explicit RawServer(Handler handler) : handler_(std::move(handler)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves the port at 0, so the kernel picks a free one. getsockname
        // then writes the chosen port into the same structure.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 16) != 0) {
            throw std::runtime_error("raw server cannot listen");
        }
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started last, since the loop uses the listening socket. A client may connect even before
        // the loop runs, because listen already queues connections.
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    // The order matters. The acceptor ends first, so no connection or thread is added any more;
    // the shutdowns then wake handlers blocked in recv; the joins wait for them. Descriptors are
    // closed last, so that a number cannot be reused while a handler still works with it.
    ~RawServer() {
        stopping_ = true;
        acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : handlers_) t.join();
        for (int fd : connections_) ::close(fd);
        ::close(listener_);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // How many requests have reached the server (their heads read).
    int heads() const { return heads_.load(); }

    // send may take only part of the bytes, so the loop drops what went out and goes on.
    // MSG_NOSIGNAL turns writing to a departed client into an error instead of a signal that would
    // end the test program; the rest is then given up silently.
    static void send(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(std::size_t(n));
        }
    }
    // Waits until the client closes its end (or the server stops).
    static void waitForClose(int fd) {
        // Received bytes are thrown away. The loop ends at end of stream or on an error, and so
        // also when the destructor shuts the connection down.
        char buffer[256];
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
    }

private:
    void acceptLoop() {
        while (!stopping_) {
            pollfd p{listener_, POLLIN, 0};
            // The 20 ms limit is what lets the loop see stopping_: a plain accept would block
            // until another client came, and the destructor's join with it.
            if (::poll(&p, 1, 20) <= 0) continue;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // The descriptor and its thread are recorded under one lock, so that both lists stay
            // in step.
            std::lock_guard lock(mutex_);
            connections_.push_back(fd);
            handlers_.emplace_back([this, fd] {
                // The head is read byte by byte to stop exactly after the blank line. A larger
                // read could swallow the start of the body, which is left in the socket for the
                // handler.
                std::string head;
                char c;
                while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
                // Counted before the handler runs, so a test can wait on heads() while the handler
                // stalls. A client that connects and leaves without a byte is not counted.
                if (!head.empty()) ++heads_;
                // Once the handler returns, the connection is shut down and the client sees its
                // end. Tests cut a reply short simply by returning early. The descriptor itself
                // stays open until the destructor.
                handler_(fd, head);
                ::shutdown(fd, SHUT_RDWR);
            });
        }
    }

    Handler handler_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> heads_{0};
    std::thread acceptor_;
    // Guards connections_ and handlers_ while the acceptor may still add to them.
    std::mutex mutex_;
    std::vector<int> connections_;
    std::vector<std::thread> handlers_;
};

class HttpTest : public VelmoraTest::IsolatedTest {
protected:
    // Runs a request that is expected to fail and returns the kind of its error. If it succeeds,
    // ADD_FAILURE marks the test as failed, so the `other` returned afterwards cannot satisfy a
    // caller that expects `other`. Exceptions of another type pass through.
    static TransportError::Kind failureKind(Http::Session& session, const Http::Request& request, std::stop_token stop = {}) {
        try {
            session.perform(request, stop);
        } catch (const TransportError& error) {
            return error.kind;
        }
        ADD_FAILURE() << "no transport error for " << request.url;
        return TransportError::Kind::other;
    }
    static Http::Request get(std::string url) {
        Http::Request request;
        request.url = std::move(url);
        return request;
    }
};

// Lists header names in the order sent, skipping the request line. For "GET / HTTP/1.1\r\nHost:
// a\r\n\r\n" the first break is at 14 and the next at 23, so the line is the 7 characters from 16,
// "Host: a", and "Host" is kept. The next break then lies at 25, directly after the last one: that
// is the blank line, and the loop ends.
std::vector<std::string> headerNames(const std::string& head) {
    std::vector<std::string> names;
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos) {
        std::size_t next = head.find("\r\n", at + 2);
        if (next == std::string::npos || next == at + 2) break;
        std::string line = head.substr(at + 2, next - at - 2);
        names.push_back(line.substr(0, line.find(':')));
        at = next;
    }
    return names;
}

TEST_F(HttpTest, SendsHeadersInOrderAndAnswersAnyStatusAsAResponse) {
    std::mutex mutex;
    std::string received;
    RawServer server([&](int fd, const std::string& head) {
        {
            std::lock_guard lock(mutex);
            received = head;
        }
        // The repeated header with different letter case checks two rules at once: lookup ignores
        // case, and the first value wins. A 404 comes back as a normal response with its body, not
        // as an exception.
        RawServer::send(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\nX-Request-Id: r-1\r\nx-twice: a\r\nX-Twice: b\r\n\r\nmissing");
    });
    Http::Session session({.userAgent = "Quorbel/1.2.3"});
    Http::Request request = get(server.url("/api/v1/nodes/index-with-limit?id=a%2Fb"));
    request.addHeader("Accept", "application/json")
        .addHeader("Authorization", "Bearer t0")
        .addHeader("X-V4-Api-Token", "k")
        .addHeader("X-Device-Token", "d");

    Http::Response response = session.perform(request);

    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "missing");
    EXPECT_EQ(response.header("x-request-id"), "r-1");
    EXPECT_EQ(response.header("X-TWICE"), "a");
    EXPECT_EQ(response.header("Location"), std::nullopt);
    std::lock_guard lock(mutex);
    EXPECT_EQ(received.substr(0, received.find("\r\n")), "GET /api/v1/nodes/index-with-limit?id=a%2Fb HTTP/1.1");
    // Comparing the whole list also shows that the client adds nothing beyond Host and User-Agent
    // and keeps the caller's order.
    EXPECT_EQ(headerNames(received),
              (std::vector<std::string>{"Host", "User-Agent", "Accept", "Authorization", "X-V4-Api-Token", "X-Device-Token"}));
    EXPECT_NE(received.find("\r\nUser-Agent: Quorbel/1.2.3\r\n"), std::string::npos);
    EXPECT_NE(received.find("\r\nAuthorization: Bearer t0\r\n"), std::string::npos);

    // The line break inside the value would start a second header in the message, so the request
    // has to fail.
    Http::Request injected = get(server.url("/"));
    injected.addHeader("X-Device-Token", "d\r\nX-Other: 1");
    EXPECT_EQ(failureKind(session, injected), TransportError::Kind::other);
}

TEST_F(HttpTest, StreamsABodyFromBytesAndAFileSliceByteExact) {
    std::mutex mutex;
    std::vector<httplib::Request> received;
    LocalServer server([&](httplib::Server& s) {
        s.Post("/upload", [&](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            // The request is copied because the server's own object does not outlive the handler.
            received.push_back(req);
            res.status = 200;
        });
    });
    // A sparse 6 MiB file with a few marks; the body sends 4 MiB from its second MiB.
    fs::path file = root / "chunk.src";
    {
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        // Extending the empty file sets its size without writing data; bytes outside the marks
        // read as zero.
        ASSERT_EQ(::ftruncate(fd, 6 << 20), 0);
        // The slice runs from 1 MiB to 5 MiB. One mark lies before it, one at its very start, one
        // inside at an odd offset, and the last begins 3 bytes before its end, so "MAR" belongs to
        // the body and "K" does not. A slice off by one byte at either end therefore changes the
        // content.
        for (off_t at : {off_t(0), off_t(1 << 20), off_t(3 << 20) + 7, off_t((5 << 20) - 3)}) {
            ASSERT_EQ(::pwrite(fd, "MARK", 4, at), 4);
        }
        ::close(fd);
    }
    std::string content = readFile(file);
    std::string head = "--B\r\nContent-Disposition: form-data; name=\"chunk\"; filename=\"chunk\"\r\n\r\n";
    std::string tail = "\r\n--B--\r\n";

    Http::Session session;
    Http::Request request;
    request.method = "POST";
    request.url = server.url("/upload");
    // (cpp-httplib would take a multipart body apart; the bytes are what matters here)
    request.addHeader("Content-Type", "application/octet-stream");
    // The parts are sent in this order as one body. The file part names its offset and then its
    // length.
    request.body = {head, Http::FilePart{file, 1 << 20, 4 << 20}, tail};
    EXPECT_EQ(session.perform(request).status, 200);

    Http::Request missing = request;
    missing.body = {head, Http::FilePart{root / "absent"}, tail};
    EXPECT_EQ(failureKind(session, missing), TransportError::Kind::fileError);
    Http::Request tooLong = request;
    // 2 MiB from offset 5 MiB would end at 7 MiB, past the end of the 6 MiB file. A short file has
    // to be an error, since the body could not have its full length.
    tooLong.body = {Http::FilePart{file, 5 << 20, 2 << 20}};
    EXPECT_EQ(failureKind(session, tooLong), TransportError::Kind::fileError);

    std::lock_guard lock(mutex);
    ASSERT_EQ(received.size(), 1u);  // the failing bodies never reached the server
    const auto& req = received.front();
    EXPECT_EQ(req.body.size(), head.size() + (4 << 20) + tail.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of content.
    EXPECT_TRUE(req.body == head + content.substr(1 << 20, 4 << 20) + tail);
    EXPECT_EQ(req.get_header_value("Content-Length"), std::to_string(head.size() + (4 << 20) + tail.size()));
    // With an Expect header a client waits for an interim answer before it sends the body; none
    // must be added for a large upload.
    EXPECT_FALSE(req.has_header("Expect"));
}

TEST_F(HttpTest, DownloadsIntoAPrivateFileAndRemovesItOnFailure) {
    std::string payload(3 << 20, '\0');
    // The pattern repeats every 251 bytes, which does not divide the usual power-of-two block
    // sizes, so a lost, doubled or swapped block shows up in the comparison.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = char(i * 7 % 251);
    LocalServer server([&](httplib::Server& s) {
        s.Get("/file", [&](const httplib::Request&, httplib::Response& res) { res.set_content(payload, "application/octet-stream"); });
        // This redirect carries a body of its own, which could end up at the front of the
        // downloaded file.
        s.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", "/file");
            res.set_content("the redirect's own body", "text/plain");
        });
    });
    RawServer truncating([](int fd, const std::string&) {
        // Announces 100 bytes, sends 10 and returns, which ends the connection in the middle of
        // the body.
        RawServer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
    });
    Http::Session session;

    Http::Request request = get(server.url("/file"));
    request.downloadTo = root / "download.bin";
    Http::Response response = session.perform(request);
    EXPECT_EQ(response.status, 200);
    // With downloadTo set, the body goes to the file and the response's own body stays empty.
    EXPECT_TRUE(response.body.empty());
    EXPECT_TRUE(readFile(root / "download.bin") == payload);
    struct stat st {};
    ASSERT_EQ(::stat((root / "download.bin").c_str(), &st), 0);
    // Permission bits for the owner alone: group and others may not read a download.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Followed through a redirect, the file holds the last answer's body only.
    Http::Request moved = get(server.url("/moved"));
    moved.downloadTo = root / "moved.bin";
    EXPECT_EQ(session.perform(moved).status, 200);
    EXPECT_TRUE(readFile(root / "moved.bin") == payload);

    // An existing file is never overwritten.
    writeFile(root / "existing", "keep");
    // The same request, which has just succeeded, now fails because of its target alone.
    request.downloadTo = root / "existing";
    EXPECT_EQ(failureKind(session, request), TransportError::Kind::fileError);
    EXPECT_EQ(readFile(root / "existing"), "keep");

    Http::Request broken = get(truncating.url("/file"));
    broken.downloadTo = root / "partial.bin";
    // The file must not stay behind with the 10 bytes that did arrive, where it could be taken for
    // a finished download.
    EXPECT_EQ(failureKind(session, broken), TransportError::Kind::connectionLost);
    EXPECT_FALSE(fs::exists(root / "partial.bin"));
}

TEST_F(HttpTest, AReplyBodyIsBoundedAndAPartialDownloadRemoved) {
    // "/endless" never ends (chunked, no length); "/sized/<n>" announces and sends n bytes.
    LocalServer server([](httplib::Server& s) {
        s.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
            // Returning the result of write lets the endless reply stop once the client has gone.
            res.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink& sink) {
                static const std::string piece(16 << 10, '[');
                return sink.write(piece.data(), piece.size());
            });
        });
        s.Get(R"(/sized/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(std::string(std::stoul(req.matches[1].str()), 'x'), "application/octet-stream");
        });
    });
    // The two limits differ, and the cases lie on either side of them. 100000 bytes in memory pass
    // and 100001 fail, while a download of 300000 passes both limits because its length is
    // announced.
    Http::Session session({.bodyLimits = {.inMemory = 100000, .unannouncedDownload = 200000}});
    struct Case {
        std::string name, path;
        bool download;
        std::optional<std::uint64_t> requestLimit;
        std::optional<std::size_t> received;  // none: tooLarge
    };
    const std::vector<Case> cases = {
        {"in memory, endless", "/endless", false, {}, {}},
        {"in memory, announced past the limit", "/sized/100001", false, {}, {}},
        {"in memory, at the limit", "/sized/100000", false, {}, 100000},
        {"in memory, the request's own limit", "/sized/5000", false, 4999, {}},
        {"download without a length, endless", "/endless", true, {}, {}},
        // A download is bounded by what its reply announces, whatever the session's limits.
        {"download of an announced length", "/sized/300000", true, {}, 300000},
        {"download past the request's limit", "/sized/300000", true, 299999, {}},
        {"download within the request's limit", "/sized/300000", true, 300000, 300000},
        {"endless download with the request's limit", "/endless", true, 300000, {}},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Http::Request request = get(server.url(c.path));
        request.maxBodyBytes = c.requestLimit;
        // A new name for each case, because an existing file is refused as a download target.
        const fs::path file = root / ("download-" + std::to_string(index++));
        if (c.download) request.downloadTo = file;
        if (c.received) {
            Http::Response response = session.perform(request);
            EXPECT_EQ(c.download ? fs::file_size(file) : response.body.size(), *c.received);
        } else {
            EXPECT_EQ(failureKind(session, request), TransportError::Kind::tooLarge);
            // The file must be gone after a failed download. In the cases held in memory no file
            // was named, so there the check holds anyway.
            EXPECT_FALSE(fs::exists(file));
        }
    }
    // The limits of a session shared by the program can be narrowed.
    session.setBodyLimits({.inMemory = 10, .unannouncedDownload = 10});
    // These requests carry no limit of their own, so the new session limit applies: 11 bytes fail
    // and exactly 10 pass.
    EXPECT_EQ(failureKind(session, get(server.url("/sized/11"))), TransportError::Kind::tooLarge);
    EXPECT_EQ(session.perform(get(server.url("/sized/10"))).body.size(), 10u);
}

TEST_F(HttpTest, TheTimeOutIsAnIdleLimitNotATotalOne) {
    // 512 bytes each 200 ms of the transfer's clock, 3.2 s in all, 2.5 KiB/s: above the floor
    // throughout. The clock moves only once a piece has reached the client, so how fast either side
    // runs on the machine changes nothing.
    auto idle = clock;
    RawServer steady([idle](int fd, const std::string&) {
        // The announced 8192 bytes are the 16 pieces of 512, so the client has the full body after
        // the last piece.
        RawServer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 8192\r\n\r\n");
        const std::string piece(512, 'x');
        for (int i = 0; i < 16; ++i) {
            RawServer::send(fd, piece);
            // SIOCOUTQ reports how many sent bytes the other end has not yet acknowledged; the
            // loop waits for zero before time moves on. `unsent` starts at 1 only to be a nonzero
            // value before the first call, and a failing ioctl ends the wait.
            for (int unsent = 1; ::ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent > 0;) std::this_thread::sleep_for(1ms);
            idle->advance(200ms);
        }
        RawServer::waitForClose(fd);
    });
    RawServer stalling([](int fd, const std::string&) { RawServer::waitForClose(fd); });
    Http::Session session;

    Http::Request slow = get(steady.url("/slow"));
    // The limit is shorter than the 3.2 s of the whole transfer and longer than the 200 ms between
    // pieces. A limit on the total would fail this request.
    slow.timeout = 2s;
    slow.idleClock = clock;
    Http::Response response = session.perform(slow);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body.size(), 16u * 512u);

    // The test's clock is not handed to this request: nobody would advance it while the server
    // stalls.
    Http::Request stalled = get(stalling.url("/"));
    stalled.timeout = 2s;
    EXPECT_EQ(failureKind(session, stalled), TransportError::Kind::timedOut);
}

TEST_F(HttpTest, AReplyThatOnlyTricklesEndsAsTimedOut) {
    // 2 bytes every 20 ms (100 B/s) until the client goes, for at most a minute: a body that never
    // ends, so only the idle rule ends the transfer, however slowly the machine runs it.
    RawServer trickling([](int fd, const std::string&) {
        RawServer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
        // At most 3000 times 2 bytes are sent, 6000 of the 100000 announced, so the body cannot
        // complete by itself.
        for (int i = 0; i < 3000; ++i) {
            if (::send(fd, "ab", 2, MSG_NOSIGNAL) != 2) return;
            std::this_thread::sleep_for(20ms);
        }
    });
    Http::Session session;
    // In 300 ms the server makes about 15 sends, or 30 bytes. Bytes do keep arriving, so a rule
    // that looked for total silence would not end this transfer.
    Http::Request request = get(trickling.url("/"));
    request.timeout = 300ms;  // the floor is then 307 bytes per 300 ms
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failureKind(session, request), TransportError::Kind::timedOut);
    // Wide enough for a slow machine, yet half the minute for which the server goes on sending, so
    // a transfer that ends because the server stops fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST_F(HttpTest, ACancelledRequestReturnsPromptly) {
    RawServer stalling([](int fd, const std::string&) { RawServer::waitForClose(fd); });
    Http::Session session;
    std::stop_source stop;
    // The delay gives the request time to get under way, so the stop request usually meets a
    // transfer that is waiting for its answer.
    std::thread canceller([&] {
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
    });
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failureKind(session, get(stalling.url("/")), stop.get_token()), TransportError::Kind::cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);  // the time-out is 60 s
    // Joined before the stop source and the thread object go out of scope. The source stays
    // stopped, and the request below makes use of that.
    canceller.join();

    // Already cancelled: nothing is sent.
    EXPECT_EQ(failureKind(session, get(stalling.url("/")), stop.get_token()), TransportError::Kind::cancelled);
}

TEST_F(HttpTest, BrokenExchangesAreTransportErrors) {
    struct Case {
        const char* name;
        RawServer::Handler handler;
    };
    // All three end by the handler returning, after which RawServer shuts the connection down.
    // What differs is how far the reply had come.
    std::vector<Case> cases = {
        {"dropped before an answer", [](int, const std::string&) {}},
        {"body shorter than its length",
         [](int fd, const std::string&) { RawServer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"nodes\":"); }},
        {"chunked body cut off",
         [](int fd, const std::string&) {
             // The chunk is complete, but the zero-length chunk that marks the end of such a body
             // is absent. The client must not take "hello" for the whole answer.
             RawServer::send(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
         }},
    };
    Http::Session session;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer server(c.handler);
        EXPECT_EQ(failureKind(session, get(server.url("/"))), TransportError::Kind::connectionLost);
    }

    // Binding to port 0 yields a free port number, and this socket does not listen at any time.
    // Connecting there is refused, which has to be told apart from a connection lost later.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), length), 0);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);  // nobody listens on that port now
    EXPECT_EQ(failureKind(session, get("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/")),
              TransportError::Kind::cannotConnect);
}

TEST_F(HttpTest, RefusesPlainHttpOffLoopbackAndRedirectsToAnotherOrigin) {
    // Counts requests at the other origin, so that the test shows the redirect was not followed,
    // not merely that an error came back.
    std::atomic<int> otherHits{0};
    LocalServer other([&](httplib::Server& s) {
        s.Get("/x", [&](const httplib::Request&, httplib::Response&) { ++otherHits; });
    });
    std::string otherURL = other.url("/x");
    LocalServer server([&](httplib::Server& s) {
        // A 307 asks for the same method and body at the new place, whereas a 303 asks for a GET.
        // The echo handler returns method, body and content type so that both can be checked.
        s.Post("/moved-temporarily", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 307); });
        s.Post("/see-other", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 303); });
        s.Get("/away", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(otherURL, 302); });
        s.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
        auto echo = [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.method + " " + req.body + " " + req.get_header_value("Content-Type"), "text/plain");
        };
        s.Get("/echo", echo);
        s.Post("/echo", echo);
    });
    Http::Session session;

    for (const char* url : {"http://example.com/api/v1/", "http://127.0.0.2/", "ftp://127.0.0.1/", "file:///etc/passwd",
                            "example.com/x", "https://", ""}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(failureKind(session, get(url)), TransportError::Kind::badURL);
    }

    Http::Request post;
    post.method = "POST";
    post.url = server.url("/moved-temporarily");
    post.addHeader("Content-Type", "application/json").setBody("{\"a\":1}");
    Http::Response kept = session.perform(post);
    EXPECT_EQ(kept.body, "POST {\"a\":1} application/json");
    // The response names the address that finally answered, not the one first asked for.
    EXPECT_EQ(kept.url, server.url("/echo"));
    post.url = server.url("/see-other");
    // Two blanks with nothing after them: the body was dropped, and the Content-Type header that
    // described it went too.
    EXPECT_EQ(session.perform(post).body, "GET  ");

    // The other server has the same address but another port, and that alone makes it another
    // origin.
    EXPECT_EQ(failureKind(session, get(server.url("/away"))), TransportError::Kind::badURL);
    EXPECT_EQ(otherHits.load(), 0);
    // A redirect to itself has to end with an error after a bounded number of steps.
    EXPECT_EQ(failureKind(session, get(server.url("/loop"))), TransportError::Kind::other);
}

TEST_F(HttpTest, HoldsTheConnectionLimitPerHostAcrossThreads) {
    std::atomic<int> now{0};
    std::atomic<int> most{0};
    LocalServer server([&](httplib::Server& s) {
        s.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
            int current = ++now;
            // Raises `most` to the current count if that is higher. When another thread changes it
            // in between, the exchange fails and reloads `seen`, and the test is made again. With
            // current 2 and seen 1 it stores 2; a thread with current 1 then leaves it alone.
            for (int seen = most.load(); current > seen && !most.compare_exchange_weak(seen, current);) {
            }
            std::this_thread::sleep_for(300ms);
            // Lowered before the answer goes out. Otherwise the next request on the freed
            // connection could be counted together with this one and push the peak to 3.
            --now;
            res.set_content("ok", "text/plain");
        });
    });
    Http::Session session({.maxConnectionsPerHost = 2});
    std::vector<std::thread> callers;
    std::atomic<int> succeeded{0};
    for (int i = 0; i < 6; ++i) {
        callers.emplace_back([&] {
            if (session.perform(get(server.url("/slow"))).body == "ok") ++succeeded;
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(succeeded.load(), 6);
    // Exactly 2: more would break the limit, and 1 would mean that the callers were served one
    // after another.
    EXPECT_EQ(most.load(), 2);
}

TEST_F(HttpTest, ReusesOneConnectionForSequentialRequests) {
    std::mutex mutex;
    std::set<int> clientPorts;
    LocalServer server([&](httplib::Server& s) {
        auto record = [&](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            // A new connection normally comes from a new local port, so the number of different
            // ports tells how many connections were opened.
            clientPorts.insert(req.remote_port);
            res.set_content("{}", "application/json");
        };
        s.Get("/a", record);
        s.Post("/b", record);
    });
    // Up to ten connections are allowed, so the limit does not force the reuse seen here.
    Http::Session session({.maxConnectionsPerHost = 10});
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(session.perform(get(server.url("/a"))).status, 200);
        Http::Request post;
        post.method = "POST";
        post.url = server.url("/b");
        // GETs alternate with POSTs that carry a large body, so the connection has to be left in a
        // usable state after both kinds.
        post.setBody(std::string(100000, 'x'));
        EXPECT_EQ(session.perform(post).status, 200);
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(clientPorts.size(), 1u);
}

TEST_F(HttpTest, VerifiesTheServerCertificateAndItsName) {
    TestCertificate identity;
    // The same certificate serves as the server's identity and as the authority the second session
    // trusts.
    identity.writePEM(root / "private-ca.pem");
    LocalServer server([](httplib::Server& s) { s.Get("/healthcheck", [](const httplib::Request&, httplib::Response& res) { res.status = 204; }); },
                       std::make_unique<httplib::SSLServer>(identity.certificate, identity.key));
    std::string port = std::to_string(server.port());

    // Without a CA file of its own this session has no reason to trust a certificate signed by
    // itself, so the exchange must fail although the name fits.
    Http::Session system;
    EXPECT_EQ(failureKind(system, get("https://127.0.0.1:" + port + "/healthcheck")), TransportError::Kind::secureConnection);

    Http::Session privateDeployment({.caFile = root / "private-ca.pem"});
    EXPECT_EQ(privateDeployment.perform(get("https://127.0.0.1:" + port + "/healthcheck")).status, 204);
    // Trusted, but not issued for this name.
    EXPECT_EQ(failureKind(privateDeployment, get("https://localhost:" + port + "/healthcheck")), TransportError::Kind::secureConnection);
}

TEST_F(HttpTest, BuildsURLsFromOutsideIds) {
    // The two encoders treat the slash alike but differ in scope: a path segment may keep ":" and
    // "@", and a query value must hide "&", "=" and "+". The letter é is two bytes in UTF-8 and so
    // becomes %C3%A9.
    EXPECT_EQ(Http::percentEncodePathSegment("a/b c?#%é:@"), "a%2Fb%20c%3F%23%25%C3%A9:@");
    EXPECT_EQ(Http::percentEncodeQueryValue("a&b=c+d e/é"), "a%26b%3Dc%2Bd%20e%2F%C3%A9");
    EXPECT_EQ(Http::percentEncodeQueryValue("Az09-._~"), "Az09-._~");

    const std::string base = "https://drive.example/api/v1/";
    EXPECT_EQ(Http::joinURL(base, "nodes/updated-with-limit/2024-01-02T03:04:05.006Z"),
              "https://drive.example/api/v1/nodes/updated-with-limit/2024-01-02T03:04:05.006Z");
    // The encoded slash keeps "../x" a single segment, so an id from outside cannot climb out of
    // the folder it is put in.
    EXPECT_EQ(Http::joinURL(base, "nodes/file/" + Http::percentEncodePathSegment("../x")),
              "https://drive.example/api/v1/nodes/file/..%2Fx");
    EXPECT_EQ(Http::withQuery(Http::joinURL(base, "nodes/index-with-limit"), {{"id", "a b&c"}, {"depth", "1"}}),
              "https://drive.example/api/v1/nodes/index-with-limit?id=a%20b%26c&depth=1");
    // With no parameters not even a question mark is added.
    EXPECT_EQ(Http::withQuery(base + "installers", {}), base + "installers");
    // Refused are paths that could leave the base or change its meaning: a leading slash, dot
    // segments, empty segments, a query and a fragment. "%2e%2E" is the parent folder in encoded
    // form and counts as such in either letter case.
    for (const char* bad : {"/abs", "a/../b", "..", "a/./b", "a//b", "%2e%2E/x", "a?x=1", "a#f"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(Http::joinURL(base, bad), TransportError);
    }
    // The base has to end in a slash, or else it is refused and not silently completed.
    EXPECT_THROW(Http::joinURL("https://drive.example/api/v1", "nodes"), TransportError);

    // Host names compare without regard to case, and a missing port equals the scheme's default,
    // 443 for https. Scheme and port both belong to the origin.
    EXPECT_TRUE(Http::sameOrigin("https://a.example/x", "https://A.example:443/y"));
    EXPECT_FALSE(Http::sameOrigin("https://a.example/x", "http://a.example/x"));
    EXPECT_FALSE(Http::sameOrigin("https://a.example/x", "https://a.example:8443/x"));
    EXPECT_NO_THROW(Http::checkURL("http://localhost:8080/api/v1/"));
    EXPECT_NO_THROW(Http::checkURL("http://[::1]:8080/"));
}

}  // namespace

TEST_F(HttpTest, AStopRequestEndsTheWaitForAConnectionAtTheHostLimit) {
    RawServer server([](int fd, const std::string& head) {
        // The blank after the path makes this match the exact path, so one server can hold one
        // request and answer another at once.
        if (head.rfind("GET /stall ", 0) == 0) {
            RawServer::waitForClose(fd);
        } else {
            RawServer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        }
    });
    Http::Session session({.maxConnectionsPerHost = 1});
    std::stop_source holderStop;
    std::thread holder([&] {
        // The holder is expected to end as cancelled too, since its request gets no answer and is
        // stopped further down.
        EXPECT_EQ(failureKind(session, get(server.url("/stall")), holderStop.get_token()), TransportError::Kind::cancelled);
    });
    // The holder has the only connection once its request has reached the server.
    for (int i = 0; i < 30000 && server.heads() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(server.heads(), 1);

    // Waiting for the host's only connection: the stop request ends the wait.
    std::stop_source waiterStop;
    // The delay lets the second request reach its wait for the connection before the stop arrives.
    std::thread canceller([&] {
        std::this_thread::sleep_for(300ms);
        waiterStop.request_stop();
    });
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failureKind(session, get(server.url("/ok")), waiterStop.get_token()), TransportError::Kind::cancelled);
    // The holder is still stalled at this point, so the wait cannot have ended because the
    // connection became free.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    canceller.join();

    // The cancelled transfer gives its connection back.
    holderStop.request_stop();
    // After the join the holder's perform has returned, so its connection must be available again.
    // If the place were lost, the next request would have nothing to run on, as the limit is 1.
    holder.join();
    Http::Response response = session.perform(get(server.url("/ok")));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "ok");
}
