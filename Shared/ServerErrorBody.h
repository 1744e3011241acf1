#pragma once
// ServerErrorBody: the JSON body with which the service explains a refused request.
#include "Shared/JSONCoding.h"

#include <optional>
#include <string>

struct ServerErrorBody {
    struct Inner {
        std::optional<std::string> message;
        // "DEVICE_NOT_REGISTERED", "DEVICE_APPROVAL_PENDING", "DEVICE_REJECTED", "DEVICE_STOPPED",
        // "FIRST_TIME_LOGIN", …
        std::optional<std::string> code;
    };

    std::optional<Inner> errors;
    std::optional<std::string> message;

    // Strict decoding: a member of the wrong type fails (DecodingError); unknown keys are ignored.
    static ServerErrorBody fromJSON(const nlohmann::json& j);

    struct Parsed {
        std::optional<std::string> message;
        std::optional<std::string> code;
    };
    // The message and code of a response body. Bytes that are not this record give neither; the code
    // is read only from the `errors` object, whose message wins over the top-level one.
    static Parsed parse(const std::string& bytes);
};
