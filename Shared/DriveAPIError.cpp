/*
 * Builds the errors of service calls and the two texts each one has: a Japanese message for the
 * user and a form for the log. A factory runs the private constructor, fills in its payload and
 * then renders the log form again, so that what() can hand out a stored string without allocating.
 * The user message is instead put together on request from the case and its payload. Transport and
 * decoding failures are separate types, and free functions give them their user texts.
 */
#include "Shared/DriveAPIError.h"

#include "Platform/Unicode.h"
#include "Shared/ServerErrorBody.h"

#include <cstdio>

namespace {

// A text as a quoted literal: quotes, backslashes and control characters escaped, so a body cannot
// break a log line apart.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    // The bytes are read as unsigned because UTF-8 bytes from 0x80 up would be negative in a
    // signed char, pass the c < 0x20 test and be escaped as control characters.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            // A NUL is escaped as well, since what() returns a C string and would end at a raw
            // one.
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buffer[16];
                    std::snprintf(buffer, sizeof buffer, "\\u{%X}", c);
                    out += buffer;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// The detail of an http message: the error body's message and code, else the body's first 300
// user-perceived characters.
std::string httpDetail(const std::string& body) {
    const auto parsed = ServerErrorBody::parse(body);
    std::string joined;
    bool any = false;
    // The message comes before the code, with " / " between them when both are present. With one
    // of them absent, the other stands alone.
    for (const auto* part : {&parsed.message, &parsed.code}) {
        if (!*part) continue;
        if (any) joined += " / ";
        joined += **part;
        any = true;
    }
    // Tests the joined text rather than `any`, so a message that is present but empty, with no
    // code, also falls back to the start of the body.
    if (joined.empty()) return Platform::Unicode::prefixGraphemes(body, 300);
    return joined;
}

std::string httpMessage(std::int64_t status, const std::string& body) {
    switch (status) {
        case 401:
            return "ログインに失敗しました。会社ドメイン・ログインID・パスワードをご確認ください。（詳細: " +
                   httpDetail(body) + "）";
        case 403:
            // An absent code compares unequal to a filled optional, so a 403 whose body carries no
            // code gets the general refusal below.
            if (ServerErrorBody::parse(body).code == std::optional<std::string>("FIRST_TIME_LOGIN")) {
                return "初回パスワード設定が完了していません。Web版でパスワードの設定を行ってから、再度ログインしてください。";
            }
            return "操作が拒否されました。（詳細: " + httpDetail(body) + "）";
        case 412:
            return "法人設定により、二要素認証の設定が必須となっています。Web版で二要素認証の設定を行ってください。";
        default:
            return "サーバーエラー (HTTP " + std::to_string(status) + "): " + httpDetail(body);
    }
}

// Shared by the conflict case and by sync status 1, so the user reads the same sentence whichever
// way the clash was reported.
const char* const conflictMessage = "すでに別のユーザーにより更新されているため更新できません（Conflict）。";

std::string syncFailedMessage(std::int64_t status) {
    switch (status) {
        case 1: return conflictMessage;
        case 2: return "操作が拒否されました。書き込み権限がありません（PermissionDenied）。";
        case 3: return "ファイル/フォルダの制限を超えました（LimitOver）。";
        // A status without a sentence of its own is shown as a number, so 7 appears as
        // "(status=7)" and can be quoted to support.
        default: return "サーバー側の処理に失敗しました (status=" + std::to_string(status) + ")。";
    }
}

}  // namespace

const char* caseName(DriveAPIError::Case c) {
    using C = DriveAPIError::Case;
    // There is no default branch, which lets a compiler warn when a new case is left out. The
    // return after the switch serves a value outside the enumeration.
    switch (c) {
        case C::http: return "http";
        case C::deviceRestricted: return "deviceRestricted";
        case C::syncFailed: return "syncFailed";
        case C::conflict: return "conflict";
        case C::invalidResponse: return "invalidResponse";
        case C::notLoggedIn: return "notLoggedIn";
        case C::loginTargetNotFound: return "loginTargetNotFound";
        case C::twoFactorRequired: return "twoFactorRequired";
        case C::deviceApplicationInvalidInput: return "deviceApplicationInvalidInput";
        case C::deviceApplicationFailed: return "deviceApplicationFailed";
        case C::contentUnavailable: return "contentUnavailable";
        case C::folderDepthLimit: return "folderDepthLimit";
        case C::deletionProtected: return "deletionProtected";
    }
    return "unknown";
}

// Completes the errors without a payload. For the others this first text is made from default
// values, such as status 0, and their factory must replace it.
DriveAPIError::DriveAPIError(Case c) : case_(c) { textual_ = textualForm(); }

DriveAPIError DriveAPIError::http(int status, const std::string& body) {
    DriveAPIError e(Case::http);
    e.status_ = status;
    // An invalid body is dropped whole rather than repaired, so both the user message and the log
    // form work on valid UTF-8.
    e.body_ = Platform::Unicode::isValidUtf8(body) ? body : std::string();
    // Has to follow the last payload assignment: textualForm() reads the members, and what() would
    // otherwise keep reporting status 0 and an empty body.
    e.textual_ = e.textualForm();
    return e;
}

DriveAPIError DriveAPIError::deviceRestricted(DriveDeviceStatus status) {
    DriveAPIError e(Case::deviceRestricted);
    e.deviceStatus_ = status;
    e.textual_ = e.textualForm();
    return e;
}

DriveAPIError DriveAPIError::syncFailed(std::int64_t status) {
    DriveAPIError e(Case::syncFailed);
    e.status_ = status;
    e.textual_ = e.textualForm();
    return e;
}

DriveAPIError DriveAPIError::conflict(std::optional<DriveNode> serverNode) {
    DriveAPIError e(Case::conflict);
    e.serverNode_ = std::move(serverNode);
    // Rendered after the move because it reads the member, which now owns the node; the parameter
    // has been moved from.
    e.textual_ = e.textualForm();
    return e;
}

std::string DriveAPIError::localizedDescription() const {
    switch (case_) {
        case Case::http: return httpMessage(status_, body_);
        // The deviceRestricted factory sets the status, so the notRegistered default is a fallback
        // that keeps an empty optional from being read.
        case Case::deviceRestricted: return noticeText(deviceStatus_.value_or(DriveDeviceStatus::notRegistered)).message;
        case Case::syncFailed: return syncFailedMessage(status_);
        case Case::conflict: return conflictMessage;
        case Case::invalidResponse: return "サーバーの応答を解釈できませんでした。";
        case Case::notLoggedIn: return "セッションの有効期限が切れました。再度ログインしてください。";
        case Case::loginTargetNotFound: return "会社ドメインまたはログインIDが見つかりません。入力内容をご確認ください。";
        case Case::twoFactorRequired:
            return "このアカウントは二要素認証が有効です。二要素認証はアプリからログインしてください。";
        case Case::deviceApplicationInvalidInput:
            return "申請に失敗しました。メッセージに絵文字など使用できない文字が含まれていないかご確認ください。";
        case Case::deviceApplicationFailed: return "申請に失敗しました。";
        case Case::contentUnavailable:
            return "ファイルの内容を取得できません。閲覧権限がないか、ウイルススキャン中・アップロード中の可能性があります。"
                   "しばらくしてから開き直してください。";
        case Case::folderDepthLimit: return "フォルダの階層上限を超えました（LimitOver）。";
        case Case::deletionProtected: return "他のユーザーが保護しているため削除できません。";
    }
    return {};
}

// Reads the current members and stores nothing itself. Keeping the result in textual_ is left to
// the constructor and the factories, so a new payload field needs handling both here and in its
// factory.
std::string DriveAPIError::textualForm() const {
    const std::string name = caseName(case_);
    switch (case_) {
        case Case::http:
            return name + "(status: " + std::to_string(status_) + ", body: " + quoted(body_) + ")";
        case Case::deviceRestricted:
            // A missing status prints as "-", which keeps the parentheses in place for anyone
            // scanning the log.
            return name + "(" + (deviceStatus_ ? rawValue(*deviceStatus_) : std::string("-")) + ")";
        case Case::syncFailed: return name + "(status: " + std::to_string(status_) + ")";
        case Case::conflict:
            // The node's id identifies it for support; its name stays out of the log.
            return name + "(serverNode: " +
                   (serverNode_ ? "DriveNode(nodeId: " + quoted(serverNode_->nodeId) + ")" : std::string("nil")) + ")";
        // The remaining cases carry no payload, so their name is the entire form.
        default: return name;
    }
}

std::string userMessage(const Platform::TransportError& error) {
    using K = Platform::TransportError::Kind;
    // The message depends on the kind alone. A kind outside the enumeration reaches the return
    // below and gets the same general text as `other`.
    switch (error.kind) {
        case K::timedOut: return "サーバーとの通信がタイムアウトしました。ネットワーク接続を確認して、もう一度お試しください。";
        case K::cannotConnect: return "サーバーに接続できませんでした。ネットワーク接続を確認してください。";
        case K::connectionLost: return "サーバーとの接続が切断されました。もう一度お試しください。";
        case K::cancelled: return "処理はキャンセルされました。";
        case K::secureConnection: return "サーバーとの安全な接続を確立できませんでした。";
        case K::badURL: return "接続先のURLが正しくありません。";
        case K::fileError: return "ファイルの読み書きに失敗しました。";
        case K::tooLarge: return "サーバーからの応答が大きすぎるため、受け取れませんでした。";
        case K::other: return "通信中にエラーが発生しました。";
    }
    return "通信中にエラーが発生しました。";
}

// The parameter has no name because its type, which selects this overload, is all that is used.
std::string userMessage(const DecodingError&) { return "データが正しい形式ではないため、読み込めませんでした。"; }
