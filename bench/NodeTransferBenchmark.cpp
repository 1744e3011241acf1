// Two side-by-side measurements against the service emulator over loopback:
// - a 256 MiB upload through DriveAPIClient::upload (announcement, 26 chunks written to private
//   temporary files and streamed from there, commit) against bare libcurl sending the same
//   announcement, the same multipart chunks streamed straight from the file, and the commit;
// - for reference, the same chunks sent through the client's send rule straight from the source file
//   (no body file), which shows what the copy into the body files costs;
// - fetchFullTree of a 100,000-node drive against bare libcurl fetching the same two listings and
//   parsing them with nlohmann::json alone.
// Compare the items' bytes_per_second (upload) and real time (listing) of each pair.
#include "bench/EmulatorWorld.h"
#include "Platform/Bundle.h"
#include "Platform/Files.h"
#include "Shared/DriveAPIClient.h"
#include "Shared/DriveLogUploader.h"
#include "Shared/DriveServiceConfiguration.h"
#include "Shared/UUIDv7.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

const std::string& apiKey = EmulatorWorld::apiKey;
// Chunks 1 to 25 carry 250 MiB, so chunk 26 carries the remaining 6 MiB. uploadSize is also the
// size the checks expect and the bytes counted for each iteration.
constexpr std::int64_t uploadSize = 256ll * 1024 * 1024;
constexpr std::int64_t chunkSize = 10ll * 1024 * 1024;

// The upload benchmarks only read the source, so one file serves them all, and they put their
// nodes under the folder parentId names.
struct World : EmulatorWorld {
    fs::path source;
    std::string bulkId;
    std::string parentId;

    World()
        : EmulatorWorld(options(), [](Emulator::Service& service) {
              // The listing benchmarks treat fewer than 100,000 nodes as a failed run, so this
              // number and their checks must change together.
              service.seedBulk(100000);
              service.seed({{"drive", {{{"type", "base"}, {"name", "Uploads"}}}}});
          }) {
        // Both lookups dereference their result, so they rely on the seeding above having created
        // the two folders.
        bulkId = *service->idForPath("/Bulk");
        parentId = *service->idForPath("/Uploads");

        // Random contents, so nothing on the way can shortcut zeros.
        source = root / "source.bin";
        FILE* out = std::fopen(source.c_str(), "wb");
        if (!out) throw std::runtime_error("cannot write the source file");
        // One random block of 1 MiB is written 256 times. uploadSize is a multiple of the block,
        // so the loop ends exactly there; another size would be rounded up to the next whole
        // block.
        std::string block = Platform::Files::randomBytes(1 << 20);
        for (std::int64_t written = 0; written < uploadSize; written += block.size())
            std::fwrite(block.data(), 1, block.size(), out);
        // fsync sees only what the kernel already holds, so stdio's buffer has to be flushed
        // first, while the file is still open.
        std::fflush(out);
        ::fsync(fileno(out));  // no write-back of the fresh file may run into the first measurement
        std::fclose(out);
    }

    // Static because it is called for the base class argument, before this object's own members
    // exist.
    static Emulator::ServiceOptions options() {
        Emulator::ServiceOptions o;
        o.retention.maxRecords = 1000;
        o.retainFileContents = false;  // sizes and CRC-32s only: 256 MiB per upload would add up
        return o;
    }
};

// Declared ahead because the warm-up inside world() already calls both.
std::unique_ptr<DriveAPIClient> makeClient(World& w);
DriveNode uploadParent(World& w);

World& world() {
    // Built on first use, so a run that filters out the benchmarks never starts it. The warm-up
    // below uses w directly and passes it on: calling world() from there would re-enter the
    // initialisation of warmed while it is still running.
    static World w;
    // A few untimed uploads first: the emulator's first large bodies cost page faults that later ones
    // do not, and would otherwise burden whichever benchmark happens to run first.
    static const bool warmed = [] {
        for (int i = 0; i < 4; ++i) {
            fs::path file = w.root / ("warm-up-" + std::to_string(i) + ".bin");
            // A hard link gives each upload a path of its own without copying 256 MiB. Source and
            // link both lie under root, hence on one file system, and removing the link leaves the
            // source in place.
            fs::create_hard_link(w.source, file);
            makeClient(w)->upload(file, uploadParent(w), std::nullopt);
            fs::remove(file);
        }
        return true;
    }();
    (void)warmed;
    return w;
}

// Each call makes a client with a session of its own, while the tokens are those of the shared
// world. The world is a parameter, not fetched through world(), because the warm-up runs before
// world() can return.
std::unique_ptr<DriveAPIClient> makeClient(World& w) {
    auto config = DriveAPIClient::makeSessionConfiguration();
    config.maxConnectionsPerHost = 10;
    return std::make_unique<DriveAPIClient>(apiKey, w.tokens.accessToken, w.tokens.refreshToken, std::nullopt, nullptr,
                                            std::nullopt, std::make_shared<Platform::Http::Session>(config), std::nullopt);
}

DriveNode uploadParent(World& w) {
    // Read from the service at each call, so the node reflects the folder's state at that moment.
    // The folder must still exist, as the result is dereferenced.
    return DriveNode::fromJSON(*w.service->node(w.parentId));
}

// ---- bare libcurl ----

size_t collect(char* data, size_t size, size_t count, void* out) {
    // libcurl may deliver one response in many pieces, so they are appended. Returning anything
    // other than the number of bytes received would make it abort the transfer.
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// One multipart body seen as three spans in a row: head, length bytes of the file from offset,
// tail. position counts across all three, from 0 to total(). The descriptor is borrowed and must
// stay open until the request has ended.
struct ChunkSource {
    std::string head, tail;
    int fd = -1;
    std::int64_t offset = 0, length = 0, position = 0;
    std::int64_t total() const { return std::int64_t(head.size()) + length + std::int64_t(tail.size()); }
};

// Fills as much of libcurl's buffer as it can, crossing from one span to the next within a call,
// and resumes at position on the next call. With a head of 200 bytes and a buffer of 65,536, the
// first call copies the head and asks for 65,336 bytes of the file.
size_t readChunk(char* buffer, size_t size, size_t count, void* user) {
    auto* s = static_cast<ChunkSource*>(user);
    size_t capacity = size * count, filled = 0;
    auto headSize = std::int64_t(s->head.size());
    while (filled < capacity && s->position < s->total()) {
        if (s->position < headSize) {
            size_t n = std::min<size_t>(capacity - filled, size_t(headSize - s->position));
            std::memcpy(buffer + filled, s->head.data() + s->position, n);
            filled += n;
            s->position += std::int64_t(n);
        } else if (s->position < headSize + s->length) {
            std::int64_t within = s->position - headSize;
            size_t n = std::min<size_t>(capacity - filled, size_t(s->length - within));
            // pread takes an explicit offset, so the chunks can share one descriptor without
            // seeking. A short read just makes the loop come round again; an error or an early end
            // of file aborts, since the announced length could no longer be met.
            ssize_t got = ::pread(s->fd, buffer + filled, n, s->offset + within);
            if (got <= 0) return CURL_READFUNC_ABORT;
            filled += size_t(got);
            s->position += got;
        } else {
            std::int64_t within = s->position - headSize - s->length;
            size_t n = std::min<size_t>(capacity - filled, s->tail.size() - size_t(within));
            std::memcpy(buffer + filled, s->tail.data() + within, n);
            filled += n;
            s->position += std::int64_t(n);
        }
    }
    // Once position has reached total() this is 0, which tells libcurl that the body is complete.
    return filled;
}

// One easy handle serves all requests of an instance, so libcurl can keep its connection open
// between them. The handle holds the address of body_, so the object must stay where it was built.
class RawCurl {
public:
    explicit RawCurl(const World& w) : easy_(curl_easy_init()) {
        headers_ = curl_slist_append(headers_, "Accept: application/json");
        headers_ = curl_slist_append(headers_, ("Authorization: Bearer " + w.tokens.accessToken).c_str());
        headers_ = curl_slist_append(headers_, ("X-V4-Api-Token: " + apiKey).c_str());
        // A header name without a value removes the header libcurl would add itself. Otherwise a
        // large POST could first wait for a 100 Continue answer, which would distort the baseline.
        headers_ = curl_slist_append(headers_, "Expect:");
        curl_easy_setopt(easy_, CURLOPT_USERAGENT, "Quorbel/1.0.0");
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &body_);
    }
    ~RawCurl() {
        curl_slist_free_all(headers_);
        curl_easy_cleanup(easy_);
    }

    // The reference returned here and by the two POST methods points at body_ and holds its
    // contents only until the next request, so callers parse it at once.
    const std::string& get(const std::string& url) {
        reset(url, headers_);
        curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
        return perform();
    }
    const std::string& postJSON(const std::string& url, const std::string& json) {
        // The content type goes into a copy of the list, so it does not leak into later requests.
        curl_slist* headers = curl_slist_append(copy(), "Content-Type: application/json");
        reset(url, headers);
        // Setting the fields also turns the request into a POST. libcurl keeps only the pointer,
        // so json must live until perform() returns. The explicit size lets the commit send an
        // empty body.
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, json.c_str());
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(json.size()));
        const auto& out = perform();
        // libcurl refers to the list without copying it, so it can be freed only after the
        // transfer. The handle keeps the stale pointer until reset() replaces it, which happens
        // before each further transfer.
        curl_slist_free_all(headers);
        return out;
    }
    const std::string& postChunk(const std::string& url, const std::string& boundary, ChunkSource& chunk) {
        curl_slist* headers = curl_slist_append(copy(), ("Content-Type: multipart/form-data; boundary=" + boundary).c_str());
        reset(url, headers);
        curl_easy_setopt(easy_, CURLOPT_POST, 1L);
        curl_easy_setopt(easy_, CURLOPT_READFUNCTION, readChunk);
        curl_easy_setopt(easy_, CURLOPT_READDATA, &chunk);
        // The length is announced up front, so readChunk has to supply exactly total() bytes. No
        // fields are set after reset(), which is why libcurl asks the read callback for the body.
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(chunk.total()));
        const auto& out = perform();
        curl_slist_free_all(headers);
        return out;
    }

private:
    curl_slist* copy() {
        curl_slist* out = nullptr;
        for (auto* h = headers_; h; h = h->next) out = curl_slist_append(out, h->data);
        return out;
    }
    // Clears what the previous request left in the handle. Without the null fields, postChunk
    // would send the old JSON pointer instead of calling readChunk. Setting fields, even null
    // ones, selects POST, so HTTPGET has to come after it.
    void reset(const std::string& url, curl_slist* headers) {
        curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, nullptr);
        curl_easy_setopt(easy_, CURLOPT_READFUNCTION, nullptr);
        curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
        body_.clear();
    }
    const std::string& perform() {
        // An HTTP error status still counts as success for curl_easy_perform, so the status is
        // tested separately below.
        if (curl_easy_perform(easy_) != CURLE_OK) throw std::runtime_error("curl failed");
        long status = 0;
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299) throw std::runtime_error("status " + std::to_string(status) + ": " + body_);
        return body_;
    }

    CURL* easy_;
    curl_slist* headers_ = nullptr;
    std::string body_;
};

// ---- upload ----

void BM_Upload_DriveAPIClient(benchmark::State& state) {
    auto& w = world();
    auto client = makeClient(w);
    const auto parent = uploadParent(w);
    // The library may call this function several times while it looks for an iteration count.
    // Being static, the counter goes on across those calls, so no file name repeats.
    static int n = 0;
    for (auto _ : state) {
        fs::path file = w.root / ("client-" + std::to_string(++n) + ".bin");
        fs::create_hard_link(w.source, file);
        auto node = client->upload(file, parent, std::nullopt);
        if (!node || node->size != uploadSize) state.SkipWithError("upload incomplete");
        // Removing the link is housekeeping that the raw baseline does not have, so it stays out
        // of the time.
        state.PauseTiming();
        fs::remove(file);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * uploadSize);
}

// The announcement of a new file of uploadSize bytes, as the baselines send it by hand.
ModifyNodePayload announcementOfUpload(const DriveNode& parent, const std::string& name) {
    ModifyNodePayload announcement;
    // A fresh id for each call makes each iteration announce a new node.
    announcement.nodeId = makeUUIDv7String();
    announcement.nodeType = "file";
    announcement.name = name;
    announcement.parentDirectory = parent.path();
    announcement.parentNodeId = parent.nodeId;
    announcement.size = announcement.allocationSize = uploadSize;
    announcement.attributes = 128;
    return announcement;
}

void BM_Upload_RawLibcurl(benchmark::State& state) {
    auto& w = world();
    RawCurl curl(w);
    const std::string base = w.service->baseURL();
    const auto parent = uploadParent(w);
    // Division rounded up: 25.6 chunks become 26.
    const std::int64_t total = (uploadSize + chunkSize - 1) / chunkSize;
    int fd = ::open(w.source.c_str(), O_RDONLY | O_CLOEXEC);
    static int n = 0;
    for (auto _ : state) {
        auto announcement = announcementOfUpload(parent, "raw-" + std::to_string(++n) + ".bin");
        auto reply = nlohmann::json::parse(curl.postJSON(base + "nodes/modify", announcement.encode()));
        const std::string uploadId = reply.at("uploadId");
        for (std::int64_t index = 1; index <= total; ++index) {
            const std::string boundary = "----Velmora-" + std::to_string(index);
            auto parts = DriveLogUploader::multipartChunkBody(boundary, index, total);
            // Chunks are numbered from 1 but offsets start at 0. For index 26 the offset is
            // 262,144,000 and the length is the remaining 6,291,456 bytes, not a full chunk. The
            // initialisers follow the order of the fields in ChunkSource.
            ChunkSource chunk{parts.head, parts.tail, fd, (index - 1) * chunkSize,
                              std::min(chunkSize, uploadSize - (index - 1) * chunkSize), 0};
            curl.postChunk(base + "nodes/file/" + uploadId, boundary, chunk);
        }
        auto committed = nlohmann::json::parse(curl.postJSON(base + "nodes/commit/" + uploadId, ""));
        if (committed.at("size") != uploadSize) state.SkipWithError("upload incomplete");
    }
    ::close(fd);
    state.SetBytesProcessed(state.iterations() * uploadSize);
}

void BM_Upload_StreamedWithoutBodyFiles(benchmark::State& state) {
    auto& w = world();
    auto client = makeClient(w);
    const std::string base = w.service->baseURL();
    const auto parent = uploadParent(w);
    const std::int64_t total = (uploadSize + chunkSize - 1) / chunkSize;
    static int n = 0;
    for (auto _ : state) {
        auto announcement = announcementOfUpload(parent, "direct-" + std::to_string(++n) + ".bin");
        std::string body = announcement.encode();
        // The lambda captures by reference and builds a whole request at each call, so body must
        // outlive send().
        auto reply = client->send<NodeModifyResponse>([&] { return client->makeJSONPostRequest("nodes/modify", body); });
        for (std::int64_t index = 1; index <= total; ++index) {
            const std::string boundary = "----Velmora-" + std::to_string(index);
            auto parts = DriveLogUploader::multipartChunkBody(boundary, index, total);
            client->send([&] {
                auto r = client->makeChunkUploadRequest(*reply.uploadId, boundary);
                r.body.push_back(parts.head);
                // Names a range of the source instead of holding its bytes. Head, range and tail
                // must be pushed in this order to form a valid multipart body.
                r.body.push_back(Platform::Http::FilePart{w.source, std::uint64_t((index - 1) * chunkSize),
                                                          std::uint64_t(std::min(chunkSize, uploadSize - (index - 1) * chunkSize))});
                r.body.push_back(parts.tail);
                return r;
            });
        }
        client->commit(*reply.uploadId, std::nullopt);
    }
    state.SetBytesProcessed(state.iterations() * uploadSize);
}

// ---- full listing ----

void BM_FullTree_DriveAPIClient(benchmark::State& state) {
    auto& w = world();
    auto client = makeClient(w);
    for (auto _ : state) {
        auto tree = client->fetchFullTree();
        if (tree.size() < 100000) state.SkipWithError("listing incomplete");
        benchmark::DoNotOptimize(tree);
    }
    state.SetItemsProcessed(state.iterations() * 100000);
}

void BM_FullTree_RawLibcurl(benchmark::State& state) {
    auto& w = world();
    RawCurl curl(w);
    const std::string base = w.service->baseURL() + "nodes/index-with-limit";
    for (auto _ : state) {
        // Parsing makes a document independent of body_, so the requests in the loop below may
        // overwrite the response while top is still being walked.
        auto top = nlohmann::json::parse(curl.get(base + "?depth=1"));
        std::size_t count = top.at("nodes").size();
        // One top-level folder holds the bulk, so the sub-listings are one request here too.
        for (const auto& node : top.at("nodes")) {
            auto sub = nlohmann::json::parse(curl.get(base + "?id=" + node.at("nodeId").get<std::string>()));
            count += sub.at("nodes").size();
            benchmark::DoNotOptimize(sub);
        }
        if (count < 100000) state.SkipWithError("listing incomplete");
    }
    state.SetItemsProcessed(state.iterations() * 100000);
}

}  // namespace

// Real time decides the rates, because a transfer is largely waiting and work outside the calling
// thread, which that thread's CPU time would miss.
BENCHMARK(BM_Upload_DriveAPIClient)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Upload_RawLibcurl)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Upload_StreamedWithoutBodyFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_FullTree_DriveAPIClient)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_FullTree_RawLibcurl)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

BENCHMARK_MAIN();
