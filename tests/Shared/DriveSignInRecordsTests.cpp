/*
 * Pins the JSON form of the sign-in requests and how their replies are decoded. Requests are
 * compared as exact text, so key names, key order and the omission of absent fields are all part
 * of the contract. Replies go through decode(), which tolerates unknown keys and takes null as
 * absent for optional fields, but turns a wrong type into a DecodingError. The device application
 * reply has a second step: it keeps both spellings of its token, and resolvedDeviceToken() picks
 * one afterwards.
 */
#include "Shared/DriveSignInRecords.h"

#include <gtest/gtest.h>

namespace {

TEST(DriveSignInRecords, RequestsCarryExactlyTheirKeys) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {DriveLoginRequest{"acme", "yamada", "p\"w"}.encode(), R"({"domain":"acme","loginId":"yamada","password":"p\"w"})"},
        {DriveTwoFactorCodeRequest{"tt", "123456"}.encode(), R"({"totp_token":"tt","totp_code":"123456"})"},
        {DriveTwoFactorRecoveryRequest{"tt", "rc-1"}.encode(), R"({"totp_token":"tt","recovery_code":"rc-1"})"},
        {DriveDeviceApplicationRequest{"app", std::nullopt}.encode(), R"({"device_application_token":"app"})"},
        {DriveDeviceApplicationRequest{"app", "よろしく"}.encode(),
         R"({"device_application_token":"app","message":"よろしく"})"},
        {DriveSSORequest{"5f0c"}.encode(), R"({"sessionId":"5f0c"})"},
        {DriveRefreshRequest{"rt"}.encode(), R"({"refreshToken":"rt"})"},
    };
    for (const auto& [encoded, expected] : cases) EXPECT_EQ(encoded, expected);

    // Decoding does not depend on key order: the password comes first here although encode()
    // writes it last.
    const auto login = DriveLoginRequest::fromJSON(nlohmann::json::parse(R"({"password":"x","domain":"d","loginId":"l"})"));
    EXPECT_EQ(login.domain, "d");
    EXPECT_EQ(login.loginId, "l");
    EXPECT_EQ(login.password, "x");
    EXPECT_THROW(DriveLoginRequest::fromJSON(nlohmann::json::parse(R"({"domain":"d","loginId":"l"})")), DecodingError);
    EXPECT_EQ(DriveRefreshRequest::fromJSON(nlohmann::json::parse(R"({"refreshToken":"r"})")).refreshToken, "r");
    // For a required field null is no better than a missing key: both throw.
    EXPECT_THROW(DriveRefreshRequest::fromJSON(nlohmann::json::parse(R"({"refreshToken":null})")), DecodingError);
}

TEST(DriveSignInRecords, LoginResponseDecodesStrictly) {
    const auto tokens = DriveLoginResponse::decode(R"({"userAccessToken":"a","refreshToken":"r","userId":null,"x":[1]})");
    DriveLoginResponse expected;
    expected.userAccessToken = "a";
    expected.refreshToken = "r";
    EXPECT_EQ(tokens, expected);
    // Encoding is not an echo of the input: the null userId and the unknown "x" are both gone.
    EXPECT_EQ(tokens.encode(), R"({"userAccessToken":"a","refreshToken":"r"})");

    // The members stand in the order in which encode() writes them, because the same text is
    // compared with its output below.
    const std::string full =
        R"({"userId":42,"loginId":"l","userAccessToken":"a","refreshToken":"r","size":7,"two_factor":true,)"
        R"("totp_token":"t","device_status":"pending","device_application_token":"d","rejection_reason":"no",)"
        R"("max_folder_depth":20})";
    const auto all = DriveLoginResponse::decode(full);
    EXPECT_EQ(all.userId, 42);
    EXPECT_EQ(all.two_factor, true);
    EXPECT_EQ(all.max_folder_depth, 20);
    EXPECT_EQ(all.encode(), full);

    // Nothing is converted: "42" is no number, 1 is no boolean and 1.5 is no integer. An array at
    // the top and text that is not JSON give the same kind of error.
    for (const char* bad : {R"({"userId":"42"})", R"({"two_factor":"true"})", R"({"two_factor":1})",
                            R"({"size":1.5})", R"({"refreshToken":5})", R"([])", "tokens"}) {
        EXPECT_THROW(DriveLoginResponse::decode(bad), DecodingError) << bad;
    }
}

TEST(DriveSignInRecords, SingleSignOnAnswerNeedsItsResult) {
    // result is the one field this reply cannot do without; a waiting answer has no tokens yet and
    // still decodes.
    const auto waiting = DriveSSOResponse::decode(R"({"result":0})");
    EXPECT_EQ(waiting.result, 0);
    EXPECT_FALSE(waiting.userAccessToken);
    const auto done = DriveSSOResponse::decode(
        R"({"result":1,"userId":3,"max_folder_depth":8,"userAccessToken":"a","refreshToken":"r","device_status":null})");
    EXPECT_EQ(done.userId, 3);
    EXPECT_EQ(done.max_folder_depth, 8);
    EXPECT_FALSE(done.device_status);
    // A valid result does not excuse the rest: the last case fails because of its userId alone.
    for (const char* bad : {R"({})", R"({"result":null})", R"({"result":"1"})", R"({"result":1.5})",
                            R"({"result":1,"userId":"3"})"}) {
        EXPECT_THROW(DriveSSOResponse::decode(bad), DecodingError) << bad;
    }
}

TEST(DriveSignInRecords, DeviceTokenPrefersTheSnakeCaseKey) {
    // Decoding keeps the two spellings apart, so a conflict between "a" and "b" is still visible
    // in the record.
    const auto both = DriveDeviceApplicationResponse::decode(R"({"device_token":"a","deviceToken":"b","deviceStatus":"pending"})");
    EXPECT_EQ(both.device_token, "a");
    EXPECT_EQ(both.deviceToken, "b");
    EXPECT_EQ(both.deviceStatus, "pending");
    EXPECT_THROW(DriveDeviceApplicationResponse::decode(R"({"device_token":1})"), DecodingError);

    // Whether the first key is present is settled before trimming. null counts as absent, so "b"
    // is used; two blanks count as present and trim to nothing, so there is no token at all.
    // Trimming takes off line breaks and the ideographic space U+3000 as well.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {R"({"device_token":"a","deviceToken":"b"})", "a"},
        {R"({"device_token":"  ","deviceToken":"b"})", std::nullopt},  // present but blank: no fallback
        {R"({"device_token":null,"deviceToken":"b"})", "b"},
        {R"({"deviceToken":"\n\ntok\n"})", "tok"},
        {R"({"device_token":"\u3000tok\u3000"})", "tok"},
        {R"({"device_status":"approved"})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const auto& [body, expected] : cases) {
        EXPECT_EQ(DriveDeviceApplicationResponse::decode(body).resolvedDeviceToken(), expected) << body;
    }
}

}  // namespace
