#pragma once
// Scripted misbehaviour per request path: each matching request takes the next fault in order;
// once a path's faults are used up, the service behaves normally again.
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>

namespace Emulator {

struct Fault {
    std::optional<int> status;  // answer this status and `body` instead of the real answer
    std::string body;
    std::string contentType = "application/json";
    std::chrono::milliseconds delay{0};  // wall-clock wait before answering (interrupted by stop())
    // Before answering, wait until the test releases the gate of this name (Service::release; also
    // interrupted by stop()). The request is recorded before it waits.
    std::optional<std::string> hold;
    bool dropConnection = false;         // close the connection without any answer
    std::optional<std::size_t> truncateAfter;  // announce the full length, send this many bytes, close
    std::optional<std::size_t> stallAfter;     // send this many bytes, wait `stallFor`, then the rest
    std::chrono::milliseconds stallFor{0};
    // Send the body with no length announced (chunked), then filler bytes without end: a reply
    // that never finishes, until the client gives up.
    bool endless = false;
};

class FaultScript {
public:
    // `pattern` is a path below the API base ("nodes/modify"), "download/<nodeId>" for a file's
    // download link, or any of these ending in "*" to match every path that starts with the rest. A
    // pattern holding "?" is matched against the path with its query as sent
    // ("nodes/index-with-limit?id=M&depth=1"): one folder's listing among the others.
    void add(const std::string& pattern, const Fault& fault) { faults_[pattern].push_back(fault); }
    void clear() { faults_.clear(); }

    std::optional<Fault> take(const std::string& key, const std::string& query = {}) {
        for (auto& [pattern, queue] : faults_) {
            if (queue.empty()) continue;
            const std::string subject = pattern.find('?') == std::string::npos ? key : key + "?" + query;
            bool prefix = !pattern.empty() && pattern.back() == '*';
            bool matches = prefix ? subject.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0 : subject == pattern;
            if (!matches) continue;
            Fault fault = queue.front();
            queue.pop_front();
            return fault;
        }
        return std::nullopt;
    }

private:
    std::map<std::string, std::deque<Fault>> faults_;
};

}  // namespace Emulator
