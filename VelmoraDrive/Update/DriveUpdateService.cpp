/*
 * Fetches the release record, decodes it and decides whether the running version may, must or need
 * not update. fetchReleaseInfo sends the request and passes the body to ReleaseInfo::decode;
 * evaluate then tests platform, address and version in turn and compares versions last. Any doubt
 * about the offered record leads to noUpdates, so a result that carries a release always has a
 * usable address and a valid version. Version texts go through segments twice, strictly for
 * isValidVersion and leniently for versionComponents, which compareVersions relies on.
 */
#include "VelmoraDrive/Update/DriveUpdateService.h"

#include "Platform/Unicode.h"
#include "Shared/DriveAPIClient.h"
#include "Shared/DriveAPIError.h"
#include "Shared/JSONCoding.h"
#include "VelmoraDrive/Update/UpdateAddress.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <sys/utsname.h>

namespace DriveUpdateService {

namespace {

constexpr std::chrono::seconds releaseRequestTimeout{15};

// Wider than 0 to 9: full-width digits, fractions and numerals of other scripts count as well.
// componentValue therefore has to deal with characters that pass here but that it cannot read.
bool isNumeric(char32_t c) { return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE; }

// The cast to unsigned char is required, since std::tolower is undefined for negative values,
// which the bytes of non-ASCII UTF-8 would be where char is signed.
std::string asciiLower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    // The length test must come first; with a longer suffix the subtraction would wrap around and
    // substr would throw.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Segments of a version text split at every "."; empty segments kept.
std::vector<std::u32string> segments(std::string_view text) {
    // Starts with one empty segment, so the result is never empty: "" gives one empty segment and
    // "1." gives "1" and an empty one.
    std::vector<std::u32string> out{U""};
    for (char32_t c : Platform::Unicode::toScalars(text)) {
        if (c == U'.') out.emplace_back();
        else out.back().push_back(c);
    }
    return out;
}

// Reads the leading digits: "12b" gives 12 and "b12" gives 0. A numeric character outside ASCII
// makes the whole segment 0, even after good digits.
std::int64_t componentValue(const std::u32string& segment) {
    std::string digits;
    for (char32_t c : segment) {
        if (!isNumeric(c)) break;
        // Numeric characters other than the ASCII digits (full-width, other scripts) cannot be read.
        if (c < U'0' || c > U'9') return 0;
        digits.push_back(static_cast<char>(c));
    }
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A number too large for 64 bits is reported by from_chars as an error and also counts as 0,
    // so such a segment sorts lowest, not highest.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return 0;
    return value;
}

ReleaseInfo::ModuleURL decodeModuleURL(const JSONCoding::json& value) {
    if (!value.is_object()) throw DecodingError("moduleUrl is not an object");
    ReleaseInfo::ModuleURL module;
    module.x86_64 = JSONCoding::optionalString(value, "x86_64");
    module.arm64 = JSONCoding::optionalString(value, "arm64");
    return module;
}

}  // namespace

// The key is fixed when the program is built for the two known architectures. Elsewhere it is the
// kernel's machine name, and a name that ModuleURL::address does not know leads to no address and
// so to noUpdates.
std::string architectureKey() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "arm64";
#else
    struct utsname name {};
    return ::uname(&name) == 0 ? std::string(name.machine) : std::string();
#endif
}

std::optional<std::string> ReleaseInfo::ModuleURL::address(std::string_view architecture) const {
    if (architecture == "x86_64") return x86_64;
    if (architecture == "arm64") return arm64;
    return std::nullopt;
}

ReleaseInfo ReleaseInfo::decode(const std::string& body) {
    auto value = JSONCoding::parse(body);
    JSONCoding::requireObject(value, "release");
    ReleaseInfo release;
    release.platform = JSONCoding::optionalString(value, "platform");
    release.version = JSONCoding::optionalString(value, "version");
    release.minimumVersion = JSONCoding::optionalString(value, "minimumVersion");
    // An absent module leaves moduleUrl empty, while one of the wrong type throws and fails the
    // whole record.
    if (const auto* module = JSONCoding::member(value, "moduleUrl")) release.moduleUrl = decodeModuleURL(*module);
    return release;
}

std::string ReleaseInfo::encode() const {
    // The ordered type keeps the keys in the order of insertion, so the order of these calls is
    // the order in the output.
    JSONCoding::ordered_json out = JSONCoding::ordered_json::object();
    JSONCoding::put(out, "platform", platform);
    JSONCoding::put(out, "version", version);
    JSONCoding::put(out, "minimumVersion", minimumVersion);
    if (moduleUrl) {
        JSONCoding::ordered_json module = JSONCoding::ordered_json::object();
        JSONCoding::put(module, "x86_64", moduleUrl->x86_64);
        JSONCoding::put(module, "arm64", moduleUrl->arm64);
        out["moduleUrl"] = std::move(module);
    }
    return JSONCoding::dump(out);
}

std::optional<std::string> ReleaseInfo::downloadURL(std::string_view architecture) const {
    if (!moduleUrl) return std::nullopt;
    auto address = moduleUrl->address(architecture);
    if (!address) return std::nullopt;
    // The scheme as written must be exactly "https" ("http" on a loopback host): the URL parser
    // would take "HTTPS:" as well.
    if (!address->starts_with("https:") && !address->starts_with("http:")) return std::nullopt;
    try {
        // checkURL reports a refused address by throwing; here that only means that the release
        // has no usable download.
        Platform::Http::checkURL(*address);
    } catch (const Platform::TransportError&) {
        return std::nullopt;
    }
    auto path = UpdateAddress::decodedPath(*address);
    // Only the path is lowered for the comparison; the address is returned as it was written.
    if (!path || !endsWith(asciiLower(*path), ".tar.gz")) return std::nullopt;
    return address;
}

const char* caseName(CheckResult::Kind kind) {
    switch (kind) {
        case CheckResult::Kind::newerVersion: return "newerVersion";
        case CheckResult::Kind::force: return "force";
        case CheckResult::Kind::noUpdates: return "noUpdates";
    }
    // Reached only by a value outside the enumeration.
    return "noUpdates";
}

const std::vector<std::pair<std::string, std::string>>& installersQuery() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<std::pair<std::string, std::string>> query{{"platform", "linux"}};
    return query;
}

std::optional<ReleaseInfo> fetchReleaseInfo(const std::string& apiKey, Platform::Http::Session& session,
                                            std::stop_token stop) {
    Platform::Http::Request request;
    request.method = "GET";
    request.url = Platform::Http::withQuery(Platform::Http::joinURL(DriveAPIClient::baseURL(), "installers"), installersQuery());
    request.timeout = releaseRequestTimeout;
    request.addHeader("Accept", "application/json");
    request.addHeader("X-V4-Api-Token", apiKey);
    auto response = session.perform(request, std::move(stop));
    // Tested before the general range check, because 404 is the normal answer when no release
    // exists and must not become an error.
    if (response.status == 404) return std::nullopt;
    if (response.status < 200 || response.status > 299) {
        throw DriveAPIError::http(static_cast<int>(response.status), response.body);
    }
    return ReleaseInfo::decode(response.body);
}

bool isValidVersion(std::string_view text) {
    for (const auto& segment : segments(text)) {
        // The test for an empty segment is needed because all_of is true for an empty range;
        // without it "" and "1..2" would be valid.
        if (segment.empty() || !std::all_of(segment.begin(), segment.end(), isNumeric)) return false;
    }
    return true;
}

std::vector<std::int64_t> versionComponents(std::string_view text) {
    std::vector<std::int64_t> out;
    for (const auto& segment : segments(text)) {
        // Dropping empty segments moves later ones forward, so "1..2" reads the same as "1.2".
        if (!segment.empty()) out.push_back(componentValue(segment));
    }
    return out;
}

int compareVersions(std::string_view a, std::string_view b) {
    auto left = versionComponents(a);
    auto right = versionComponents(b);
    // Compares numbers, not text, so 1.10 is newer than 1.9. The shorter version is padded with
    // zeros up to the length of the longer one.
    for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        std::int64_t x = i < left.size() ? left[i] : 0;
        std::int64_t y = i < right.size() ? right[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

CheckResult evaluate(std::string_view runningVersion, const std::optional<ReleaseInfo>& release) {
    return evaluate(runningVersion, release, architectureKey());
}

CheckResult evaluate(std::string_view runningVersion, const std::optional<ReleaseInfo>& release,
                     std::string_view architecture) {
    if (!release) return CheckResult::noUpdates();
    if (!release->platform || asciiLower(*release->platform) != "linux") return CheckResult::noUpdates();
    // Required before any offer, forced ones included, so that a user is not told to update
    // without a way to download it.
    if (!release->downloadURL(architecture)) return CheckResult::noUpdates();
    if (!release->version || !isValidVersion(*release->version)) return CheckResult::noUpdates();
    // Comes before the minimum: with 2.0 running and 2.0 offered, a minimum of 3.0 forces nothing,
    // because the offered release could not satisfy it either.
    if (compareVersions(runningVersion, *release->version) >= 0) return CheckResult::noUpdates();
    const auto& minimum = release->minimumVersion;
    // With 1.5 offered and a minimum of 1.2, a running 1.0 is forced and a running 1.3 is merely
    // offered the update. An invalid minimum is ignored, which leaves the update optional.
    if (minimum && isValidVersion(*minimum) && compareVersions(runningVersion, *minimum) < 0) {
        return CheckResult::force(*release);
    }
    return CheckResult::newerVersion(*release);
}

}  // namespace DriveUpdateService
