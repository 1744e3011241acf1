/*
 * Strict reading and writing of JSON for the records, with failures turned into DecodingError or
 * EncodingError. The readers find their value through member, which treats an absent key and a
 * null alike; the optional ones pass that on as nothing, and the required ones build on them and
 * throw instead. No reader converts between types, so the text "1" is never taken as a number.
 */
#include "Shared/JSONCoding.h"

#include <cmath>

namespace JSONCoding {

json parse(const std::string& bytes) {
    // With exceptions switched off, a syntax error comes back as a discarded value, which has to
    // be tested before use.
    json parsed = json::parse(bytes, nullptr, false);
    if (parsed.is_discarded()) throw DecodingError("the data is not valid JSON");
    return parsed;
}

std::string dump(const ordered_json& value) {
    try {
        // nlohmann throws type_error for a string that is not valid UTF-8.
        return value.dump();
    } catch (const nlohmann::json::type_error& e) {
        throw EncodingError(std::string("the record cannot be written as JSON: ") + e.what());
    }
}

const json& requireObject(const json& value, const char* what) {
    if (!value.is_object()) throw DecodingError(std::string("expected an object for ") + what);
    return value;
}

// The pointer leads into the given object, so it is good only while that object lives unchanged.
// The type is tested first because find on a non-object would just report the key as absent.
const json* member(const json& object, const char* key) {
    if (!object.is_object()) throw DecodingError(std::string("expected an object holding ") + key);
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

std::string requiredString(const json& object, const char* key) {
    auto s = optionalString(object, key);
    if (!s) throw DecodingError(std::string("missing ") + key);
    return *s;
}

std::optional<std::string> optionalString(const json& object, const char* key) {
    const json* v = member(object, key);
    if (!v) return std::nullopt;
    if (!v->is_string()) throw DecodingError(std::string(key) + " is not a string");
    return v->get<std::string>();
}

// Accepts any JSON number with a whole value that fits: 5 and 5.0 both give 5, while 5.5 throws.
std::int64_t int64Value(const json& v, const char* key) {
    // Unsigned first: nlohmann counts an unsigned number as an integer too, and reading one past
    // INT64_MAX as int64 would wrap it to a negative value.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        // 9223372036854775807 still passes; one more throws.
        if (u > static_cast<std::uint64_t>(INT64_MAX)) throw DecodingError(std::string(key) + " does not fit 64 bits");
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        // 2^63 is exactly representable; anything at or past it does not fit.
        if (!std::isfinite(d) || d != std::trunc(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
            throw DecodingError(std::string(key) + " is not a whole 64-bit number");
        }
        return static_cast<std::int64_t>(d);
    }
    throw DecodingError(std::string(key) + " is not a number");
}

std::int64_t requiredInt64(const json& object, const char* key) {
    auto n = optionalInt64(object, key);
    if (!n) throw DecodingError(std::string("missing ") + key);
    return *n;
}

std::optional<std::int64_t> optionalInt64(const json& object, const char* key) {
    const json* v = member(object, key);
    if (!v) return std::nullopt;
    return int64Value(*v, key);
}

std::optional<bool> optionalBool(const json& object, const char* key) {
    const json* v = member(object, key);
    if (!v) return std::nullopt;
    // 0 and 1 are refused too; only true and false count.
    if (!v->is_boolean()) throw DecodingError(std::string(key) + " is not a boolean");
    return v->get<bool>();
}

bool requiredBool(const json& object, const char* key) {
    auto b = optionalBool(object, key);
    if (!b) throw DecodingError(std::string("missing ") + key);
    return *b;
}

// An empty list gives an empty vector, distinct from nothing for an absent key. One non-string
// element, null included, refuses the whole list.
std::optional<std::vector<std::string>> optionalStringArray(const json& object, const char* key) {
    const json* v = member(object, key);
    if (!v) return std::nullopt;
    if (!v->is_array()) throw DecodingError(std::string(key) + " is not a list");
    std::vector<std::string> out;
    for (const auto& e : *v) {
        if (!e.is_string()) throw DecodingError(std::string(key) + " holds a non-string");
        out.push_back(e.get<std::string>());
    }
    return out;
}

}  // namespace JSONCoding
