/*
 * Drives a log upload over HTTP and then compares the answers with what the emulator's service
 * object recorded. An upload starts with a registration that answers an uploadId, takes numbered
 * chunks under that id, and ends with a commit or a cancel. The helpers cover the first two steps,
 * so registerUpload has to run before sendChunk. Several tests refuse a call and then carry on
 * with the same upload, which shows that the refusal left its state as it was.
 */
#include "tests/Emulator/EmulatorFixture.h"

namespace EmulatorTest {
namespace {

class LogEndpointTest : public EmulatorFixture {
protected:
    // Uses EXPECT because gtest's ASSERT macros need a function returning void. A refused
    // registration therefore doesn't stop the test: an answer without an uploadId gives "", and
    // the later calls run with that.
    std::string registerUpload() {
        auto answer = post("log", {{"domain", "acme"}, {"loginId", "taro"}, {"date", "2026-12-15T09:41:07"}});
        EXPECT_EQ(answer.status, 200) << answer.raw;
        return answer.body.value("uploadId", "");
    }
    // The boundary b0 is given twice, to chunkBody and in the content type. The two must stay
    // equal, or the body can't be split into its parts.
    Answer sendChunk(const std::string& uploadId, const std::string& bytes, int index, int total,
                     const httplib::Headers& h) {
        return answer(http->Post(("/api/v1/log/file/" + uploadId).c_str(), h, chunkBody("b0", bytes, index, total),
                                 "multipart/form-data; boundary=b0"));
    }
    Answer sendChunk(const std::string& uploadId, const std::string& bytes, int index, int total) {
        return sendChunk(uploadId, bytes, index, total, headers());
    }
};

// Logs go without a signed-in user: a user's or a device's token on a log request is a client fault.
TEST_F(LogEndpointTest, RequestsCarryingATokenOrNotAskingForJSONAreRefusedAndRecorded) {
    const std::string uploadId = registerUpload();
    auto withToken = headers("access-token");
    auto withDevice = headers({}, "device-token");
    httplib::Headers withoutAccept{{"X-V4-Api-Token", apiKey}, {"User-Agent", userAgent}};
    httplib::Headers bareAuthorization = headers();
    bareAuthorization.emplace("Authorization", "Bearer");  // even without a token

    EXPECT_EQ(post("log", {{"domain", "a"}, {"loginId", "b"}, {"date", "2026-12-15T09:41:07"}}, withToken).status, 400);
    // The chunk is valid in itself, 1 of 1 for a registered upload, so the device token is what
    // gets it refused.
    EXPECT_EQ(sendChunk(uploadId, "x", 1, 1, withDevice).status, 400);
    EXPECT_EQ(answer(http->Post(("/api/v1/log/commit/" + uploadId).c_str(), bareAuthorization, "", "")).status, 400);
    EXPECT_EQ(answer(http->Post(("/api/v1/log/cancel/" + uploadId).c_str(), withoutAccept, "", "")).status, 400);

    auto refusals = service->logRefusals();
    // Stops here on a wrong count, because the lines below index the list. The entries follow the
    // order of the four calls above.
    ASSERT_EQ(refusals.size(), 4u);
    EXPECT_EQ(refusals[0].path, "log");
    EXPECT_NE(refusals[0].reason.find("Authorization"), std::string::npos);
    EXPECT_EQ(refusals[1].path, "log/file/" + uploadId);
    EXPECT_NE(refusals[1].reason.find("X-Device-Token"), std::string::npos);
    EXPECT_NE(refusals[2].reason.find("Authorization"), std::string::npos);
    EXPECT_NE(refusals[3].reason.find("application/json"), std::string::npos);
    // Nothing was registered, received or ended by the refused calls.
    auto uploads = service->logUploads();
    // The one upload is the registration made at the start of the test.
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].chunksReceived, 0);
    EXPECT_FALSE(uploads[0].committed || uploads[0].cancelled);
}

TEST_F(LogEndpointTest, RegistrationsNeedTheirThreeTextsAndALocalDate) {
    // In turn: no date, a number as loginId, a date with a zone suffix, and a date with a space in
    // place of the T.
    for (const json& body : {json{{"domain", "acme"}, {"loginId", "taro"}},
                             json{{"domain", "acme"}, {"loginId", 7}, {"date", "2026-12-15T09:41:07"}},
                             json{{"domain", "acme"}, {"loginId", "taro"}, {"date", "2026-12-15T09:41:07Z"}},
                             json{{"domain", "acme"}, {"loginId", "taro"}, {"date", "2026-12-15 09:41:07"}}}) {
        EXPECT_EQ(post("log", body).status, 422) << body;
    }
    // The body also lacks its fields, yet the answer is 415 and not 422: the content type decides
    // first.
    EXPECT_EQ(answer(http->Post("/api/v1/log", headers(), "{}", "text/plain")).status, 415);
    EXPECT_EQ(get("log").status, 405);
    EXPECT_EQ(post("log", json::object(), httplib::Headers{{"Accept", "application/json"}}).status, 403);  // no API key
    EXPECT_TRUE(service->logUploads().empty());
}

TEST_F(LogEndpointTest, ChunksArriveInOrderAndACommitNeedsAllOfThem) {
    const std::string uploadId = registerUpload();
    // Chunk numbers start at 1, so 2 can't open an upload.
    EXPECT_EQ(sendChunk(uploadId, "second", 2, 3).status, 409);  // out of order
    EXPECT_EQ(sendChunk(uploadId, "first ", 1, 3).status, 200);
    EXPECT_EQ(sendChunk(uploadId, "first ", 1, 3).status, 409);  // twice
    // Chunk 2 is the next one due, so the changed total alone is refused, with 400 where a wrong
    // order gives 409.
    EXPECT_EQ(sendChunk(uploadId, "second", 2, 4).status, 400);  // another total
    EXPECT_EQ(sendChunk(uploadId, "second", 2, 3).status, 200);
    EXPECT_EQ(post("log/commit/" + uploadId, json()).status, 409);  // chunk 3 is missing
    // An empty chunk counts towards the total but adds no bytes: 6 + 6 + 0 gives the size of 12
    // checked below.
    EXPECT_EQ(sendChunk(uploadId, "", 3, 3).status, 200);
    EXPECT_EQ(answer(http->Post(("/api/v1/log/file/" + uploadId).c_str(), headers(), "garbage", "multipart/form-data; boundary=b0")).status, 400);
    EXPECT_EQ(post("log/commit/" + uploadId, json()).status, 200);
    // An upload that has ended answers 410 to a commit or a cancel, while an id that was never
    // registered answers 404.
    EXPECT_EQ(post("log/commit/" + uploadId, json()).status, 410);
    EXPECT_EQ(post("log/cancel/" + uploadId, json()).status, 410);
    EXPECT_EQ(post("log/commit/unknown", json()).status, 404);

    auto upload = service->logUploads().at(0);
    EXPECT_EQ(upload.bytes, "first second");
    EXPECT_EQ(upload.size, 12u);
    ASSERT_TRUE(upload.file);
    EXPECT_EQ(readFile(*upload.file), "first second");

    // The kept file goes with the emulator.
    const auto file = *upload.file;
    // Destroys the emulator's service, so nothing after this may use it. The path was copied out
    // beforehand.
    service.reset();
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(LogEndpointTest, ACancelledUploadTakesNothingMoreAndKeepsNoFile) {
    const std::string uploadId = registerUpload();
    EXPECT_EQ(sendChunk(uploadId, "part", 1, 2).status, 200);
    EXPECT_EQ(post("log/cancel/" + uploadId, json()).status, 200);
    // Chunk 2 of 2 would be next in order, so the 410 comes from the cancel.
    EXPECT_EQ(sendChunk(uploadId, "rest", 2, 2).status, 410);
    auto upload = service->logUploads().at(0);
    EXPECT_TRUE(upload.cancelled);
    EXPECT_FALSE(upload.committed);
    EXPECT_FALSE(upload.file);
}

TEST_F(LogEndpointTest, EachStepHasItsOwnFaultScript) {
    Emulator::Fault unavailable;
    unavailable.status = 503;
    service->addFault("log", unavailable);
    // The pattern stands for any upload id. Chunks go to log/file and match neither script, so
    // they pass below.
    service->addFault("log/commit/*", unavailable);
    EXPECT_EQ(post("log", {{"domain", "acme"}, {"loginId", "taro"}, {"date", "2026-12-15T09:41:07"}}).status, 503);
    const std::string uploadId = registerUpload();
    EXPECT_EQ(sendChunk(uploadId, "x", 1, 1).status, 200);
    EXPECT_EQ(post("log/commit/" + uploadId, json()).status, 503);
    // A scripted fault is used up by one request. The failed commit left the upload open, so the
    // repeat succeeds without sending the chunk again.
    EXPECT_EQ(post("log/commit/" + uploadId, json()).status, 200);
}

}  // namespace
}  // namespace EmulatorTest
