/*
 * Builds the framework's errors and turns errors into text. The named factories all go through one
 * constructor, which sets the domain, the code and the what() text; an item is added afterwards
 * where there is one. Errors travel as std::exception_ptr, so from and describe rethrow the
 * pointer and catch it again to learn what it holds.
 */
#include "Platform/FileProvider/Error.h"

namespace Platform::FileProvider {

namespace {

std::string codeText(const std::string& domain, int code) {
    if (domain == Error::fileProviderDomain) {
        // There is no default: a code the enum does not name leaves the switch and gets the
        // general text at the end, with its domain and number.
        switch (static_cast<Error::Code>(code)) {
            case Error::Code::notAuthenticated: return "認証されていません。";
            case Error::Code::filenameCollision: return "同じ名前の項目がすでにあります。";
            case Error::Code::syncAnchorExpired: return "同期の基点が失効しました。";
            case Error::Code::serverUnreachable: return "サーバーに接続できません。";
            case Error::Code::noSuchItem: return "項目が見つかりません。";
            case Error::Code::cannotSynchronize: return "同期できません。";
            case Error::Code::excludedFromSync: return "同期の対象外です。";
            case Error::Code::domainNotFound: return "ドライブの登録が見つかりません。";
            case Error::Code::domainDisconnected: return "ドライブは切断されています。";
            case Error::Code::invalidDomain: return "ドライブの識別子が正しくありません。";
        }
    } else if (domain == Error::coreDomain) {
        if (code == Error::featureUnsupported) return "この操作には対応していません。";
        if (code == Error::fileReadNoPermission) return "ファイルを読み込む権限がありません。";
        if (code == Error::fileWriteOutOfSpace) return "ディスクの空き容量が足りません。";
    }
    return "エラー (" + domain + " " + std::to_string(code) + ")";
}

}  // namespace

Error::Error(std::string domain, int code, std::optional<std::string> localizedDescription)
    : domain_(std::move(domain)), code_(code), description_(std::move(localizedDescription)) {
    // Stored because what() returns a pointer into it. It reads the members, as the parameter
    // domain has been moved from; noSuchItem gives "FileProviderErrorDomain -1005".
    what_ = domain_ + " " + std::to_string(code_);
}

Error Error::fileProvider(Code code) { return Error(fileProviderDomain, static_cast<int>(code)); }

Error Error::nonExistentItem(const ItemIdentifier& identifier) {
    Error error(fileProviderDomain, static_cast<int>(Code::noSuchItem));
    // The item makes hasUserInfo true, unlike an error from fileProvider with the same code.
    error.item_ = identifier;
    return error;
}

Error Error::featureUnsupportedError() { return Error(coreDomain, featureUnsupported); }

Error Error::fileReadNoPermissionError(std::string localizedDescription) {
    return Error(coreDomain, fileReadNoPermission, std::move(localizedDescription));
}

Error Error::fileWriteOutOfSpaceError() { return Error(coreDomain, fileWriteOutOfSpace); }

bool Error::is(Code code) const { return domain_ == fileProviderDomain && code_ == static_cast<int>(code); }

// A given description wins even when it is an empty string.
std::string Error::localizedDescription() const { return description_ ? *description_ : codeText(domain_, code_); }

std::optional<Error> Error::from(const std::exception_ptr& error) {
    // std::rethrow_exception requires a pointer that is not null.
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return e;
    } catch (...) {
        return std::nullopt;
    }
}

std::string describe(const std::exception_ptr& error) {
    if (!error) return "";
    // Error derives from std::exception, so its handler must stay first; otherwise the text would
    // be what() instead of the localized description.
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return e.localizedDescription();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace Platform::FileProvider
