#pragma once
// Internal to the HTTP layer: libcurl's one-time set-up and a parsed URL.
#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

namespace Platform::Http::Curl {

// curl_global_init, once per process, from whichever thread comes first.
void ensureGlobalInit();

// A URL parsed by curl itself, so what we check is exactly what curl will connect to.
class ParsedURL {
public:
    // Nothing when curl cannot parse it as an absolute URL.
    static std::optional<ParsedURL> parse(const std::string& url);

    std::string scheme() const;  // lower case
    std::string host() const;    // lower case; an IPv6 address keeps its brackets
    std::string port() const;    // the scheme's default port when none is given
    std::string full() const;
    CURLU* handle() const { return handle_.get(); }

private:
    struct Free {
        void operator()(CURLU* u) const { curl_url_cleanup(u); }
    };
    std::string part(CURLUPart which, unsigned flags = 0) const;
    std::unique_ptr<CURLU, Free> handle_;
};

}  // namespace Platform::Http::Curl
