#pragma once
// The local emulator of the cloud service's HTTP API. It listens on 127.0.0.1 (an ephemeral port
// by default) on its own threads, answers the sign-in, node, log and release endpoints below
// "/api/v1/", serves download links below "/download/" and release archives below "/releases/",
// and offers a control API to tests (these member functions) and to scripts (HTTP below
// "/_emulator/", see Emulator/README.md).
//
// Every request below "/api/v1/" and "/_emulator/" must carry the client API key in
// "X-V4-Api-Token"; a missing or wrong key is refused with 403 and the code "INVALID_API_TOKEN".
// 403 rather than 401 because the key identifies the client program, not the user: a 401 would
// send a client into refreshing a user's tokens that are not at fault.
//
// It is as strict as the service, so that a client fault fails its test: each endpoint checks the
// headers the client must send and refuses those it must not (400, with the reason in the request
// log), node payloads must carry every key, stamps must be current, and bodies, JSON nesting and
// the time a connection may take to deliver its request are bounded.
#include "Emulator/Accounts.h"
#include "Emulator/Drive.h"
#include "Emulator/FaultScript.h"
#include "Emulator/ReleaseFiles.h"
#include "Emulator/Logs.h"
#include "Emulator/OffsetClock.h"
#include "Emulator/RequestLog.h"
#include "Platform/Clock.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace Emulator {

struct ServiceOptions {
    std::string apiKey;
    // Token expiry, sign-in challenges and server stamps read this clock (plus the offset that
    // setClockOffset sets); the system clock by default.
    std::shared_ptr<Platform::Clock> clock;
    BodyRetention retention;
    bool retainFileContents = true;  // false: uploads keep only sizes and CRC-32s (large benchmarks)

    // Limits that keep one client from exhausting the emulator.
    std::size_t maxBodyBytes = 12 << 20;     // any body: a 10 MiB chunk with its multipart framing fits
    std::size_t maxHeadBytes = 64 << 10;     // a request line and its header lines; past it 431
    std::size_t maxJSONBodyBytes = 1 << 20;  // JSON bodies, which are parsed into memory
    int maxJSONNesting = 32;                 // the client's deepest body nests 3 levels
    // Workers answering requests whose heads have come; more wait for a free one. Connections whose
    // heads are still coming wait on one watching thread instead, however many they are.
    std::size_t maxConnections = 256;
    // A connection that has not delivered a whole request this long after it opened (or after its
    // last answer) is closed, on the wall clock. Requests being answered are never cut.
    std::chrono::milliseconds requestReadLimit{30000};

    // Called by the thread that watches request heads each time it has waited for bytes, before it
    // judges the connections waiting (given how many): tests make it late here.
    std::function<void(std::size_t waiting)> beforeHeadsJudged{};
};

class Service {
public:
    explicit Service(ServiceOptions options);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Binds 127.0.0.1:`port` (0: an ephemeral port) and serves on a thread of its own. Throws
    // std::runtime_error when the port cannot be bound.
    void start(std::uint16_t port = 0);
    void stop();  // idempotent; interrupts delays and stalls, closes open connections
    std::uint16_t port() const { return port_; }
    std::string origin() const;   // "http://127.0.0.1:<port>"
    std::string baseURL() const;  // origin() + "/api/v1/"

    // Seeding: {"accounts": [...], "drive": [...], "listingLimit"?, "updatedLimit"?, "release"?}.
    void seed(const nlohmann::json& description);
    void seedFile(const std::filesystem::path& path);
    void seedBulk(std::size_t nodeCount, std::size_t filesPerFolder = 100);

    // Sign-in control.
    void addAccount(const Account& account);
    void completeSSO(const std::string& sessionId, std::int64_t userId);
    void failSSO(const std::string& sessionId);
    std::string registerDevice(std::int64_t userId, DeviceState state = DeviceState::approved);
    void approveDevice(const std::string& deviceToken);
    void rejectDevice(const std::string& deviceToken, const std::optional<std::string>& reason);
    void stopDevice(const std::string& deviceToken);
    std::optional<DeviceState> deviceState(const std::string& deviceToken);
    std::vector<std::string> deviceTokens(std::int64_t userId);
    TokenPair issueTokens(std::int64_t userId);  // a signed-in session without the sign-in requests
    void expireAccessTokens();
    void expireRefreshTokens();
    void setTokenLifetimes(std::chrono::seconds access, std::chrono::seconds refresh);
    // The service's clock runs this far ahead of (or, negative, behind) the clock it was given.
    void setClockOffset(Platform::Duration offset);

    // Drive control: changes made as another user would make them. See Drive.
    template <typename F>
    auto withDrive(F&& body) {
        std::lock_guard lock(mutex_);
        return body(drive_);
    }
    std::optional<nlohmann::json> node(const std::string& id);
    std::optional<std::string> idForPath(const std::string& path);
    void setListingLimit(std::size_t limit);
    void setUpdatedLimit(std::size_t limit);
    // The next node result of "nodes/modify", "nodes/move" or "nodes/delete" is this one.
    void scriptNodeResult(const std::string& endpoint, const ScriptedResult& result);
    // See Drive::setAcceptBaseIdAsParent and Drive::setDepthRefusalReason.
    void setAcceptBaseIdAsParent(bool accept);
    void setDepthRefusalReason(std::optional<std::string> reason);

    // Faults and the request log.
    void addFault(const std::string& pattern, const Fault& fault);
    void clearFaults();
    // Held requests (Fault::hold): how many wait at the gate now; opening it lets them and every
    // later request of that gate go on.
    std::size_t heldRequests(const std::string& gate);
    void release(const std::string& gate);
    std::vector<RequestRecord> requests();
    std::vector<RequestRecord> requests(const std::string& path);  // path below the API base
    void clearRequests();

    // Log uploads (in order of registration; see Emulator/Logs.h), the log requests refused for the
    // headers they carried, and the release record of "installers" (404 while none is set).
    std::vector<LogUpload> logUploads();
    std::vector<LogRefusal> logRefusals();
    void setNextLogUploadId(const std::string& uploadId);
    void setRelease(const std::optional<nlohmann::json>& release);
    // Release archives served below "/releases/" (see ReleaseFiles), and their addresses.
    ReleaseFiles& releaseFiles() { return releaseFiles_; }
    std::string releaseURL(const std::string& name) const { return origin() + "/releases/" + name; }

private:
    void handle(const httplib::Request& request, httplib::Response& response);
    Reply route(const httplib::Request& request, const std::string& apiPath);
    Reply control(const httplib::Request& request, const std::string& controlPath);
    Reply logRequest(const httplib::Request& request, const std::string& apiPath, const std::string& contentType);
    bool wait(std::chrono::milliseconds duration);  // false when stop() interrupted it
    bool waitAtGate(const std::string& gate);        // false when stop() interrupted it
    // This server's accepted sockets and their clients' ports.
    std::vector<std::pair<int, int>> openConnections() const;
    void closeConnections(std::optional<int> remotePort);
    // Requests being answered are exempt from the read limit; the count is per client port.
    void answering(int remotePort, bool started);
    void closeSlowConnections();
    void recordOversizedBody(const httplib::Request& request);

    ServiceOptions options_;
    std::shared_ptr<OffsetClock> clock_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::thread watchdog_;
    std::uint16_t port_ = 0;

    std::mutex mutex_;  // guards everything below
    Accounts accounts_;
    Drive drive_;
    FaultScript faults_;
    std::deque<RequestRecord> requests_;
    std::uint64_t requestSequence_ = 0;
    LogUploads logs_;
    std::optional<nlohmann::json> release_;
    ReleaseFiles releaseFiles_;

    std::mutex waitMutex_;
    std::condition_variable waitCondition_;
    std::map<std::string, std::size_t> heldAtGate_;  // guarded by waitMutex_, as is openGates_
    std::set<std::string> openGates_;
    std::atomic<bool> stopping_{false};

    struct Connection {
        std::chrono::steady_clock::time_point idleSince;
        int answering = 0;
    };
    std::mutex connectionsMutex_;
    std::map<int, Connection> connections_;  // by the client's port
};

}  // namespace Emulator
