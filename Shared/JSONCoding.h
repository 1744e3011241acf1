#pragma once
// Strict JSON decoding shared by every record of the service: a member of the wrong JSON type fails
// the record (and the reply that holds it), null means absent, unknown keys are ignored, integers
// must be whole and fit 64 bits. Encoding uses ordered_json where key order is part of the format.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// The decoding error: the reply could not be read as the record it should be.
struct DecodingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A record could not be written as JSON: one of its texts is not valid UTF-8 (a local file name on
// Linux may be any bytes), which JSON cannot carry.
struct EncodingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

namespace JSONCoding {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Parses bytes as JSON; throws DecodingError when they are not JSON.
json parse(const std::string& bytes);

const json& requireObject(const json& value, const char* what);
// The member, or nullptr when absent or null.
const json* member(const json& object, const char* key);

std::string requiredString(const json& object, const char* key);
std::optional<std::string> optionalString(const json& object, const char* key);
std::int64_t requiredInt64(const json& object, const char* key);
std::optional<std::int64_t> optionalInt64(const json& object, const char* key);
std::optional<bool> optionalBool(const json& object, const char* key);
bool requiredBool(const json& object, const char* key);
std::optional<std::vector<std::string>> optionalStringArray(const json& object, const char* key);

// A JSON number with an integral value that fits a signed 64-bit integer.
std::int64_t int64Value(const json& value, const char* key);

// A list of records under `key`, each read by `decodeElement`; nothing when absent or null.
template <typename Decode>
auto optionalArray(const json& object, const char* key, Decode decodeElement)
    -> std::optional<std::vector<decltype(decodeElement(std::declval<const json&>()))>> {
    const json* v = member(object, key);
    if (!v) return std::nullopt;
    if (!v->is_array()) throw DecodingError(std::string(key) + " is not a list");
    std::vector<decltype(decodeElement(std::declval<const json&>()))> out;
    out.reserve(v->size());
    for (const auto& e : *v) out.push_back(decodeElement(e));
    return out;
}

template <typename Decode>
auto requiredArray(const json& object, const char* key, Decode decodeElement) {
    auto list = optionalArray(object, key, decodeElement);
    if (!list) throw DecodingError(std::string("missing ") + key);
    return std::move(*list);
}

// Compact JSON text; throws EncodingError when a text is not valid UTF-8.
std::string dump(const ordered_json& value);

template <typename T>
void put(ordered_json& out, const char* key, const std::optional<T>& value) {
    if (value) out[key] = *value;
}

}  // namespace JSONCoding
