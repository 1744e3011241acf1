// The login page, the login form and the sign-in step sheet, offscreen, on the controller of the
// controller tests (emulator, in-process host, manual clock) running on the Qt loop.
#include "Platform/Unicode.h"
#include "Shared/DriveSettings.h"
#include "VelmoraDrive/Views/AuthStepSheet.h"
#include "VelmoraDrive/Views/BoxedTextEditor.h"
#include "VelmoraDrive/Views/LoginForm.h"
#include "VelmoraDrive/Views/LoginPage.h"
#include "VelmoraDrive/Views/Style.h"
#include "tests/Controller/ControllerFixture.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

namespace ControllerTest {
namespace {

namespace Steps = DriveControllerTypes;

// Tests drive the page two ways: through its widgets, found by object name, and by assigning
// controller fields directly. After a controller change, settle() must run before the page is
// read, since the redraw is queued; a handler's own effect on the form is read straight away.
class LoginViewTest : public ControllerFixture {
protected:
    // The page works on the controller, so it must go before the base class tears its side down.
    // Left to the destructor, the page would outlive that, as members are destroyed after TearDown
    // has returned.
    void TearDown() override {
        page.reset();
        ControllerFixture::TearDown();
    }
    LoginPage& showPage() {
        // A test that needs a signed-in controller or a step already set makes its own first. That
        // controller is used as it is, with its state kept and its health task left alone.
        if (!controller) {
            makeController();
            // The page is shown canned states: the signed-out health check would overwrite isOnline.
            controller->stopHealthTask();
            // A check in flight still lands once.
            runUntil([&] { return loop->inFlight() == 0; }, 1s);
        }
        page = std::make_unique<LoginPage>(controller);
        page->resize(640, 720);
        page->show();
        settle();
        return *page;
    }
    // The coalesced redraw of the last changes.
    void settle() {
        // Three passes, because an event handled in one pass can post more for the next. No clock
        // is advanced here, so timers on the manual clock stay where they are.
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    }
    // Searches all descendants of the page, or of the given widget, and matches both type and
    // name. The result is null when there is none, which the re-sign-in test uses to prove that a
    // checkbox was not created at all.
    template <typename T>
    T* find(const char* name, QWidget* in = nullptr) {
        QWidget* root = in ? in : static_cast<QWidget*>(page.get());
        return root->findChild<T*>(name);
    }
    // False both for a widget that does not exist and for one hidden itself or through a parent
    // below the root. isVisibleTo asks whether it would be seen if the root were shown, so the
    // root's own visibility plays no part.
    bool shown(const char* name, QWidget* in = nullptr) {
        QWidget* root = in ? in : static_cast<QWidget*>(page.get());
        auto* widget = root->findChild<QWidget*>(name);
        return widget && widget->isVisibleTo(root);
    }
    // setText replaces the whole text and emits textChanged but not textEdited, so what the form
    // does in answer cannot hang on the latter. It also works on a disabled field.
    void type(const char* field, const QString& text) { find<QLineEdit>(field)->setText(text); }
    Platform::Defaults& settings() { return DriveSettings::defaults(); }
    void storeDevice() {
        DriveSharedState::saveDeviceCredential(DriveSharedState::DeviceCredential{device},
                                               DriveSharedState::deviceKeychainAccount,
                                               DriveSharedState::legacyDeviceFile());
    }

    // Null until showPage(). find() and shown() start from it when no other widget is given, so
    // showPage() has to come first.
    std::unique_ptr<LoginPage> page;
};

TEST_F(LoginViewTest, TheFormChecksWhatIsTypedAndEnablesOnlyWhatCanBeSent) {
    showPage();
    // The three captions are the complaints under the fields; the last two flags are the enabled
    // states of the buttons. Password sign-in needs all three entries valid, the browser only a
    // valid company.
    struct Case {
        QString company, loginId, password;
        bool companyCaption, loginIdCaption, passwordCaption, login, openBrowser;
    };
    // Empty fields give no caption, yet both buttons stay off. "acme-" fails on its trailing
    // hyphen and turns off both buttons, while the space in "ta ro" or "p@ss word" turns off login
    // alone. All rows use one page, so each also checks that the caption of the row before goes
    // away. The last row leaves valid entries for the steps below.
    for (const Case& c : {Case{"", "", "", false, false, false, false, false},
                          Case{"acme-", "taro", "p@ss-word", true, false, false, false, false},
                          Case{"acme", "ta ro", "p@ss-word", false, true, false, false, true},
                          Case{"acme", "taro", "p@ss word", false, false, true, false, true},
                          Case{"acme", "taro", "p@ss-word", false, false, false, true, true}}) {
        SCOPED_TRACE((c.company + " / " + c.loginId + " / " + c.password).toStdString());
        type("company", c.company);
        type("loginId", c.loginId);
        type("password", c.password);
        // No settle() before these reads: captions and buttons have to follow within the text
        // change itself.
        EXPECT_EQ(shown("companyCaption"), c.companyCaption);
        EXPECT_EQ(shown("loginIdCaption"), c.loginIdCaption);
        EXPECT_EQ(shown("passwordCaption"), c.passwordCaption);
        EXPECT_EQ(find<QPushButton>("login")->isEnabled(), c.login);
        EXPECT_EQ(find<QPushButton>("openBrowser")->isEnabled(), c.openBrowser);
    }
    // The caption is hidden by now, as the last row has a valid company; its text stays set all
    // the same.
    EXPECT_EQ(find<QLabel>("companyCaption")->text(), "半角英数字とハイフンで入力してください");
    EXPECT_EQ(find<QLineEdit>("password")->echoMode(), QLineEdit::Password);
    // Hiding the characters does not bind the input method. These hints ask it not to store what
    // is typed and not to offer it as a prediction later.
    EXPECT_TRUE(find<QLineEdit>("password")->inputMethodHints() & Qt::ImhSensitiveData);
    EXPECT_TRUE(find<QLineEdit>("password")->inputMethodHints() & Qt::ImhNoPredictiveText);

    // Return does nothing in the company and login id fields.
    QTest::keyClick(find<QLineEdit>("company"), Qt::Key_Return);
    QTest::keyClick(find<QLineEdit>("loginId"), Qt::Key_Return);
    // A sign-in would also empty the password field at once, as the end of this test shows, so the
    // kept text is a second proof that neither key started one.
    EXPECT_FALSE(controller->isBusy.get());
    EXPECT_EQ(find<QLineEdit>("password")->text(), "p@ss-word");

    // Offline: the label and disabled buttons, but Return in the password field still signs in,
    // and the field empties at once.
    storeDevice();
    // The faults are set for the health check alone. The login request still gets its normal
    // answer, which is how a sign-in can succeed while the controller believes it is offline.
    for (int i = 0; i < 3; ++i) service->addFault("healthcheck", answer(503));
    controller->startHealthTask();  // the service seen unreachable by the signed-out health check
    ASSERT_TRUE(runUntil([&] { return !controller->isOnline.get(); }));
    // Stopped as soon as the offline state is reached: once the queued 503 answers are used up, a
    // further check could turn isOnline back on before the page is read.
    controller->stopHealthTask();
    settle();
    EXPECT_TRUE(shown("offline"));
    EXPECT_EQ(Style::symbolLabelText(find<QWidget>("offline"))->text(), "サーバーに接続できない状態です。");
    EXPECT_FALSE(find<QPushButton>("login")->isEnabled());
    QTest::keyClick(find<QLineEdit>("password"), Qt::Key_Return);
    EXPECT_TRUE(find<QLineEdit>("password")->text().isEmpty());
    // The session can be there while the login is still being completed, so both are waited for
    // before the requests are counted.
    ASSERT_TRUE(runUntil([&] { return controller->session.get() && !controller->isCompletingLogin; }));
    // One key press, one request: Return neither sends twice nor is repeated by the offline state.
    EXPECT_EQ(service->requests("drive/auth/login").size(), 1u);
}

TEST_F(LoginViewTest, LoginTypeAndPreferencesAreWrittenAtOnce) {
    showPage();
    EXPECT_TRUE(find<QRadioButton>("basic")->isChecked());
    find<QRadioButton>("sso")->click();
    // Read without settle(), so the setting must be written inside the click handler and not with
    // a later redraw.
    EXPECT_EQ(settings().stringValue(DriveSettings::Key::loginType), "sso");
    EXPECT_FALSE(shown("loginId"));
    EXPECT_FALSE(shown("password"));
    EXPECT_TRUE(shown("openBrowser"));
    EXPECT_FALSE(shown("login"));

    auto* keep = find<QCheckBox>("keepLoginInfo");
    auto* autoLogin = find<QCheckBox>("autoLogin");
    // An assertion, since the next check proves nothing if the box was ticked from the start.
    ASSERT_FALSE(keep->isChecked());
    // Automatic login needs the kept login info, so ticking it ticks and locks the other box and
    // stores both. Unticking only unlocks: the other box keeps its tick, and it is up to the user
    // to clear it.
    autoLogin->click();
    EXPECT_TRUE(keep->isChecked());
    EXPECT_FALSE(keep->isEnabled());
    EXPECT_TRUE(settings().boolValue(DriveSettings::Key::autoLogin));
    EXPECT_TRUE(settings().boolValue(DriveSettings::Key::keepLoginInfo));
    autoLogin->click();
    EXPECT_TRUE(keep->isEnabled());
    EXPECT_TRUE(keep->isChecked());

    // The waiting row of a single sign-on, and its cancel.
    type("company", "acme");
    // click() does nothing on a disabled button, so the company has to be typed first; single
    // sign-on needs no more than that.
    find<QPushButton>("openBrowser")->click();
    settle();
    EXPECT_TRUE(shown("cancelSSO"));
    EXPECT_TRUE(shown("ssoWaiting"));
    // The login type and company are locked during the wait, so the form keeps showing what the
    // running sign-on was started with.
    EXPECT_FALSE(find<QRadioButton>("basic")->isEnabled());
    EXPECT_FALSE(find<QLineEdit>("company")->isEnabled());
    EXPECT_FALSE(page->sheet()) << "no sheet while single sign-on waits";
    find<QPushButton>("cancelSSO")->click();
    settle();
    // The user's own cancel is reported as information, not as an error, and the form is ready for
    // another try.
    EXPECT_TRUE(shown("openBrowser"));
    EXPECT_TRUE(shown("info"));
    EXPECT_FALSE(shown("error"));
}

TEST_F(LoginViewTest, ThePageFollowsSessionRestrictionReSignInStepAndMessages) {
    // signIn() comes before makeController() so that the stored session is there when the
    // controller starts. A controller already running would not pick it up by itself; the image
    // test below has to load it by hand.
    signIn();
    makeController();
    showPage();
    EXPECT_TRUE(shown("accountPanel"));
    // With a session the page holds no form at all, rather than a hidden one.
    EXPECT_FALSE(page->form());
    EXPECT_FALSE(shown("restrictionBanner"));

    // A restriction adds the banner above what is shown and does not replace the account panel.
    controller->deviceRestriction = DriveDeviceStatus::pending;
    settle();
    EXPECT_TRUE(shown("restrictionBanner"));
    EXPECT_TRUE(shown("accountPanel"));

    // The form takes the place of the account panel while the banner stays. Company and login id
    // are filled in from the session and locked, so the new sign-in is for the same account.
    controller->beginRelogin();
    settle();
    EXPECT_TRUE(shown("restrictionBanner"));
    ASSERT_TRUE(page->form());
    EXPECT_TRUE(page->form()->isRelogin());
    EXPECT_EQ(find<QLineEdit>("company")->text(), "acme");
    EXPECT_EQ(find<QLineEdit>("loginId")->text(), "taro");
    EXPECT_FALSE(find<QLineEdit>("company")->isEnabled());
    EXPECT_FALSE(find<QLineEdit>("loginId")->isEnabled());
    EXPECT_FALSE(find<QCheckBox>("keepLoginInfo"));
    EXPECT_TRUE(shown("reloginHeading"));
    // Changing the login type rearranges the fields, and that must not unlock the company.
    find<QRadioButton>("sso")->click();
    EXPECT_FALSE(find<QLineEdit>("company")->isEnabled());
    find<QPushButton>("cancelRelogin")->click();
    settle();
    EXPECT_FALSE(controller->isReloginForDevice.get());
    EXPECT_TRUE(shown("accountPanel"));

    // The two messages are independent: setting one does not take the other's place.
    controller->infoMessage = std::string("お知らせ");
    controller->errorMessage = std::string("エラー");
    settle();
    EXPECT_TRUE(shown("info"));
    EXPECT_TRUE(shown("error"));
    EXPECT_EQ(Style::symbolLabelText(find<QWidget>("error"))->text(), "エラー");

    // The device notice; its OK clears it.
    controller->deviceNotice = DriveController::DeviceNotice{"デバイスの申請完了", "本文"};
    settle();
    ASSERT_TRUE(page->deviceNoticeBox());
    EXPECT_EQ(page->deviceNoticeBox()->windowTitle(), "デバイスの申請完了");
    EXPECT_EQ(page->deviceNoticeBox()->text(), "デバイスの申請完了") << "the title is seen in the alert itself";
    EXPECT_EQ(page->deviceNoticeBox()->informativeText(), "本文");
    // Plain text, so that markup in a body appears as typed and is not interpreted. The label is
    // reached by the object name QMessageBox gives it internally, so a change of Qt could make
    // this lookup return null.
    EXPECT_EQ(page->deviceNoticeBox()->findChild<QLabel*>("qt_msgbox_informativelabel")->textFormat(), Qt::PlainText);
    page->deviceNoticeBox()->button(QMessageBox::Ok)->click();
    settle();
    EXPECT_FALSE(controller->deviceNotice.get());

    // A sign-in step shows the sheet; it goes when the step ends.
    for (const Steps::AuthStep& step : {Steps::AuthStep{Steps::TwoFactorStep{"t"}},
                                        Steps::AuthStep{Steps::DeviceRejectedStep{"a", std::nullopt}},
                                        Steps::AuthStep{Steps::DeviceApplicationStep{"a", false}}}) {
        controller->authStep = step;
        settle();
        ASSERT_TRUE(page->sheet());
        EXPECT_TRUE(page->sheet()->isVisible());
        // NoStep between the steps makes each of them open a sheet from nothing. A direct change
        // from one step to the next keeps the sheet, which the sheet test below covers.
        controller->authStep = Steps::NoStep{};
        settle();
        EXPECT_FALSE(page->sheet());
    }
}

TEST_F(LoginViewTest, CodeAndMessageFilters) {
    struct Case {
        std::string typed;
        bool recovery;
        std::string kept;
    };
    // Without recovery, up to six digits are kept: "12a34" loses its letter, the three-byte
    // character counts as one digit, and 6 is the sixth, so 789 is cut. Digits of other scripts
    // stay as they are. The literals are split before "6" because a hex escape swallows every hex
    // digit that follows it.
    for (const Case& c : {Case{"12a34\xEF\xBC\x95" "6789", false, "1234\xEF\xBC\x95" "6"},
                          Case{"abcd-efgh-ijkl-mnop-qrstu", true, "abcd-efgh-ijkl-mnop-q"},
                          Case{"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7xyz", true,
                               "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7xyz"},
                          Case{"١٢٣", false, "١٢٣"}}) {
        // A recovery code may hold letters and hyphens and is cut at 21 characters: four groups of
        // four with their hyphens make 20, so only the "q" of "qrstu" fits. The joined emoji must
        // come through unbroken.
        EXPECT_EQ(AuthStepSheet::filteredCode(c.typed, c.recovery), c.kept) << c.typed;
    }
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    EXPECT_EQ(Platform::Unicode::graphemeCount(family), 1u) << "an emoji sequence counts one";
    // Each character takes three bytes in UTF-8, so 450 bytes go in and 100 whole characters come
    // out: the limit counts what the user sees, not bytes.
    std::string long150;
    for (int i = 0; i < 150; ++i) long150 += "あ";
    EXPECT_EQ(Platform::Unicode::graphemeCount(AuthStepSheet::limitedMessage(long150)), 100u);
}

TEST_F(LoginViewTest, TheSheetEnablesOKByTheCodeLimitsTheMessageAndEscapeCancelsQuietly) {
    makeController();
    // Set before the page exists: a step already under way must open the sheet when the page is
    // built, not only when the step changes.
    controller->authStep = Steps::TwoFactorStep{"t"};
    showPage();
    AuthStepSheet* sheet = page->sheet();
    ASSERT_TRUE(sheet);
    auto* code = find<QLineEdit>("code", sheet);
    // Looked up inside its own step, because the application step has an "ok" button too and a
    // search of the whole sheet could return that one.
    auto* ok = sheet->findChild<QWidget*>("twoFactor")->findChild<QPushButton*>("ok");
    code->setText("12345");
    EXPECT_FALSE(ok->isEnabled());
    code->setText("123456");
    EXPECT_TRUE(ok->isEnabled());
    code->setText("12a34\xEF\xBC\x95" "6789");
    EXPECT_EQ(code->text().toStdString(), "1234\xEF\xBC\x95" "6");
    // The two kinds of code have different rules, so the switch drops what was typed. From here
    // one character is enough for OK, and the limit is 21 instead of 6.
    find<QPushButton>("switchCodeKind", sheet)->click();
    EXPECT_TRUE(code->text().isEmpty());
    EXPECT_FALSE(ok->isEnabled());
    code->setText("x");
    EXPECT_TRUE(ok->isEnabled());
    code->setText(QString(25, 'z'));
    EXPECT_EQ(code->text().size(), 21);

    // With the flag set, the explanation speaks of applying again.
    controller->authStep = Steps::DeviceApplicationStep{"a", true};
    settle();
    ASSERT_EQ(page->sheet(), sheet) << "a change of step keeps the sheet";
    EXPECT_EQ(find<QLabel>("explanation", sheet)->text().toStdString(),
              "デバイスの申請を再度行います。\n必要に応じてメッセージを入力し、申請を行ってください。");
    auto* message = find<BoxedTextEditor>("message", sheet);
    EXPECT_EQ(message->height(), 100);
    // This character is a single UTF-16 unit, so size() gives the same number the counter shows:
    // 150 go in, 100 stay.
    message->setPlainText(QString(150, QChar(u'あ')));
    EXPECT_EQ(message->toPlainText().size(), 100);
    EXPECT_EQ(find<QLabel>("counter", sheet)->text(), "100 / 100");

    // A reason of nothing but blanks counts as none, so the label ends after the standard text.
    controller->authStep = Steps::DeviceRejectedStep{"a", std::string(" \n ")};
    settle();
    EXPECT_EQ(find<QLabel>("rejection", sheet)->text().toStdString(),
              "デバイスの申請は、オーナーによって却下されました。\n内容をご確認の上、必要に応じて再申請を行うか、"
              "オーナーにお問い合わせください。");

    // Escape ends the step in the controller too, not just the window, and leaves no error message
    // behind.
    QTest::keyClick(sheet, Qt::Key_Escape);
    settle();
    EXPECT_TRUE(std::holds_alternative<Steps::NoStep>(controller->authStep.get()));
    EXPECT_FALSE(controller->errorMessage.get());
    EXPECT_FALSE(page->sheet());
}

TEST_F(LoginViewTest, EachStepOfTheSheetTakesItsOwnHeight) {
    makeController();
    controller->authStep = Steps::DeviceApplicationStep{"a", false};
    showPage();
    AuthStepSheet* sheet = page->sheet();
    ASSERT_TRUE(sheet);
    // Switches the step and returns the resulting height, checking on the way that the sheet is
    // still the same one, 420 wide. The checks on height would mean little if every step opened a
    // new sheet.
    auto heightOf = [&](const Steps::AuthStep& step) {
        controller->authStep = step;
        settle();
        EXPECT_EQ(page->sheet(), sheet);
        EXPECT_EQ(sheet->width(), 420);
        return sheet->height();
    };
    const int application = heightOf(Steps::DeviceApplicationStep{"a", false});
    const int twoFactor = heightOf(Steps::TwoFactorStep{"t"});
    const int rejected = heightOf(Steps::DeviceRejectedStep{"a", std::nullopt});
    // The application step holds a 100 px message box the others lack: neither keeps its room.
    EXPECT_LT(twoFactor + 60, application);
    EXPECT_LT(rejected + 60, application);
    // Back to the tall step, the sheet grows again, and every control of it is on the sheet.
    EXPECT_EQ(heightOf(Steps::DeviceApplicationStep{"a", false}), application);
    auto* ok = sheet->findChild<QWidget*>("deviceApplication")->findChild<QPushButton*>("ok");
    // The lower edge of the button, in the sheet's coordinates, has to leave at least 19 px below
    // it: on a sheet 400 high it may lie at 381 at most.
    EXPECT_LE(ok->mapTo(sheet, QPoint(0, ok->height())).y(), sheet->height() - 20 + 1);

    // A long rejection reason wraps at the sheet's width and is shown whole.
    heightOf(Steps::DeviceRejectedStep{"a", std::string("部署外の端末のため。") + std::string(20, 'x') + " 詳しくは管理者へ"});
    auto* rejection = sheet->findChild<QLabel*>("rejection");
    // heightForWidth gives the height the wrapped text needs at the label's present width; a
    // smaller label would cut off the last lines.
    EXPECT_GE(rejection->height(), rejection->heightForWidth(rejection->width()));
}

// Every state of the page to PNG, for a person to look at: into $VELMORA_SNAPSHOT_DIR when set.
TEST_F(LoginViewTest, EachStateGrabsToAnImage) {
    const QString directory = qEnvironmentVariableIsSet("VELMORA_SNAPSHOT_DIR")
                                  ? qEnvironmentVariable("VELMORA_SNAPSHOT_DIR")
                                  : QString::fromStdString((root / "snapshots").string());
    fs::create_directories(directory.toStdString());
    // Settles first so that the image has the latest controller changes. An empty grab or a failed
    // write fails the test, so it checks the drawing even when nobody looks at the images.
    auto save = [&](QWidget* widget, const QString& name) {
        settle();
        QImage image = widget->grab().toImage();
        EXPECT_FALSE(image.isNull()) << name.toStdString();
        EXPECT_TRUE(image.save(directory + "/" + name + ".png")) << name.toStdString();
    };
    // Stored before the page is built, so that the form opens with them; the browser button below
    // needs the company to be enabled.
    settings().set(DriveSettings::Key::company, "acme");
    settings().set(DriveSettings::Key::loginId, "taro");
    settings().set(DriveSettings::Key::keepLoginInfo, true);
    showPage();
    // The space makes the password invalid, so the first image shows a caption as well as the
    // error message.
    type("password", "p@ss word");
    controller->errorMessage = std::string("会社ドメインまたはログインIDが見つかりません。入力内容をご確認ください。");
    save(page.get(), "login-signed-out");
    controller->errorMessage = std::nullopt;
    find<QRadioButton>("sso")->click();
    find<QPushButton>("openBrowser")->click();
    save(page.get(), "login-sso-waiting");
    controller->cancelLogin();
    save(page.get(), "login-sso-cancelled");
    find<QRadioButton>("basic")->click();

    const std::vector<std::pair<QString, Steps::AuthStep>> steps{
        {"sheet-two-factor", Steps::TwoFactorStep{"t"}},
        {"sheet-device-application", Steps::DeviceApplicationStep{"a", false}},
        {"sheet-device-rejected", Steps::DeviceRejectedStep{"a", std::string("部署外の端末のため")}}};
    for (const auto& [name, step] : steps) {
        controller->authStep = step;
        // The sheet is made by the redraw, so sheet() can be asked for only after this.
        settle();
        ASSERT_TRUE(page->sheet());
        save(page->sheet(), name);
    }
    controller->authStep = Steps::NoStep{};
    controller->deviceNotice =
        DriveController::DeviceNotice{"デバイスの申請完了", "デバイスの申請が完了しました。\n現在、オーナーによる承認を待っています。"
                                                        "承認が完了するまでしばらくお待ちください。"};
    settle();
    ASSERT_TRUE(page->deviceNoticeBox());
    save(page->deviceNoticeBox(), "login-device-notice");
    page->deviceNoticeBox()->button(QMessageBox::Ok)->click();

    // signIn() changes only what is stored, so the session is loaded and handed to the running
    // controller. The restriction stays set for both images; the flag alone switches between the
    // form and the account panel.
    signIn();
    controller->session = DriveSharedState::loadSession();
    controller->deviceRestriction = DriveDeviceStatus::pending;
    controller->isReloginForDevice = true;
    save(page.get(), "login-re-sign-in");
    controller->isReloginForDevice = false;
    save(page.get(), "login-signed-in");
}

TEST_F(LoginViewTest, SymbolsMapToFreedesktopNamesAndAlwaysGiveAnIcon) {
    // A desktop may have no icon theme, or one without these names. The icon must be there
    // regardless, so a mapped name alone is not enough.
    for (const char* name : {"info.circle", "exclamationmark.triangle", "wifi.exclamationmark"}) {
        EXPECT_FALSE(Style::iconThemeName(name).isEmpty()) << name;
        EXPECT_FALSE(Style::symbol(name).isNull()) << name;
    }
    EXPECT_EQ(Style::iconThemeName("exclamationmark.triangle"), "dialog-warning");
}

}  // namespace
}  // namespace ControllerTest
