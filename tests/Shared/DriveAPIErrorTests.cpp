/*
 * Pins the texts that errors produce: the message shown to the user and the textual form that
 * names the case. Tables pair an error, built by its factory function, with the exact text
 * expected, so a change of wording has to be made here as well. The two kinds of text keep
 * different things out: the textual form leaves out file names, and the transport messages leave
 * out the technical detail they were built with.
 */
#include "Shared/DriveAPIError.h"

#include <gtest/gtest.h>
#include <set>
#include <tuple>

namespace {

// Works on whole strings, so a character of several bytes is repeated intact. A count of zero
// gives an empty string.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Counts matches that do not overlap, since the search goes on behind each match. The part must
// not be empty, or the position would never move.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// This text and the next are left open on purpose: each row adds its own detail and the closing
// bracket.
const std::string denied401 = "ログインに失敗しました。会社ドメイン・ログインID・パスワードをご確認ください。（詳細: ";
const std::string denied403 = "操作が拒否されました。（詳細: ";
const std::string firstTime =
    "初回パスワード設定が完了していません。Web版でパスワードの設定を行ってから、再度ログインしてください。";
const std::string twoFactorSetup =
    "法人設定により、二要素認証の設定が必須となっています。Web版で二要素認証の設定を行ってください。";

TEST(DriveAPIErrorText, HttpMessagesFromTheStatusAndTheErrorBody) {
    // か + combining voiced mark: one user-perceived character of two scalars and six bytes.
    const std::string ga = "\xE3\x81\x8B\xE3\x82\x99";
    // 1000 characters, well past the 300 that a message keeps.
    const std::string longAscii = repeat("0123456789", 100);
    // Message and code inside errors are joined with a slash, while a code at the top level is not
    // shown. FIRST_TIME_LOGIN has its own text only as errors.code and only in this exact case,
    // and 412 ignores its body. The 300-character limit counts user-perceived characters: 1000
    // combined か are cut to 300, which is 600 scalars or 1800 bytes, and no mark is torn from its
    // letter.
    const std::vector<std::tuple<int, std::string, std::string>> cases = {
        {401, R"({"errors":{"message":"M","code":"C"}})", denied401 + "M / C）"},
        {401, R"({"message":"top"})", denied401 + "top）"},
        {401, "", denied401 + "）"},
        {403, R"({"errors":{"code":"FIRST_TIME_LOGIN","message":"whatever"}})", firstTime},
        {403, R"({"code":"FIRST_TIME_LOGIN","message":"m"})", denied403 + "m）"},
        {403, R"({"message":"M"})", denied403 + "M）"},
        {403, R"({"errors":{"code":"first_time_login"}})", denied403 + "first_time_login）"},
        {412, R"({"message":"set it up"})", twoFactorSetup},
        {500, "", "サーバーエラー (HTTP 500): "},
        {500, R"({"errors":{"message":"","code":"X"}})", "サーバーエラー (HTTP 500):  / X"},
        // Only an empty message: the body itself is the detail.
        {500, R"({"message":""})", R"(サーバーエラー (HTTP 500): {"message":""})"},
        {502, "{}", "サーバーエラー (HTTP 502): {}"},
        {502, longAscii, "サーバーエラー (HTTP 502): " + longAscii.substr(0, 300)},
        {503, repeat(ga, 1000), "サーバーエラー (HTTP 503): " + repeat(ga, 300)},
        {504, repeat("あ", 299), "サーバーエラー (HTTP 504): " + repeat("あ", 299)},
        {404, std::string("\xFF\xFE broken"), "サーバーエラー (HTTP 404): "},
    };
    for (const auto& [status, body, expected] : cases) {
        const auto error = DriveAPIError::http(status, body);
        EXPECT_EQ(error.kind(), DriveAPIError::Case::http);
        EXPECT_EQ(error.status(), status);
        EXPECT_EQ(error.localizedDescription(), expected) << status << " " << body;
    }
    // A body that is not valid UTF-8 is dropped as a whole, which is why the readable word in the
    // 404 row above does not show either.
    EXPECT_EQ(DriveAPIError::http(404, "\xFF").body(), "");
}

TEST(DriveAPIErrorText, EveryOtherCaseHasItsFixedText) {
    // Shared by two errors: sync status 1 and an explicit conflict must read the same to the user.
    const std::string conflict = "すでに別のユーザーにより更新されているため更新できません（Conflict）。";
    // Sync statuses 1, 2 and 3 have texts of their own. Other values, zero and negative ones
    // included, fall back to the general text with the number in it.
    const std::vector<std::pair<DriveAPIError, std::string>> cases = {
        {DriveAPIError::syncFailed(1), conflict},
        {DriveAPIError::syncFailed(2), "操作が拒否されました。書き込み権限がありません（PermissionDenied）。"},
        {DriveAPIError::syncFailed(3), "ファイル/フォルダの制限を超えました（LimitOver）。"},
        {DriveAPIError::syncFailed(0), "サーバー側の処理に失敗しました (status=0)。"},
        {DriveAPIError::syncFailed(9), "サーバー側の処理に失敗しました (status=9)。"},
        {DriveAPIError::syncFailed(-1), "サーバー側の処理に失敗しました (status=-1)。"},
        {DriveAPIError::conflict(std::nullopt), conflict},
        {DriveAPIError::invalidResponse(), "サーバーの応答を解釈できませんでした。"},
        {DriveAPIError::notLoggedIn(), "セッションの有効期限が切れました。再度ログインしてください。"},
        {DriveAPIError::loginTargetNotFound(), "会社ドメインまたはログインIDが見つかりません。入力内容をご確認ください。"},
        {DriveAPIError::twoFactorRequired(),
         "このアカウントは二要素認証が有効です。二要素認証はアプリからログインしてください。"},
        {DriveAPIError::deviceApplicationInvalidInput(),
         "申請に失敗しました。メッセージに絵文字など使用できない文字が含まれていないかご確認ください。"},
        {DriveAPIError::deviceApplicationFailed(), "申請に失敗しました。"},
        {DriveAPIError::contentUnavailable(),
         "ファイルの内容を取得できません。閲覧権限がないか、ウイルススキャン中・アップロード中の可能性があります。"
         "しばらくしてから開き直してください。"},
        {DriveAPIError::folderDepthLimit(), "フォルダの階層上限を超えました（LimitOver）。"},
        {DriveAPIError::deletionProtected(), "他のユーザーが保護しているため削除できません。"},
        {DriveAPIError::deviceRestricted(DriveDeviceStatus::notRegistered),
         "Velmoraをご利用いただくには、デバイスの申請と、オーナーによる承認が必要です。ログイン画面から申請を行ってください。"},
    };
    for (const auto& [error, expected] : cases) EXPECT_EQ(error.localizedDescription(), expected) << error.textualForm();

    // The error does not keep its own copy of the device texts; it must give exactly the notice
    // message. That message has one line break, except for notRegistered, which is a single line.
    for (DriveDeviceStatus s : allDriveDeviceStatuses) {
        const std::string text = DriveAPIError::deviceRestricted(s).localizedDescription();
        EXPECT_EQ(text, noticeText(s).message);
        EXPECT_EQ(count(text, "\n"), s == DriveDeviceStatus::notRegistered ? 0u : 1u) << rawValue(s);
    }
}

TEST(DriveAPIErrorText, TextualFormNamesTheCaseAndKeepsNamesOut) {
    // The name is the part that must not leak, so it is a word that could not turn up in the
    // expected texts by chance.
    DriveNode node;
    node.nodeId = "n-1";
    node.nodeType = NodeType::file;
    node.name = "給与明細.pdf";
    const std::vector<std::pair<DriveAPIError, std::string>> cases = {
        {DriveAPIError::syncFailed(2), "syncFailed(status: 2)"},
        {DriveAPIError::http(500, "a\"b\\c\nd\te\x01"), R"(http(status: 500, body: "a\"b\\c\nd\te\u{1}"))"},
        {DriveAPIError::deviceRestricted(DriveDeviceStatus::pending), "deviceRestricted(pending)"},
        {DriveAPIError::conflict(node), R"(conflict(serverNode: DriveNode(nodeId: "n-1")))"},
        {DriveAPIError::conflict(std::nullopt), "conflict(serverNode: nil)"},
        {DriveAPIError::notLoggedIn(), "notLoggedIn"},
        {DriveAPIError::deletionProtected(), "deletionProtected"},
    };
    for (const auto& [error, expected] : cases) {
        EXPECT_EQ(error.textualForm(), expected);
        // what() gives the textual form, so code that prints a caught exception stays free of
        // names too.
        EXPECT_EQ(std::string(error.what()), expected);
        EXPECT_EQ(error.textualForm().find("給与明細"), std::string::npos);
    }
    // The name is left out of the text only. The error still carries the full node for code that
    // needs it.
    const auto conflict = DriveAPIError::conflict(node);
    ASSERT_TRUE(conflict.serverNode());
    EXPECT_EQ(conflict.serverNode()->name, "給与明細.pdf");

    try {
        throw DriveAPIError::syncFailed(7);
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "syncFailed(status: 7)");
    }
}

TEST(DriveAPIErrorText, TransportFailuresHaveTheirOwnUserTexts) {
    using K = Platform::TransportError::Kind;
    std::set<std::string> texts;
    // Each kind gets a detail with an address and a token in it, and neither an empty text nor one
    // containing the token is accepted.
    for (K kind : {K::timedOut, K::cannotConnect, K::connectionLost, K::cancelled, K::secureConnection, K::badURL,
                   K::fileError, K::other}) {
        const std::string text = userMessage(Platform::TransportError(kind, "https://host.example/secret?token=abc"));
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.find("token"), std::string::npos);
        texts.insert(text);
    }
    // The set drops duplicates, so eight entries mean that no two of the eight kinds share a text.
    EXPECT_EQ(texts.size(), 8u);
    // Decoding failures go through the same function and must give the user some text as well.
    EXPECT_FALSE(userMessage(DecodingError("nodes is not a list")).empty());
}

}  // namespace
