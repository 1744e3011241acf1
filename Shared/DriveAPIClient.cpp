/*
 * Builds authenticated requests to the drive service, sends them, and renews the token pair when a
 * reply has status 401. Control runs from send through perform to validate; perform takes a
 * builder instead of a finished request, so that the resend carries the new token. The tokens and
 * the running refresh live in a shared state block under its mutex: the first caller to need a
 * renewal starts a job on a thread, and later ones wait for that same job. Nodes from replies can
 * be run through an optional placement hook.
 */
#include "Shared/DriveAPIClient.h"

#include "Shared/DriveDeviceStatus.h"
#include "Shared/ServerErrorBody.h"

#include <chrono>
#include <mutex>

using Platform::Http::Request;
using Platform::Http::Response;

namespace {
constexpr std::chrono::seconds requestTimeout{60};

// Guards the pointer below, which is shared by the clients of the whole process. makeRequest reads
// it while building, so a new clock affects requests built afterwards.
std::mutex requestIdleClockMutex;
std::shared_ptr<Platform::Clock> requestIdleClock;
}  // namespace

void DriveAPIClient::setRequestIdleClock(std::shared_ptr<Platform::Clock> clock) {
    std::lock_guard lock(requestIdleClockMutex);
    requestIdleClock = std::move(clock);
}

// Without a session the client makes its own. The tokens and the observer go into the state block,
// which a refresh job holds as well; no lock is needed yet, since no other thread can know the
// object.
DriveAPIClient::DriveAPIClient(std::string apiToken, std::string accessToken, std::string refreshToken,
                               std::optional<std::string> deviceToken, TokensUpdated onTokensUpdated,
                               std::optional<RotationCoordinator> rotationCoordinator,
                               std::shared_ptr<Platform::Http::Session> session,
                               std::optional<NodePlacement> nodePlacement)
    : apiToken_(std::move(apiToken)),
      deviceToken_(std::move(deviceToken)),
      rotationCoordinator_(std::move(rotationCoordinator)),
      session_(session ? std::move(session) : std::make_shared<Platform::Http::Session>(makeSessionConfiguration())),
      nodePlacement_(std::move(nodePlacement)),
      state_(std::make_shared<State>()) {
    state_->accessToken = std::move(accessToken);
    state_->refreshToken = std::move(refreshToken);
    state_->onTokensUpdated = std::move(onTokensUpdated);
}

// Waits for a running refresh to end, because destroying a joinable std::thread terminates the
// program. The token observer runs on that thread, so it must not destroy the client.
DriveAPIClient::~DriveAPIClient() {
    std::lock_guard lock(jobThreadMutex_);
    if (jobThread_.joinable()) jobThread_.join();
}

// Returns a copy, since a refresh may replace the stored token as soon as the lock is released.
std::string DriveAPIClient::accessToken() const {
    std::lock_guard lock(state_->mutex);
    return state_->accessToken;
}

std::string DriveAPIClient::refreshToken() const {
    std::lock_guard lock(state_->mutex);
    return state_->refreshToken;
}

bool DriveAPIClient::hasInflightRefresh() const {
    std::lock_guard lock(state_->mutex);
    return state_->inflightRefresh != nullptr;
}

// Counts the caller that started the refresh as well as those that joined it.
std::size_t DriveAPIClient::refreshWaiterCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters;
}

// ---- Request framing ----

std::string DriveAPIClient::path(std::string_view fixed, std::initializer_list<std::string_view> values) {
    std::string out(fixed);
    for (auto value : values) {
        // Encoding keeps "." and "..", and an empty value would merge with its neighbours.
        if (value.empty() || value == "." || value == "..")
            throw Platform::TransportError(Platform::TransportError::Kind::badURL, "an id may not be empty, \".\" or \"..\"");
        // The slash is added where it is missing, so "nodes/file" and "nodes/file/" both give
        // "nodes/file/42" for the id 42.
        if (!out.empty() && out.back() != '/') out += '/';
        out += Platform::Http::percentEncodePathSegment(value);
    }
    return out;
}

void DriveAPIClient::addDeviceToken(Request& request, const std::optional<std::string>& deviceToken) {
    // An empty token counts as none, which avoids sending a header without a value.
    if (deviceToken && !deviceToken->empty()) request.addHeader("X-Device-Token", *deviceToken);
}

Request DriveAPIClient::makeRequest(std::string method, std::string_view path, const QueryItems& queryItems) const {
    Request request;
    request.method = std::move(method);
    request.url = Platform::Http::withQuery(Platform::Http::joinURL(baseURL(), path), queryItems);
    request.timeout = requestTimeout;
    {
        // The lock ends with this block, so it is not held when accessToken takes the state mutex
        // below.
        std::lock_guard lock(requestIdleClockMutex);
        request.idleClock = requestIdleClock;
    }
    request.addHeader("Accept", "application/json");
    // The token is read at the moment of building. A request built before a renewal keeps the old
    // one.
    request.addHeader("Authorization", "Bearer " + accessToken());
    request.addHeader("X-V4-Api-Token", apiToken_);
    addDeviceToken(request, deviceToken_);
    return request;
}

Request DriveAPIClient::makeGetRequest(std::string_view path, const QueryItems& queryItems) const {
    return makeRequest("GET", path, queryItems);
}

Request DriveAPIClient::makeIndexRequest(const QueryItems& queryItems) const {
    return makeRequest("GET", "nodes/index-with-limit", queryItems);
}

Request DriveAPIClient::makeSyncChangesRequest(const QueryItems& queryItems) const {
    return makeRequest("GET", "nodes/sync-changes", queryItems);
}

Request DriveAPIClient::makeJSONPostRequest(std::string_view path, std::string jsonBody) const {
    Request request = makeRequest("POST", path, {});
    request.addHeader("Content-Type", "application/json");
    request.setBody(std::move(jsonBody));
    return request;
}

Request DriveAPIClient::makePostRequest(std::string_view path) const { return makeRequest("POST", path, {}); }

// The id goes through path, so an empty or dotted one throws here, before anything is sent. The
// overload above takes its path as given.
Request DriveAPIClient::makePostRequest(std::string_view prefix, std::string_view id) const {
    return makeRequest("POST", path(prefix, {id}), {});
}

// The body is left to the caller, who must frame it with this same boundary.
Request DriveAPIClient::makeChunkUploadRequest(std::string_view uploadId, const std::string& boundary) const {
    Request request = makeRequest("POST", path("nodes/file", {uploadId}), {});
    request.addHeader("Content-Type", "multipart/form-data; boundary=" + boundary);
    return request;
}

// ---- The send rule ----

Response DriveAPIClient::perform(const RequestBuilder& build, std::stop_token stop) {
    Response response = session_->perform(build(), stop);
    // Statuses other than 401 go back untouched, errors included; judging them is left to
    // validate.
    if (response.status != 401) return response;
    // One renewal, then one resend with the new token; a second 401 is the caller's failure.
    refreshTokens(stop);
    // The builder runs a second time here, so it must be repeatable and not give away its content
    // on the first call. When the renewal throws, this line is not reached and nothing is resent.
    return session_->perform(build(), stop);
}

Response DriveAPIClient::send(const RequestBuilder& build, std::stop_token stop) {
    Response response = perform(build, std::move(stop));
    validate(response);
    return response;
}

void DriveAPIClient::validate(const Response& response) {
    if (response.status >= 200 && response.status <= 299) return;
    if (response.status == 403) {
        // A 403 whose code names no device status falls through to the plain HTTP error, which
        // carries the body along.
        if (auto device = deviceStatusFromServerErrorCode(ServerErrorBody::parse(response.body).code))
            throw DriveAPIError::deviceRestricted(*device);
    }
    throw DriveAPIError::http(static_cast<int>(response.status), response.body);
}

std::vector<DriveNode> DriveAPIClient::placedNodes(std::vector<DriveNode> nodes) const {
    // The hook may be absent or present but empty; either way the nodes pass through unchanged.
    if (!nodePlacement_ || !*nodePlacement_) return nodes;
    // Replies of concurrent calls (the sub-listings of a full listing) are placed one at a time,
    // so a hook never sees two of this client's replies at once.
    std::lock_guard lock(placementMutex_);
    return (*nodePlacement_)(std::move(nodes));
}

std::optional<DriveNode> DriveAPIClient::placed(std::optional<DriveNode> node) const {
    if (!node) return std::nullopt;
    std::vector<DriveNode> one;
    one.push_back(std::move(*node));
    // Passes a copy on purpose: the original must still be in the vector for the fallback that
    // follows.
    auto result = placedNodes(one);
    // A hook that answers nothing for the node must not lose it.
    if (result.empty()) return std::move(one.front());
    return std::move(result.front());
}

NodeModifyResponse DriveAPIClient::placedResponse(NodeModifyResponse response) const {
    response.targetNode = placed(std::move(response.targetNode));
    response.conflictNode = placed(std::move(response.conflictNode));
    return response;
}

// ---- Token refresh ----

void DriveAPIClient::refreshTokens(std::stop_token stop) {
    std::shared_ptr<RefreshJob> job;
    // Set for the one caller that recorded the job. It starts the thread after the state mutex is
    // released, then waits like the others.
    bool starter = false;
    TokenPair held;
    {
        // Testing for a running job and recording a new one is one step, so two callers can never
        // start two refreshes.
        std::lock_guard lock(state_->mutex);
        job = state_->inflightRefresh;
        if (!job) {
            job = std::make_shared<RefreshJob>();
            state_->inflightRefresh = job;
            starter = true;
            // Both tokens are copied under one lock, so they belong to the same pair.
            held = TokenPair{state_->accessToken, state_->refreshToken};
        }
        ++state_->waiters;
    }
    if (starter) {
        try {
            startRefreshJob(job, std::move(held));
        } catch (...) {
            // If the thread could not be started, nobody else would finish the job. This does so
            // in its place: it records the failure, frees the slot and wakes callers that joined
            // meanwhile, who would otherwise wait for ever.
            std::lock_guard lock(state_->mutex);
            --state_->waiters;
            job->failure = std::current_exception();
            job->done = true;
            state_->inflightRefresh.reset();
            state_->changed.notify_all();
            throw;
        }
    }

    std::unique_lock lock(state_->mutex);
    // Waits on the job held here, not on the shared slot, which may by then be empty or belong to
    // a later refresh. A stop request ends the wait too.
    state_->changed.wait(lock, stop, [&] { return job->done; });
    --state_->waiters;
    // A stop ends this caller's wait alone; the job runs on for the others. If the job finished at
    // the same moment, its result counts and no cancellation is reported.
    if (!job->done) throw Platform::TransportError(Platform::TransportError::Kind::cancelled, "cancelled");
    // Callers that waited on the same job receive the same failure.
    if (job->failure) std::rethrow_exception(job->failure);
}

void DriveAPIClient::startRefreshJob(const std::shared_ptr<RefreshJob>& job, TokenPair held) {
    // The job holds copies of what it needs, so it runs to its end whatever its callers do; it is
    // not handed their stop tokens, since a refresh cut off after the service spent the refresh
    // token would lose the new pair.
    auto work = [state = state_, job, held = std::move(held), apiToken = apiToken_, deviceToken = deviceToken_,
                 session = session_, coordinator = rotationCoordinator_] {
        std::optional<TokenPair> pair;
        std::exception_ptr failure;
        try {
            if (coordinator && *coordinator) {
                // The coordinator gets this function to call with a refresh token of its choosing.
                // It refers to the job's locals, so it is valid during that call and must not be
                // kept.
                RefreshOperation refresh = [&](const std::string& refreshToken) {
                    return performRefresh(refreshToken, apiToken, deviceToken, *session);
                };
                pair = (*coordinator)(held.accessToken, refresh);
            } else {
                pair = performRefresh(held.refreshToken, apiToken, deviceToken, *session);
            }
        } catch (...) {
            failure = std::current_exception();
        }

        // The new tokens, the job's result and the emptied slot change under one lock, so a caller
        // finds either a running job or a finished one with its tokens in place. The lock is still
        // held during the observer's call, so an observer has to use its arguments: accessToken
        // and refreshToken take the same mutex.
        std::lock_guard lock(state->mutex);
        if (pair) {
            state->accessToken = pair->accessToken;
            state->refreshToken = pair->refreshToken;
            if (state->onTokensUpdated) {
                try {
                    state->onTokensUpdated(state->accessToken, state->refreshToken);
                } catch (...) {
                    // The pair is stored; a failing observer must not fail the callers.
                }
            }
            job->pair = std::move(pair);
        } else {
            job->failure = failure;
        }
        job->done = true;
        // Frees the slot, so the next 401 starts a new refresh.
        state->inflightRefresh.reset();
        state->changed.notify_all();
    };

    // Successive starters and the destructor share the thread object, hence a mutex of its own.
    // Assigning over a thread that is still joinable would terminate the program, so the old one
    // is joined first.
    std::lock_guard lock(jobThreadMutex_);
    // The previous job has already cleared itself (or no new one could start); only its thread's
    // end is left to wait for.
    if (jobThread_.joinable()) jobThread_.join();
    jobThread_ = std::thread(std::move(work));
}

// ---- Logout ----

void DriveAPIClient::logout(std::stop_token stop) {
    try {
        // Goes straight to the session, bypassing perform and validate: a 401 here causes no
        // renewal, and an error status is ignored. A cancellation is swallowed as well, and the
        // tokens held in the state stay as they are.
        session_->perform(makePostRequest("drive/auth/logout"), stop);
    } catch (...) {
        // The session ends locally whatever the service says or whether it is reachable.
    }
}
