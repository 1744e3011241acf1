// Small authenticated JSON requests per second: through DriveAPIClient (framing, send rule,
// validation, decoding) and, side by side, through a bare kept-alive libcurl handle sending the
// same request. Both talk to the service emulator over loopback.
#include "bench/EmulatorWorld.h"
#include "Platform/Bundle.h"
#include "Platform/Files.h"
#include "Shared/DriveAPIClient.h"
#include "Shared/DriveServiceConfiguration.h"
#include "Shared/NodeListingResponses.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

const std::string& apiKey = EmulatorWorld::apiKey;

// Seeds one base holding two tiny files, so a listing of depth 1 stays small and the time goes to
// the request path instead of the payload.
struct World : EmulatorWorld {
    World()
        : EmulatorWorld(options(), [](Emulator::Service& service) {
              service.seed({{"drive",
                             {{{"type", "base"},
                               {"name", "共有フォルダ"},
                               {"children", {{{"type", "file"}, {"name", "a.txt"}, {"content", "a"}},
                                             {{"type", "file"}, {"name", "b.txt"}, {"content", "b"}}}}}}}});
          }) {}

    static Emulator::ServiceOptions options() {
        Emulator::ServiceOptions o;
        o.retention.maxRecords = 1000;
        return o;
    }
};

World& world() {
    // Built on the first call, which each benchmark makes before its timed loop, then shared by
    // all three. They therefore use the same service and the same access token.
    static World w;
    return w;
}

void BM_DriveAPIClient(benchmark::State& state) {
    auto& w = world();
    auto config = DriveAPIClient::makeSessionConfiguration();
    // The same limit is set in the bare session benchmark, so those two differ by the client's
    // work and not by their configuration. The loop sends one request at a time, well below the
    // limit.
    config.maxConnectionsPerHost = 10;
    DriveAPIClient client(apiKey, w.tokens.accessToken, w.tokens.refreshToken, std::string("device-token"), nullptr,
                          std::nullopt, std::make_shared<Platform::Http::Session>(config), std::nullopt);
    for (auto _ : state) {
        // The lambda builds the request inside the timed loop, so its cost counts here along with
        // decoding into NodesResponse. The other two benchmarks prepare their request once, before
        // timing.
        auto reply = client.send<NodesResponse>([&] { return client.makeIndexRequest({{"depth", "1"}}); });
        benchmark::DoNotOptimize(reply);
    }
    state.SetItemsProcessed(state.iterations());
}

// The HTTP layer alone, with the client's headers: separates the session's cost from the client's.
void BM_HttpSession(benchmark::State& state) {
    auto& w = world();
    auto config = DriveAPIClient::makeSessionConfiguration();
    config.maxConnectionsPerHost = 10;
    Platform::Http::Session session(config);
    Platform::Http::Request request;
    request.method = "GET";
    // The path is appended without a separator, so the base URL has to end with a slash.
    request.url = w.service->baseURL() + "nodes/index-with-limit?depth=1";
    request.headers = {{"Accept", "application/json"},
                       {"Authorization", "Bearer " + w.tokens.accessToken},
                       {"X-V4-Api-Token", apiKey},
                       {"X-Device-Token", "device-token"}};
    for (auto _ : state) {
        auto response = session.perform(request);
        if (response.status != 200) state.SkipWithError("unexpected status");
        benchmark::DoNotOptimize(response);
    }
    state.SetItemsProcessed(state.iterations());
}

// libcurl treats a return value other than the number of bytes it handed over as a write error and
// aborts the transfer. The body may arrive in several pieces, hence the append.
size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

void BM_RawLibcurl(benchmark::State& state) {
    auto& w = world();
    // One handle serves every iteration, and libcurl keeps its connection open between transfers,
    // so connecting is normally paid for only once.
    CURL* easy = curl_easy_init();
    const std::string url = w.service->baseURL() + "nodes/index-with-limit?depth=1";
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Accept: application/json");
    // curl_slist_append copies the text, so the temporary string may die at the end of the
    // statement. The handle only refers to the list, which is why it is freed after the last
    // transfer.
    headers = curl_slist_append(headers, ("Authorization: Bearer " + w.tokens.accessToken).c_str());
    headers = curl_slist_append(headers, ("X-V4-Api-Token: " + apiKey).c_str());
    headers = curl_slist_append(headers, "X-Device-Token: device-token");
    std::string body;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "Quorbel/1.0.0");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    for (auto _ : state) {
        // The callback only appends, so without clearing, each reply would pile up behind the
        // earlier ones.
        body.clear();
        if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("curl failed");
        // curl_easy_perform also returns CURLE_OK for an HTTP error reply here, so the status is
        // checked separately. The variable must be a long, as libcurl writes one through the
        // pointer.
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (status != 200) state.SkipWithError("unexpected status");
        benchmark::DoNotOptimize(body);
    }
    state.SetItemsProcessed(state.iterations());
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
}

}  // namespace

// Wall time is the measure because each request spends part of its time waiting on the socket,
// which the CPU time of the benchmark's thread would leave out.
BENCHMARK(BM_RawLibcurl)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_HttpSession)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DriveAPIClient)->UseRealTime()->MinTime(2.0);

BENCHMARK_MAIN();
