/*
 * Checks the log upload protocol from both ends: what the client puts on the wire and what the
 * emulated service ends up holding. An upload runs in a fixed order: registration returns an id,
 * the archive goes out in chunks under that id, and a commit closes it; a cancel also takes the
 * id. The service records requests in order of arrival and can be told to answer a matching path
 * with a fault, so tests compare whole call sequences, which also shows that nothing was repeated.
 */
#include "tests/CrashReports/CrashReportFixture.h"

#include "Shared/DriveAPIError.h"
#include "Shared/DriveLogReport.h"
#include "Shared/DriveLogUploader.h"
#include "Shared/ISO8601Date.h"
#include "Shared/JSONCoding.h"
#include "tests/support/APIErrorCapture.h"
#include "tests/support/ZipReaders.h"

#include <regex>

namespace CrashReportTest {
namespace {

class LogUploaderTest : public CrashReportFixture {
protected:
    void SetUp() override {
        // Chunk bodies are checked byte for byte.
        retention.keepMultipartBodies = true;
        // A full chunk is 10 MiB plus its multipart head and tail, so the limit has to lie above
        // 10 MiB for the body to be kept whole.
        retention.maxKeptBodyBytes = 11 * MiB;
        CrashReportFixture::SetUp();
    }

    DriveLogUploader uploader() { return DriveLogUploader{apiKey, DriveAPIClient::sharedSession()}; }

    std::vector<Emulator::RequestRecord> logRequests() {
        std::vector<Emulator::RequestRecord> out;
        for (const auto& record : service->requests())
            if (record.path.starts_with("/api/v1/log")) out.push_back(record);
        return out;
    }

    static std::string boundaryOf(const Emulator::RequestRecord& record) {
        auto type = record.header("Content-Type").value_or("");
        const std::string prefix = "multipart/form-data; boundary=";
        EXPECT_TRUE(type.starts_with(prefix)) << type;
        return type.substr(prefix.size());
    }

    // Every log request carries the API key and asks for JSON, and never a user's or a device's token.
    void expectOnlyTheAPIKey() {
        // With no recorded request this loop checks nothing, so callers also assert which requests
        // were made.
        for (const auto& record : logRequests()) {
            SCOPED_TRACE(record.path);
            EXPECT_EQ(record.header("X-V4-Api-Token"), apiKey);
            EXPECT_EQ(record.header("Accept"), "application/json");
            EXPECT_FALSE(record.header("Authorization"));
            EXPECT_FALSE(record.header("X-Device-Token"));
            EXPECT_EQ(record.header("User-Agent"), "Quorbel/1.0.0");
            EXPECT_EQ(record.method, "POST");
        }
        EXPECT_TRUE(service->logRefusals().empty());
    }
};

TEST_F(LogUploaderTest, RegistrationSendsTheAccountAndTheLocalTimeWithoutAZone) {
    const std::string uploadId = uploader().registerUpload("acme", "taro", clock->now());
    auto requests = logRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/api/v1/log");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    // The clock's 00:41:07Z appears as local 09:41:07 with no zone. The body is compared as text,
    // so key order counts.
    EXPECT_EQ(requests[0].body, R"({"domain":"acme","loginId":"taro","date":"2026-12-15T09:41:07"})");
    auto uploads = service->logUploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].uploadId, uploadId);
    expectOnlyTheAPIKey();
}

// The chunk plan at the 10 MiB edge: each chunk's exact body, its own boundary, and the progress.
TEST_F(LogUploaderTest, ArchivesAreSentInChunksOfTenMiB) {
    struct Case {
        std::int64_t size;
        std::vector<std::int64_t> chunkSizes;
        std::vector<double> progress;
    };
    const std::int64_t chunk = DriveLogUploader::chunkSize;
    ASSERT_EQ(chunk, 10485760);
    // An empty archive still sends one empty chunk, and an exact 10 MiB adds no empty second one.
    // One byte more gives chunks of 10485760 and 1. Progress counts chunks, not bytes, so the
    // first of those two reports 0.5.
    for (const Case& c : {Case{0, {0}, {1.0}}, Case{chunk, {chunk}, {1.0}}, Case{chunk + 1, {chunk, 1}, {0.5, 1.0}}}) {
        SCOPED_TRACE(c.size);
        service->clearRequests();
        std::string archive(static_cast<std::size_t>(c.size), '\0');
        // Letters at a stride that does not divide the chunk size make shifted or repeated data
        // visible. In the two-chunk case the final Z is the whole second chunk.
        for (std::size_t i = 0; i < archive.size(); i += 4093) archive[i] = static_cast<char>('A' + i % 26);
        if (!archive.empty()) archive.back() = 'Z';

        const auto log = uploader();
        const std::string uploadId = log.registerUpload("acme", "taro", clock->now());
        std::vector<double> progress;
        log.upload(archive, uploadId, [&](double fraction) { progress.push_back(fraction); });
        log.commit(uploadId);
        EXPECT_EQ(progress, c.progress);  // exactly 1.0 at the end

        auto requests = logRequests();
        // The two extra requests are the registration before the chunks and the commit after them,
        // which is why chunk i is found at i + 1.
        ASSERT_EQ(requests.size(), c.chunkSizes.size() + 2);
        std::int64_t offset = 0;
        std::vector<std::string> boundaries;
        for (std::size_t i = 0; i < c.chunkSizes.size(); ++i) {
            const auto& record = requests[i + 1];
            EXPECT_EQ(record.path, "/api/v1/log/file/" + uploadId);
            const std::string boundary = boundaryOf(record);
            // After the prefix comes an upper-case version 4 UUID: the third group starts with 4,
            // the fourth with 8, 9, A or B.
            EXPECT_TRUE(std::regex_match(boundary, std::regex("----Velmora-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
                << boundary;
            boundaries.push_back(boundary);
            // The boundary is random, so the expected head and tail are rebuilt from the recorded
            // one. Chunk numbers start at 1.
            auto parts = DriveLogUploader::multipartChunkBody(boundary, static_cast<std::int64_t>(i + 1),
                                                              static_cast<std::int64_t>(c.chunkSizes.size()));
            ASSERT_TRUE(record.body);
            // Compared inside EXPECT_TRUE so that a mismatch does not print 10 MiB of data.
            EXPECT_TRUE(*record.body == parts.head + archive.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(c.chunkSizes[i])) + parts.tail);
            EXPECT_TRUE(record.body->ends_with("--" + boundary + "--\r\n"));
            offset += c.chunkSizes[i];
        }
        if (boundaries.size() == 2) {
            EXPECT_NE(boundaries[0], boundaries[1]);
        }
        EXPECT_EQ(requests.back().path, "/api/v1/log/commit/" + uploadId);
        EXPECT_FALSE(requests.back().header("Content-Type"));
        EXPECT_EQ(requests.back().bodyLength, 0u);
        auto uploads = service->logUploads();
        EXPECT_TRUE(uploads.back().committed);
        EXPECT_TRUE(uploads.back().bytes == archive);
        expectOnlyTheAPIKey();
    }
}

TEST_F(LogUploaderTest, ACommittedReportArchiveOpensWithRealReaders) {
    writeLog("2026-12-15", 0, logLines("2026-12-15", 3000));
    const std::string archive = DriveLog::makeReportArchive(account(), "support", std::nullopt, {}, clock->now());
    const auto log = uploader();
    const std::string uploadId = log.registerUpload("acme", "taro", clock->now());
    log.upload(archive, uploadId);
    log.commit(uploadId);

    auto uploads = service->logUploads();
    ASSERT_EQ(uploads.size(), 1u);
    ASSERT_TRUE(uploads[0].file);
    auto tested = VelmoraTest::ZipReaders::unzipTest(*uploads[0].file);
    EXPECT_EQ(tested.status, 0) << tested.output;
    EXPECT_NE(tested.output.find("2026-12-15_000.log"), std::string::npos) << tested.output;
}

// Failures come back as they happened: nothing is retried, and a 401 renews no token.
TEST_F(LogUploaderTest, FailuresAreThrownAsTheyCameWithoutRetry) {
    const auto log = uploader();
    const std::string uploadId = log.registerUpload("acme", "taro", clock->now());

    // A fault answers one matching request and is then used up, so the later upload to the same
    // path can succeed.
    service->addFault("log/file/*", failing(401, R"({"message":"Unauthenticated."})"));
    auto unauthorized = VelmoraTest::apiError([&] { log.upload(std::string(100, 'x'), uploadId); });
    EXPECT_EQ(unauthorized.kind(), DriveAPIError::Case::http);
    EXPECT_EQ(unauthorized.status(), 401);
    EXPECT_EQ(unauthorized.body(), R"({"message":"Unauthenticated."})");

    service->addFault("log/commit/*", failing(503, "\xFF\xFE"));
    auto unavailable = VelmoraTest::apiError([&] { log.commit(uploadId); });
    EXPECT_EQ(unavailable.status(), 503);
    EXPECT_EQ(unavailable.body(), "");  // not UTF-8

    // 204 is a success like 200.
    service->addFault("log/file/*", failing(204, ""));
    log.upload(std::string(100, 'x'), uploadId);

    // One entry for each call made above: the failed upload and the failed commit led to no retry
    // and no cancel. Cancelling is left to the caller.
    EXPECT_EQ(logCalls(), (std::vector<std::string>{"log", "log/file/" + uploadId, "log/commit/" + uploadId,
                                                    "log/file/" + uploadId}));
    expectOnlyTheAPIKey();

    Emulator::Fault broken;
    broken.status = 200;
    broken.body = R"({"uploadId":"abc"})";
    // The body is cut after five bytes, and this counts as a transport failure even though the
    // status is 200.
    broken.truncateAfter = 5;
    service->addFault("log", broken);
    EXPECT_THROW(log.registerUpload("acme", "taro", clock->now()), Platform::TransportError);
}

TEST_F(LogUploaderTest, ARegistrationAnswerWithoutAnUploadIdIsADecodingError) {
    for (const std::string body : {R"({"id":"x"})", R"({"uploadId":7})", "[]", "not json"}) {
        service->addFault("log", failing(200, body));
        EXPECT_THROW(uploader().registerUpload("acme", "taro", clock->now()), DecodingError) << body;
    }
    // One call per body: an unreadable answer is not asked for again.
    EXPECT_EQ(logCalls(), std::vector<std::string>(4, "log"));
}

TEST_F(LogUploaderTest, TheUploadIdIsOneEncodedPathSegment) {
    service->setNextLogUploadId("../x");
    const auto log = uploader();
    const std::string uploadId = log.registerUpload("acme", "taro", clock->now());
    ASSERT_EQ(uploadId, "../x");
    log.upload("bytes", uploadId);
    log.commit(uploadId);
    // Sent as "..%2Fx": the service sees the id whole, not a path that climbed to "log/x".
    EXPECT_EQ(logCalls(), (std::vector<std::string>{"log", "log/file/../x", "log/commit/../x"}));
    EXPECT_TRUE(service->logUploads().at(0).committed);

    // An id that could only be a path step is refused before anything is sent.
    for (const std::string id : {"..", ".", ""}) {
        try {
            log.cancel(id);
            ADD_FAILURE() << id;
        } catch (const Platform::TransportError& error) {
            EXPECT_EQ(error.kind, Platform::TransportError::Kind::badURL);
        }
    }
    EXPECT_EQ(logCalls().size(), 3u);
}

TEST_F(LogUploaderTest, RegistrationDatesAreLocalWallClockTimes) {
    // The 999 milliseconds are cut off, not rounded up to 08.
    EXPECT_EQ(DriveLogUploader::registerDateString(localTime(2025, 3, 4, 9, 5, 7, 999)), "2025-03-04T09:05:07");
    // The zone is looked up at the time of the call. In Tokyo the same instant would read
    // 2025-03-05T08:59:59.
    setTimeZone("UTC");
    EXPECT_EQ(DriveLogUploader::registerDateString(*ISO8601Date::date("2025-03-04T23:59:59Z")), "2025-03-04T23:59:59");
}

}  // namespace
}  // namespace CrashReportTest
