#include "FileProvider/UploadReporter.h"

#include "Platform/FileProvider/Error.h"
#include "Shared/DriveAPIError.h"
#include "Shared/JSONCoding.h"

#include <system_error>

std::string UploadReporter::shortErrorText(const std::exception_ptr& error) {
    if (!error) return "";
    try {
        std::rethrow_exception(error);
    } catch (const DriveAPIError& e) {
        switch (e.kind()) {
            case DriveAPIError::Case::conflict: return "競合（別のユーザーが更新済み / 同名が存在）";
            case DriveAPIError::Case::syncFailed:
                switch (e.status()) {
                    case 3: return "ファイル/フォルダの制限を超えました";
                    case 2: return "権限がないため操作が拒否されました";
                    case 1: return "同名のファイル/フォルダが存在します";
                    default: return "サーバーエラー (status=" + std::to_string(e.status()) + ")";
                }
            case DriveAPIError::Case::folderDepthLimit: return "フォルダの階層上限を超えました";
            case DriveAPIError::Case::notLoggedIn: return "認証エラー（再ログインが必要）";
            case DriveAPIError::Case::deviceRestricted: return "デバイス認証が必要なため送信を保留中";
            case DriveAPIError::Case::http: return "HTTP " + std::to_string(e.status());
            default: return e.localizedDescription();
        }
    } catch (const Platform::FileProvider::Error& e) {
        return e.localizedDescription();
    } catch (const Platform::TransportError& e) {
        return userMessage(e);
    } catch (const DecodingError& e) {
        return userMessage(e);
    } catch (const std::system_error& e) {
        // A file error's what() names its paths; its code's message does not.
        return e.code().message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "不明なエラー";
    }
}
