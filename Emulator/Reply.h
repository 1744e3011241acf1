#pragma once
// One answer of the emulated service before it goes on the wire: a status and a body.
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

namespace Emulator {

struct Reply {
    int status = 200;
    std::string body;  // empty for an answer without a body
    std::string contentType = "application/json";
    // A large body shared with the drive (file contents), streamed instead of copied; `body` is then empty.
    std::shared_ptr<const std::string> shared;
    // Why the emulator refused the request, in its own words; kept in the request log.
    std::string reason{};

    static Reply json(int status, const nlohmann::json& body) {
        return Reply{status, body.dump(), "application/json", nullptr};
    }
    static Reply empty(int status) { return Reply{status, std::string(), std::string(), nullptr}; }
    // The service's error body: a top-level message and an "errors" object with the same message and
    // a code, the shape the client reads device codes and first-login codes from.
    static Reply error(int status, const std::string& message, const std::optional<std::string>& code = std::nullopt) {
        nlohmann::json inner = {{"message", message}};
        if (code) inner["code"] = *code;
        Reply reply = json(status, {{"message", message}, {"errors", inner}});
        reply.reason = message;
        return reply;
    }
};

}  // namespace Emulator
