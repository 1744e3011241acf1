/*
 * Parses, decodes and resolves URLs through curl's URL API, answering none when a step fails.
 */
#include "VelmoraDrive/Update/UpdateAddress.h"

#include <curl/curl.h>

#include <memory>

namespace UpdateAddress {
namespace {

struct FreeURL {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using Handle = std::unique_ptr<CURLU, FreeURL>;

// Flags 0 leave out curl's scheme defaulting and guessing, so text without a scheme gives a null
// handle.
Handle parse(const std::string& url) {
    Handle handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return nullptr;
    return handle;
}

std::optional<std::string> part(CURLU* handle, CURLUPart which, unsigned flags) {
    char* value = nullptr;
    if (curl_url_get(handle, which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string text(value);
    // curl allocated the value, so curl frees it after the copy.
    curl_free(value);
    return text;
}

}  // namespace

std::optional<std::string> decodedPath(const std::string& url) {
    auto handle = parse(url);
    if (!handle || !part(handle.get(), CURLUPART_HOST, 0)) return std::nullopt;
    return part(handle.get(), CURLUPART_PATH, CURLU_URLDECODE);
}

std::optional<std::string> resolve(const std::string& base, const std::string& location) {
    auto handle = parse(base);
    // Setting a URL on a handle that already holds one resolves it: base path /v1/a.tar.gz and
    // location b.tar.gz give /v1/b.tar.gz.
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
    return part(handle.get(), CURLUPART_URL, 0);
}

}  // namespace UpdateAddress
