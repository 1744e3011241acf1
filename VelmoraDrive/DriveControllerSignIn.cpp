// Signing in: the password sign-in with its two-factor and device steps, single sign-on, and the
// completion that makes a new account active and starts syncing.
//
// The password, the codes, the tokens, the device token and the single sign-on session id are
// never written to a log line, a notice or the settings.
#include "VelmoraDrive/DriveController.h"

#include "Platform/Async/Async.h"
#include "Shared/DriveAPIClient.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveSettings.h"
#include "Shared/DriveSharedStateCredentials.h"
#include "Shared/DriveSharedStateMarks.h"
#include "Shared/DriveSignInRules.h"
#include "VelmoraDrive/DriveApplication.h"

#include "Platform/Files.h"

#include <cctype>

#include <cstdio>

namespace FP = Platform::FileProvider;
using namespace std::chrono_literals;
using DriveLog::Level;
using DriveSharedState::AccountScope;
using Platform::Async::offload;
using Platform::Async::Task;

namespace {

// Read afresh for each request, from inside the offloaded lambdas, so a token that
// submitDeviceApplication has just stored goes out with the next call. Without a stored credential
// the request is made with no device token.
std::optional<std::string> storedDeviceToken() {
    if (auto credential = DriveSharedState::loadDeviceCredential()) return credential->deviceToken;
    return std::nullopt;
}

// A random (version 4) UUID in lower case.
std::string newSessionId() {
    std::string text = Platform::Files::randomUUID();
    // The cast through unsigned char is needed because std::tolower is undefined for negative
    // values other than EOF, and plain char may be signed.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The user text of a failed sign-in request.
std::string loginErrorText(const std::exception_ptr& failure) {
    // Rethrowing is the only way to dispatch on the type held by an exception_ptr. The pointer
    // must not be null: callers come here only when no outcome was set, which means their catch
    // block filled it.
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return DriveAPIClient::loginErrorMessage(e);
    } catch (...) {
        return "ログインに失敗しました";
    }
}

// Shared by the two ways to reach the waiting state: a sign-in answered with pending, and an
// application that has just been sent.
const char* pendingTitle = "デバイスの申請完了";
const char* pendingMessage =
    "デバイスの申請が完了しました。\n現在、オーナーによる承認を待っています。承認が完了するまでしばらくお待ちください。";

}  // namespace

// MARK: Password sign-in

Task<> DriveController::login(std::string company, std::string loginId, std::string password) {
    // Company, login id and password are taken by value, so they live in the coroutine frame and
    // the lambda below can refer to them while this coroutine is suspended.
    errorMessage = std::nullopt;
    infoMessage = std::nullopt;
    if (!DriveSignInRules::canSubmit(company, loginId, password)) {
        errorMessage = std::string("入力内容に使用できない文字が含まれています。");
        co_return;
    }
    // Kept for submitTwoFactor, which receives only a code and still has to pass the company and
    // login id to handleLoginOutcome. Input refused by canSubmit does not overwrite them.
    pendingCompany = company;
    pendingLoginId = loginId;
    isBusy = true;
    std::optional<DriveLoginOutcome> outcome;
    std::exception_ptr failure;
    try {
        outcome = co_await offload([&](std::stop_token stop) {
            return DriveAPIClient::login(company, loginId, password, storedDeviceToken(), stop);
        });
    } catch (...) {
        failure = std::current_exception();
    }
    // The password is not kept beyond its request.
    std::fill(password.begin(), password.end(), '\0');
    if (outcome) handleLoginOutcome(*outcome, company, loginId);
    else errorMessage = loginErrorText(failure);
    // A completion that is running keeps the form busy until it ends.
    if (!isCompletingLogin) isBusy = false;
}

// Common end of the password, two-factor and single sign-on paths. It runs without suspending: a
// challenge or denial becomes the next authStep or a notice, and a success goes to applySuccess.
// Work that has to wait is spawned, so callers can read isCompletingLogin as soon as this returns.
void DriveController::handleLoginOutcome(const DriveLoginOutcome& outcome, const std::string& company,
                                         const std::string& loginId) {
    if (auto* challenge = std::get_if<DriveLoginOutcome::TwoFactorRequired>(&outcome.value)) {
        // The challenge token travels inside the step; submitTwoFactor takes it from there.
        authStep = DriveControllerTypes::TwoFactorStep{challenge->totpToken};
        return;
    }
    if (auto* denied = std::get_if<DriveLoginOutcome::DeviceDenied>(&outcome.value)) {
        const DriveDeviceDenial& denial = denied->denial;
        DriveLog::log(Level::info, "ログイン: 非承認端末（" + rawValue(denial.status) + "）");
        // An unregistered or rejected device still has something for the user to do, so it gets a
        // step carrying the application token. Pending and stopped leave nothing to fill in, so
        // the step is cleared and a notice shown.
        switch (denial.status) {
            case DriveDeviceStatus::notRegistered:
                authStep = DriveControllerTypes::DeviceApplicationStep{denial.applicationToken.value_or(""), false};
                break;
            case DriveDeviceStatus::pending:
                authStep = DriveControllerTypes::NoStep{};
                deviceNotice = DeviceNotice{pendingTitle, pendingMessage};
                break;
            case DriveDeviceStatus::rejected:
                authStep = DriveControllerTypes::DeviceRejectedStep{denial.applicationToken.value_or(""),
                                                                    denial.rejectionReason};
                break;
            case DriveDeviceStatus::stopped:
                authStep = DriveControllerTypes::NoStep{};
                deviceNotice = DeviceNotice{"この環境からはアクセスできません",
                                            "現在お使いの環境からはアクセスが制限されています。\n"
                                            "ご利用を再開したい場合は、オーナーへお問い合わせください。"};
                break;
        }
        // With a session held, this was a re-sign-in, and the drive already running must learn its
        // device status as well. The other two statuses record nothing here; sending the
        // application later records pending.
        if (session.get() &&
            (denial.status == DriveDeviceStatus::pending || denial.status == DriveDeviceStatus::stopped)) {
            Platform::Async::spawn(executor(), [weak = weak_from_this(), status = denial.status]() -> Task<> {
                if (auto self = weak.lock()) co_await self->applyDeviceStatusWhileSignedIn(status);
            });
        }
        return;
    }
    // std::get throws std::bad_variant_access for any other alternative, so a new kind of outcome
    // needs its own branch above.
    applySuccess(std::get<DriveLoginOutcome::Success>(outcome.value).response, company, loginId);
}

// Splits on whether a session is held. Without one, the full completion is spawned: account
// switch, storing and drive activation. With one, only the tokens and a few fields of the existing
// session are renewed, and the account must be the same.
void DriveController::applySuccess(const DriveLoginResponse& response, const std::string& company,
                                   const std::string& loginId) {
    // The login id in the answer wins over the one typed; the argument is only the fallback.
    const std::string signedInLoginId = response.loginId.value_or(loginId);
    DriveSharedState::Session fresh;
    fresh.domain = company;
    fresh.loginId = signedInLoginId;
    fresh.accessToken = response.userAccessToken.value_or("");
    fresh.refreshToken = response.refreshToken.value_or("");
    fresh.userId = response.userId;
    fresh.refreshedAt = now();
    fresh.maxFolderDepth = response.max_folder_depth;
    // Must be read before the next line clears authStep, since the waiting step is the only sign
    // that this success came from single sign-on. completeLogin stores it as the login type.
    const bool viaSSO = std::holds_alternative<DriveControllerTypes::SSOWaitingStep>(authStep.get());
    authStep = DriveControllerTypes::NoStep{};

    if (!session.get()) {
        if (isCompletingLogin) {
            // Two completions could register one account's domain while the other is active.
            DriveLog::log(Level::info, "ログイン: 完了処理中のため、重ねて届いたログイン結果を破棄");
            return;
        }
        // Set here and not left to completeLogin, because the spawned task may not have started
        // when login or submitTwoFactor checks the flag. They would then clear isBusy while the
        // completion was still to come.
        isCompletingLogin = true;
        isBusy = true;
        DriveSharedState::Account account{company, signedInLoginId, response.userId};
        Platform::Async::spawn(executor(), runCompletion(weak_from_this(), fresh, account, company, viaSSO));
        return;
    }

    // A re-sign-in of the signed-in account, to pick up a device the owner has approved.
    const DriveSharedState::Session held = *session.get();
    // The current account is preferred because it can carry a user id, which still matches after a
    // login id has changed. Without one, the held session's domain and login id decide.
    bool same;
    if (auto current = DriveSharedState::currentAccount()) {
        same = isSameAccount(*current, DriveSharedState::Account{company, signedInLoginId, response.userId});
    } else {
        same = held.domain == company && held.loginId == signedInLoginId;
    }
    if (!same) {
        errorMessage = "ログイン中のアカウント（" + held.loginId +
                       "）と別のユーザーではログインできません。先にログアウトしてください。";
        return;
    }
    // The stored session is the base and the held one the fallback, so fields this answer does not
    // renew keep their stored values. Domain and login id are not overwritten, even if the answer
    // names another login id for the same user.
    std::optional<DriveSharedState::Session> stored = DriveSharedState::loadSession();
    DriveSharedState::Session base = stored.value_or(held);
    base.accessToken = fresh.accessToken;
    base.refreshToken = fresh.refreshToken;
    // refreshTokensIfNeeded measures the age of the tokens from this time, so the new pair starts
    // a full renewal interval.
    base.refreshedAt = fresh.refreshedAt;
    // A known user id is never replaced, only a missing one filled in. The folder depth is
    // replaced only when the answer has one.
    if (!base.userId) base.userId = response.userId;
    if (response.max_folder_depth) base.maxFolderDepth = response.max_folder_depth;
    DriveSharedState::saveSession(base);
    session = base;
    isReloginForDevice = false;
    DriveLog::log(Level::info, "再ログイン成功（デバイス承認済み）: " + base.loginId);
    // Spawned because this function is not a coroutine, and only after the session holds the new
    // tokens. The weak pointer keeps a task that has not yet started from prolonging the
    // controller's life.
    Platform::Async::spawn(executor(), [weak = weak_from_this()]() -> Task<> {
        if (auto self = weak.lock()) co_await self->deviceRestrictionLifted();
    });
}

// MARK: Two-factor and device application

Task<> DriveController::submitTwoFactor(std::string code, bool useRecovery) {
    auto* step = std::get_if<DriveControllerTypes::TwoFactorStep>(&authStep.get());
    if (!step) co_return;
    // Copied before the first suspension: step points into authStep, which another action may
    // replace while the request runs.
    const std::string token = step->totpToken;
    errorMessage = std::nullopt;
    isBusy = true;
    std::optional<DriveLoginOutcome> outcome;
    std::exception_ptr failure;
    try {
        outcome = co_await offload([&](std::stop_token stop) {
            return useRecovery ? DriveAPIClient::verifyTwoFactorRecovery(token, code, storedDeviceToken(), stop)
                               : DriveAPIClient::verifyTwoFactorCode(token, code, storedDeviceToken(), stop);
        });
    } catch (...) {
        failure = std::current_exception();
    }
    // A failure leaves authStep untouched, so the user can enter another code against the same
    // challenge token.
    if (outcome) handleLoginOutcome(*outcome, pendingCompany, pendingLoginId);
    else errorMessage = loginErrorText(failure);
    if (!isCompletingLogin) isBusy = false;
}

void DriveController::beginDeviceApplication() {
    auto* step = std::get_if<DriveControllerTypes::DeviceRejectedStep>(&authStep.get());
    if (!step) return;
    // The copy must come first, as assigning authStep below destroys the step that owns this
    // string.
    const std::string token = step->applicationToken;
    errorMessage = std::nullopt;
    // The flag is true for an application that follows a rejection; handleLoginOutcome passes
    // false for a device not yet registered.
    authStep = DriveControllerTypes::DeviceApplicationStep{token, true};
}

Task<> DriveController::submitDeviceApplication(std::string message) {
    auto* step = std::get_if<DriveControllerTypes::DeviceApplicationStep>(&authStep.get());
    if (!step) co_return;
    const std::string token = step->applicationToken;
    errorMessage = std::nullopt;
    isBusy = true;
    std::optional<std::string> deviceToken;
    std::exception_ptr failure;
    try {
        // Applying and storing the assigned token form one offloaded operation, so an exception
        // from either ends in the failure branch and no notice is shown.
        deviceToken = co_await offload([&](std::stop_token stop) {
            std::string assigned = DriveAPIClient::applyForDevice(token, message, storedDeviceToken(), stop);
            // Stored before the notice: every later request of the three programs sends it.
            DriveSharedState::saveDeviceCredential(DriveSharedState::DeviceCredential{assigned},
                                                   DriveSharedState::deviceKeychainAccount,
                                                   DriveSharedState::legacyDeviceFile());
            return assigned;
        });
    } catch (...) {
        failure = std::current_exception();
    }
    // The application step stays in place here, so the user can send the message again.
    if (failure) {
        errorMessage = DriveApplication::failureText(failure);
        isBusy = false;
        co_return;
    }
    authStep = DriveControllerTypes::NoStep{};
    DriveLog::log(Level::info, "デバイス制限解除申請を送信しました");
    deviceNotice = DeviceNotice{pendingTitle, pendingMessage};
    // Does nothing during a first sign-in, when no session exists; the notice above is then the
    // whole result.
    co_await applyDeviceStatusWhileSignedIn(DriveDeviceStatus::pending);
    isBusy = false;
}

// Records a restriction for the signed-in account: first in the shared state, then in the
// controller's own field, then by posting pending notifications. Clearing isReloginForDevice ends
// a re-sign-in that was answered with a restriction instead of tokens.
Task<> DriveController::applyDeviceStatusWhileSignedIn(DriveDeviceStatus status) {
    if (!session.get()) co_return;
    isReloginForDevice = false;
    // Read once before the hop and handed to AccountScope on the worker, so the record does not
    // depend on which account is active by the time the worker runs.
    const std::optional<DriveSharedState::Account> account = DriveSharedState::currentAccount();
    co_await offload([&] {
        AccountScope scope(account);
        DriveSharedState::recordDeviceRestriction(status, true);
    });
    deviceRestriction = status;
    co_await postPendingNotifications();
}

// Only opens the login form; the current session stays in place. That is why the following success
// takes the renewal branch of applySuccess and not a full completion. A success, a recorded
// restriction or a sign-out clears the flag.
void DriveController::beginRelogin() {
    errorMessage = std::nullopt;
    infoMessage = std::nullopt;
    isReloginForDevice = true;
    selectedSection = Section::login;
    showMainWindow();
}

// MARK: Single sign-on

void DriveController::startSSOLogin(const std::string& company) {
    errorMessage = std::nullopt;
    infoMessage = std::nullopt;
    const std::string sessionId = newSessionId();
    // No address means the company name was not usable. Returning here leaves authStep and any
    // wait already running as they were.
    std::optional<std::string> address = DriveAPIClient::ssoLoginURL(company, sessionId);
    if (!address) {
        errorMessage = std::string("専用ドメインは半角英数字とハイフンで入力してください。");
        return;
    }
    // This step marks the sign-in as single sign-on: cancelLogin acts only while it is set, and
    // applySuccess derives the login type from it.
    authStep = DriveControllerTypes::SSOWaitingStep{sessionId, company};
    if (parts_.workspace) parts_.workspace->openURL(*address);
    DriveLog::log(Level::info, "SSO ログインを開始（ブラウザ）");
    // One wait at a time: the one replaced would otherwise sign in behind the new one.
    ssoTask.cancel();
    ssoTask = Platform::Async::spawn(executor(), ssoWait(weak_from_this(), sessionId, company));
}

// Polls with the session id given to the browser until an answer other than processing arrives. It
// holds only a weak pointer while sleeping and polling, so a wait does not keep the controller
// alive; the strong one taken after each poll is released at the end of that pass.
Task<> DriveController::ssoWait(std::weak_ptr<DriveController> weak, std::string sessionId, std::string company) {
    int processing = 0;
    for (;;) {
        // The pause comes before every poll, the first included. sleepFor returns false when the
        // task is cancelled, which ends the wait without a message.
        if (!co_await Platform::Async::sleepFor(3s)) co_return;
        std::optional<DriveSSOOutcome> outcome;
        std::exception_ptr failure;
        try {
            outcome = co_await offload([&](std::stop_token stop) {
                return DriveAPIClient::pollSSO(sessionId, storedDeviceToken(), stop);
            });
        } catch (...) {
            failure = std::current_exception();
        }
        // A cancelled wait drops whatever its last poll answered, silently.
        if (co_await Platform::Async::isCancelled()) co_return;
        auto self = weak.lock();
        if (!self) co_return;
        // One failed poll ends the whole sign-in; there is no retry.
        if (failure) {
            self->errorMessage = loginErrorText(failure);
            self->authStep = DriveControllerTypes::NoStep{};
            co_return;
        }
        if (std::holds_alternative<DriveSSOOutcome::Processing>(outcome->value)) {
            // Counted before the comparison, so the limit is the number of processing answers that
            // ends the wait. With a limit of 3, the third such answer gives the timeout, after
            // about 9 seconds plus the time of the requests.
            if (++processing >= ssoPollLimit) {
                self->errorMessage = std::string("SSO ログインがタイムアウトしました。");
                self->authStep = DriveControllerTypes::NoStep{};
                co_return;
            }
            continue;
        }
        if (std::holds_alternative<DriveSSOOutcome::Failed>(outcome->value)) {
            self->errorMessage = std::string("SSO ログインに失敗しました。");
            self->authStep = DriveControllerTypes::NoStep{};
            co_return;
        }
        if (auto* denied = std::get_if<DriveSSOOutcome::DeviceDenied>(&outcome->value)) {
            // The empty login id is harmless, because the denial branch reads neither the company
            // nor the login id.
            self->handleLoginOutcome(DriveLoginOutcome{DriveLoginOutcome::DeviceDenied{denied->denial}}, company, "");
            co_return;
        }
        const DriveLoginResponse& response = std::get<DriveSSOOutcome::Success>(outcome->value).response;
        // authStep is left as the waiting step until this call, so that applySuccess can still see
        // where the success came from.
        self->handleLoginOutcome(DriveLoginOutcome{DriveLoginOutcome::Success{response}}, company,
                                 response.loginId.value_or(""));
        co_return;
    }
}

void DriveController::cancelLogin() {
    if (!std::holds_alternative<DriveControllerTypes::SSOWaitingStep>(authStep.get())) return;
    // Cancels the task as well as clearing the step. A poll already under way may still be
    // answered, but ssoWait checks for cancellation before it uses the answer.
    cancelSSO();
    errorMessage = std::nullopt;
    infoMessage = std::string("ログインをキャンセルしました");
    DriveLog::log(Level::info, "SSO ログインをキャンセル");
}

// MARK: Completion and account switch

Task<> DriveController::runCompletion(std::weak_ptr<DriveController> weak, DriveSharedState::Session newSession,
                                      DriveSharedState::Account account, std::string company, bool viaSSO) {
    // From here the strong pointer keeps the controller alive until completeLogin ends, so a
    // completion is not cut off halfway by its owner going away.
    auto self = weak.lock();
    if (!self) co_return;
    co_await self->completeLogin(std::move(newSession), std::move(account), std::move(company), viaSSO);
}

// The order matters: the old account's domain goes first, then the session is stored, then it is
// published in the controller, and only then is the drive activated. Both exits must clear
// isCompletingLogin and isBusy, or later first sign-ins would be discarded and the form would stay
// busy.
Task<> DriveController::completeLogin(DriveSharedState::Session newSession, DriveSharedState::Account account,
                                      std::string company, bool viaSSO) {
    isCompletingLogin = true;
    isBusy = true;
    co_await switchAccountIfNeeded(account);
    std::shared_ptr<Platform::Defaults> settings = parts_.settings;
    bool stored = co_await offload([&] {
        AccountScope scope(account);
        if (!DriveSharedState::storeSession(newSession)) return false;
        // Reached only once the session is stored, so a failed sign-in does not change the
        // remembered login or login type.
        DriveSettings::rememberLogin(company, newSession.loginId);
        if (settings) settings->set(DriveSettings::Key::loginType,
                                      DriveSettings::rawValue(viaSSO ? DriveSettings::LoginType::sso
                                                                     : DriveSettings::LoginType::basic));
        return true;
    });
    if (!stored) {
        // Without a stored session the file provider cannot sign in: a drive activated now would
        // mount empty while the window showed a synced state. The sign-in fails instead.
        DriveLog::log(Level::error, "ログイン: セッションをキーリングに保存できないため中止: " + newSession.loginId);
        errorMessage = std::string(sessionNotStoredText);
        isCompletingLogin = false;
        isBusy = false;
        co_return;
    }
    session = newSession;
    authExpired = false;
    // The health loop serves the signed-out state only; signOut starts it again.
    stopHealthTask();
    DriveLog::log(Level::info, "ログイン成功: " + newSession.loginId);
    // isBusy stays set during activation, which also makes requestLogout return without a prompt
    // until the drive is up.
    co_await activateDrive();
    isCompletingLogin = false;
    isBusy = false;
}

// The domain must match; then user ids decide if both sides have one, otherwise login ids. In one
// domain, login "u1" with id 7 and "u2" with id 7 are the same account, "u1" with id 7 and "u1"
// with id 8 are not, and "u1" without an id matches "u1" with id 7.
bool DriveController::isSameAccount(const DriveSharedState::Account& a, const DriveSharedState::Account& b) {
    if (a.domain != b.domain) return false;
    if (!a.userId || !b.userId) return a.loginId == b.loginId;
    return *a.userId == *b.userId;
}

// The previous account's domain is removed while that account is still the active one, and the new
// account becomes active only afterwards. With no previous account, or the same one, nothing is
// removed.
Task<> DriveController::switchAccountIfNeeded(DriveSharedState::Account account) {
    if (auto previous = DriveSharedState::currentAccount(); previous && !isSameAccount(*previous, account)) {
        DriveLog::log(Level::info, "アカウント切替: " + previous->loginId + " → " + account.loginId +
                                       "（前のメタデータは保持）");
        co_await removeDomainPreservingUnsent(makeDomain(*previous));
    }
    // Runs even for the same account, so a user id or login id that is new in this answer reaches
    // the active account record.
    co_await offload([&] { DriveSharedState::setActiveAccount(account); });
}
