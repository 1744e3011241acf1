/*
 * Builds and checks URLs, leaving the parsing to libcurl. A ParsedURL holds one libcurl URL
 * handle: parse fills it, and the accessors read parts back as fresh strings. The scheme, origin
 * and redirect checks work on such parsed values, while joining and query building work on plain
 * text. Refused input surfaces as a badURL TransportError from joinURL and checkURL, and as none
 * or false from the other checks.
 */
#include "Platform/Http.h"
#include "Platform/HttpCurl.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <vector>

namespace Platform::Http {

namespace Curl {

void ensureGlobalInit() {
    static std::once_flag once;
    // When the lambda throws, the flag stays unset and the next caller tries again; callers
    // arriving meanwhile wait for the running attempt.
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw TransportError(TransportError::Kind::other, "libcurl could not be initialised");
        }
    });
}

std::optional<ParsedURL> ParsedURL::parse(const std::string& url) {
    ensureGlobalInit();
    ParsedURL parsed;
    parsed.handle_.reset(curl_url());
    if (!parsed.handle_) return std::nullopt;
    // No guessing of a scheme: "example.com/x" is not a URL here.
    if (curl_url_set(parsed.handle_.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    // A file URL with an empty authority parses but has no host, so it is refused here.
    if (parsed.scheme().empty() || parsed.host().empty()) return std::nullopt;
    return parsed;
}

std::string ParsedURL::part(CURLUPart which, unsigned flags) const {
    char* value = nullptr;
    // A missing part and a failed read give the same empty string. libcurl allocates the value, so
    // it is copied before curl_free releases it.
    if (curl_url_get(handle_.get(), which, &value, flags) != CURLUE_OK || value == nullptr) return {};
    std::string text(value);
    curl_free(value);
    return text;
}

std::string ParsedURL::scheme() const {
    std::string s = part(CURLUPART_SCHEME);
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// An IPv6 host keeps its brackets, the form isLoopbackHost compares with.
std::string ParsedURL::host() const {
    std::string h = part(CURLUPART_HOST);
    std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return h;
}

// The flag fills in the scheme's default, so an https URL without a port answers 443 and matches
// one that spells it out.
std::string ParsedURL::port() const { return part(CURLUPART_PORT, CURLU_DEFAULT_PORT); }

std::string ParsedURL::full() const { return part(CURLUPART_URL); }

}  // namespace Curl

namespace {

bool isUnreserved(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

std::string percentEncode(std::string_view text, std::string_view alsoKept) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // isalnum depends on the locale above 0x7F, so those bytes are ruled out first. A space
        // (0x20) becomes %20, and a percent sign becomes %25, so encoding twice changes the text.
        if (c < 0x80 && (isUnreserved(c) || alsoKept.find(char(c)) != std::string_view::npos)) {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0xF]);
        }
    }
    return out;
}

bool isLoopbackHost(const std::string& host) {
    return host == "127.0.0.1" || host == "[::1]" || host == "localhost";
}

}  // namespace

std::string percentEncodePathSegment(std::string_view segment) { return percentEncode(segment, ":@"); }

std::string percentEncodeQueryValue(std::string_view value) { return percentEncode(value, ""); }

std::string joinURL(std::string_view base, std::string_view relativePath) {
    if (base.empty() || base.back() != '/') {
        throw TransportError(TransportError::Kind::badURL, "base URL does not end in /");
    }
    if (relativePath.find_first_of("?#") != std::string_view::npos) {
        throw TransportError(TransportError::Kind::badURL, "relative path holds a query or fragment");
    }
    // Every segment must name something below the base: no climbing out with dot segments (also
    // percent-encoded ones), no absolute path, no empty segment but a final one ("folder/").
    std::vector<std::string> segments{""};
    for (char c : relativePath) {
        if (c == '/') segments.emplace_back();
        else segments.back().push_back(c);
    }
    for (std::size_t i = 0; i < segments.size(); ++i) {
        std::string dots = segments[i];
        // Only this copy is decoded, for the comparison below: "%2E." becomes "..". The loop may
        // stop at another escape such as %20, because a segment holding one cannot be a dot
        // segment.
        for (std::size_t at; (at = dots.find("%2")) != std::string::npos && at + 2 < dots.size() &&
                             (dots[at + 2] == 'e' || dots[at + 2] == 'E');) {
            dots.replace(at, 3, ".");
        }
        // "folder/" splits into "folder" and an allowed empty end, while "/a" and "a//b" have an
        // empty segment earlier and are refused. An empty relative path passes and gives the base
        // itself.
        bool allowedEmpty = i + 1 == segments.size() && i > 0;
        if ((dots.empty() && !allowedEmpty && !relativePath.empty()) || dots == "." || dots == "..") {
            throw TransportError(TransportError::Kind::badURL, "relative path with an empty or dot segment");
        }
    }
    return std::string(base) + std::string(relativePath);
}

std::string withQuery(std::string url, const std::vector<std::pair<std::string, std::string>>& items) {
    if (items.empty()) return url;
    // A URL that already has a query is extended with '&'; otherwise the first item gets '?' and
    // the later ones '&'.
    char separator = url.find('?') == std::string::npos ? '?' : '&';
    for (const auto& [name, value] : items) {
        url.push_back(separator);
        url += percentEncodeQueryValue(name);
        url.push_back('=');
        url += percentEncodeQueryValue(value);
        separator = '&';
    }
    return url;
}

bool isAbsoluteURL(const std::string& text) {
    Curl::ensureGlobalInit();
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
    // Unlike ParsedURL::parse, this also accepts schemes libcurl cannot transfer and asks for no
    // host, so true does not mean that checkURL will pass.
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
    char* scheme = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) return false;
    curl_free(scheme);
    return true;
}

void checkURL(const std::string& url) {
    auto parsed = Curl::ParsedURL::parse(url);
    if (!parsed) throw TransportError(TransportError::Kind::badURL, "not an absolute URL");
    std::string scheme = parsed->scheme();
    if (scheme == "https") return;
    if (scheme == "http" && isLoopbackHost(parsed->host())) return;
    throw TransportError(TransportError::Kind::badURL,
                         scheme == "http" ? "http is allowed only on loopback hosts" : "scheme is not https");
}

bool sameOrigin(const std::string& a, const std::string& b) {
    auto first = Curl::ParsedURL::parse(a);
    auto second = Curl::ParsedURL::parse(b);
    // A text that does not parse has no origin, so even two equal ones answer false.
    if (!first || !second) return false;
    return first->scheme() == second->scheme() && first->host() == second->host() && first->port() == second->port();
}

std::optional<std::string> resolveRedirect(const std::string& base, const std::string& location) {
    auto parsed = Curl::ParsedURL::parse(base);
    if (!parsed) return std::nullopt;
    // Setting a URL on a handle that already holds one resolves a relative location against it.
    // The result may have another scheme or host; checkURL is not applied here.
    if (curl_url_set(parsed->handle(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
    std::string resolved = parsed->full();
    if (resolved.empty()) return std::nullopt;
    return resolved;
}

}  // namespace Platform::Http
