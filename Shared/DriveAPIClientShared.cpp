// The values and requests that need no signed-in client: versions, base URL, sessions, health
// check, the refresh request and the drive id.
#include "Shared/DriveAPIClient.h"

#include "Platform/Bundle.h"
#include "Platform/Defaults.h"
#include "Shared/DriveDeviceStatus.h"
#include "Shared/DriveServiceConfiguration.h"
#include "Shared/ServerErrorBody.h"
#include "Shared/UUIDv7.h"

#include <chrono>
#include <map>
#include <mutex>

using Platform::Http::Request;
using Platform::Http::Response;

namespace {

constexpr std::chrono::seconds requestTimeout{60};
const char* const driveIdKey = "VelmoraDrive.driveId";

DriveServiceConfiguration configuration() {
    if (auto shared = DriveServiceConfiguration::shared()) return *shared;
    return DriveServiceConfiguration::load();  // throws the reason it cannot be read
}

}  // namespace

// ---- Versions ----

namespace AppVersion {

std::string shortVersion() {
    // The shared code is linked into each executable, so its bundle is the executable's own.
    static const std::string value = [] {
        auto text = Platform::Bundle::main().string("CFBundleShortVersionString");
        return text && !text->empty() ? *text : std::string("0.0.0");
    }();
    return value;
}

std::string build() {
    static const std::string value = [] {
        auto text = Platform::Bundle::main().string("CFBundleVersion");
        return text ? *text : std::string("0");
    }();
    return value;
}

}  // namespace AppVersion

// ---- Shared values ----

std::string DriveAPIClient::baseURL() { return configuration().apiBaseURL; }

std::string DriveAPIClient::configuredAPIKey() { return configuration().apiKey; }

const std::string& DriveAPIClient::userAgent() {
    static const std::string value = "Quorbel/" + AppVersion::shortVersion();
    return value;
}

Platform::Http::SessionConfiguration DriveAPIClient::makeSessionConfiguration() {
    Platform::Http::SessionConfiguration config;
    config.userAgent = userAgent();
    if (auto shared = DriveServiceConfiguration::shared(); shared && shared->caFile) config.caFile = *shared->caFile;
    return config;
}

std::shared_ptr<Platform::Http::Session> DriveAPIClient::sharedSession() {
    static const std::shared_ptr<Platform::Http::Session> session =
        std::make_shared<Platform::Http::Session>(makeSessionConfiguration());
    return session;
}

// ---- Health check ----

bool DriveAPIClient::healthCheck(const std::string& apiToken, std::stop_token stop) {
    Request request;
    request.method = "GET";
    request.url = Platform::Http::joinURL(baseURL(), "healthcheck");
    request.timeout = requestTimeout;
    request.addHeader("X-V4-Api-Token", apiToken);
    Response response = sharedSession()->perform(request, stop);
    return response.status >= 200 && response.status <= 299;
}

// ---- The refresh request ----

namespace {

// A refresh answer that says the service could not serve the request now, not that it refused the
// token: the session must survive a proxy's 502 or a maintenance 503.
bool isPassingRefusal(long status) { return status >= 500 || status == 408 || status == 429; }

}  // namespace

TokenPair DriveAPIClient::performRefresh(const std::string& refreshToken, const std::string& apiToken,
                                         const std::optional<std::string>& deviceToken,
                                         Platform::Http::Session& session, std::stop_token stop) {
    Request request;
    request.method = "POST";
    request.url = Platform::Http::joinURL(baseURL(), "drive/auth/refresh");
    request.timeout = requestTimeout;
    request.addHeader("Content-Type", "application/json");
    request.addHeader("Accept", "application/json");
    request.addHeader("X-V4-Api-Token", apiToken);
    addDeviceToken(request, deviceToken);
    request.setBody(DriveRefreshRequest{refreshToken}.encode());

    Response response = session.perform(request, stop);
    if (response.status == 200) {
        auto answer = DriveLoginResponse::decode(response.body);
        if (!answer.userAccessToken || !answer.refreshToken) throw DriveAPIError::notLoggedIn();
        return TokenPair{*answer.userAccessToken, *answer.refreshToken};
    }
    if (response.status == 403) {
        if (auto device = deviceStatusFromServerErrorCode(ServerErrorBody::parse(response.body).code))
            throw DriveAPIError::deviceRestricted(*device);
    }
    if (isPassingRefusal(response.status)) throw DriveAPIError::http(static_cast<int>(response.status), response.body);
    throw DriveAPIError::notLoggedIn();
}

DriveLoginResponse DriveAPIClient::refresh(const std::string& refreshToken, const std::optional<std::string>& deviceToken,
                                           std::stop_token stop) {
    Response response =
        sendAuthRequest(makeAuthRequest("drive/auth/refresh", DriveRefreshRequest{refreshToken}.encode(), deviceToken), stop);
    if (response.status == 200) {
        auto answer = DriveLoginResponse::decode(response.body);
        if (!answer.userAccessToken || !answer.refreshToken) throw DriveAPIError::notLoggedIn();
        return answer;
    }
    if (response.status == 403) {
        if (auto device = deviceStatusFromServerErrorCode(ServerErrorBody::parse(response.body).code))
            throw DriveAPIError::deviceRestricted(*device);
    }
    if (isPassingRefusal(response.status)) throw DriveAPIError::http(static_cast<int>(response.status), response.body);
    throw DriveAPIError::notLoggedIn();
}

// ---- Drive id ----

std::string DriveAPIClient::driveId() {
    auto defaults = Platform::Defaults::standard();
    if (defaults) {
        if (auto object = defaults->object(driveIdKey); object && object->is_string()) return object->get<std::string>();
    }
    // The id made here is also remembered for the process, per suite, so that it stays the same
    // where the defaults cannot keep it (no suite at all, or one whose file cannot be written).
    static std::mutex mutex;
    static std::map<std::filesystem::path, std::string> madeHere;
    std::lock_guard lock(mutex);
    std::string& id = madeHere[defaults ? defaults->fileURL() : std::filesystem::path()];
    if (id.empty()) id = makeUUIDv7String();
    if (defaults) defaults->set(driveIdKey, id);
    return id;
}
