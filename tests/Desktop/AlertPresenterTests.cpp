/*
 * Shows real Qt alerts and save panels, answers them as a user would, and checks what the
 * presenter's callback receives. Presenting returns at once and the answer arrives later, so a
 * test finds the dialog as the active modal widget, acts on it, and runs events until the callback
 * has been called. The callbacks refer to locals of the test, which is why the wait must end
 * before those go out of scope. Where alerts follow each other, the previous one must be gone
 * first, because only the active modal widget is looked up. The last test checks the language of
 * Qt's own texts.
 */
#include "Platform/Desktop/QtAlertPresenter.h"
#include "Platform/Desktop/QtTranslations.h"
#include "tests/Desktop/DesktopFixture.h"

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>

namespace fs = std::filesystem;

namespace {

class AlertPresenterTest : public VelmoraTest::DesktopTest {
protected:
    // Gives null when no modal widget is active or when it is not a message box, so tests assert
    // on the result before using it.
    static QMessageBox* shownBox() { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); }
    // The index is the button's place in the alert's list, carried in the object name. Position on
    // screen would not do, since QMessageBox orders its buttons by role and platform.
    static QPushButton* button(QMessageBox* box, int index) {
        return box->findChild<QPushButton*>(QStringLiteral("alertButton%1").arg(index));
    }

    Platform::QtAlertPresenter presenter;
};

// Button 0 is the destructive choice and button 1 the cancelling one. The tags in the second text
// are there to show that markup is not interpreted.
const Platform::Alert uninstallAlert{
    Platform::AlertStyle::warning,
    "Velmora Drive をアンインストールしますか？",
    "<b>未送信</b> の変更があります。",
    {{"アンインストール", true, false}, {"キャンセル", false, true}},
};

TEST_F(AlertPresenterTest, AnAlertShowsApplicationModalAndReturnsAtOnce) {
    std::vector<std::size_t> answers;
    presenter.present(uninstallAlert, [&](std::size_t index) { answers.push_back(index); });
    EXPECT_TRUE(answers.empty());  // no nested loop: the answer comes later

    QMessageBox* box = shownBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    EXPECT_EQ(box->text(), QStringLiteral("Velmora Drive をアンインストールしますか？"));
    EXPECT_EQ(box->informativeText(), QStringLiteral("<b>未送信</b> の変更があります。"));
    // Texts are never read as markup: the tags show as written.
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    // Qt keeps the informative text in a label of its own, found by Qt's internal object name, so
    // its format is checked apart from that of the main text.
    auto* informative = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
    ASSERT_NE(informative, nullptr);
    EXPECT_EQ(informative->textFormat(), Qt::PlainText);

    EXPECT_EQ(button(box, 0)->text(), QStringLiteral("アンインストール"));
    EXPECT_EQ(box->buttonRole(button(box, 0)), QMessageBox::DestructiveRole);
    EXPECT_EQ(box->defaultButton(), button(box, 1));  // Return never chooses the destructive one
    EXPECT_EQ(box->escapeButton(), button(box, 1));

    button(box, 0)->click();
    ASSERT_TRUE(waitFor([&] { return !answers.empty(); }));
    EXPECT_EQ(answers, std::vector<std::size_t>{0});
    // The answer can come before the box has closed, so the end of the modal state is waited for
    // separately.
    ASSERT_TRUE(waitFor([&] { return QApplication::activeModalWidget() == nullptr; }));
}

TEST_F(AlertPresenterTest, EachWayOfAnsweringGivesTheButtonsIndexOnce) {
    struct Case {
        const char* name;
        std::function<void(QMessageBox*)> answer;
        std::size_t index;
    };
    // All four ways must give index 1. Return belongs in the list because the default button is
    // the cancelling one when the first is destructive; index 0 takes a deliberate click, as in
    // the test above.
    for (const auto& c : std::vector<Case>{
             {"the cancel button", [](QMessageBox* box) { button(box, 1)->click(); }, 1},
             {"Escape", [](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Escape); }, 1},
             {"closing the alert", [](QMessageBox* box) { box->close(); }, 1},
             {"Return", [](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Return); }, 1},
         }) {
        // A list rather than a single value, so that a second call of the callback would show up.
        std::vector<std::size_t> answers;
        presenter.present(uninstallAlert, [&](std::size_t index) { answers.push_back(index); });
        QMessageBox* box = shownBox();
        ASSERT_NE(box, nullptr) << c.name;
        c.answer(box);
        ASSERT_TRUE(waitFor([&] { return !answers.empty(); })) << c.name;
        // One more round of events gives a repeated answer the chance to arrive before the list is
        // compared, for example one from the click and another from the closing that follows it.
        QCoreApplication::processEvents();
        EXPECT_EQ(answers, std::vector<std::size_t>{c.index}) << c.name;
        ASSERT_TRUE(waitFor([&] { return QApplication::activeModalWidget() == nullptr; })) << c.name;
    }
}

TEST_F(AlertPresenterTest, ReturnChoosesTheFirstButton) {
    std::optional<std::size_t> answer;
    // Neither button is given a flag here, so Return goes to button 0, unlike in the uninstall
    // alert.
    presenter.present({Platform::AlertStyle::warning, "更新を適用できませんでした", "", {{"ブラウザでダウンロード"}, {"閉じる"}}},
                      [&](std::size_t index) { answer = index; });
    QMessageBox* box = shownBox();
    ASSERT_NE(box, nullptr);
    QTest::keyClick(box, Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return answer.has_value(); }));
    EXPECT_EQ(answer, 0u);
}

TEST_F(AlertPresenterTest, AnAlertWithoutButtonsHasOneOK) {
    std::optional<std::size_t> answer;
    // With an empty list the presenter supplies the OK button itself and answers 0. A callback
    // must therefore not use the index to look into the alert's own list without checking that it
    // has entries.
    presenter.present({Platform::AlertStyle::informational, "アンインストールを完了します", "", {}},
                      [&](std::size_t index) { answer = index; });
    QMessageBox* box = shownBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->icon(), QMessageBox::Information);
    EXPECT_EQ(box->buttons().size(), 1);
    EXPECT_EQ(button(box, 0)->text(), QStringLiteral("OK"));
    QTest::keyClick(box, Qt::Key_Escape);  // its only button also answers Escape
    ASSERT_TRUE(waitFor([&] { return answer.has_value(); }));
    EXPECT_EQ(answer, 0u);
}

TEST_F(AlertPresenterTest, TheSavePanelAnswersAFileWithAnAllowedExtensionOrNothing) {
    fs::create_directories(root / "home" / "exports");
    Platform::SavePanel panel{"ログを書き出す", "VelmoraDrive-log-20261215-094107.zip", {"zip"}, root / "home" / "exports"};
    struct Case {
        // Null and the empty string differ: null cancels the panel, while an empty string leaves
        // the suggested name as it is and saves.
        const char* typed;  // none: cancel
        std::optional<fs::path> chosen;
    };
    // The extension is added, not exchanged: support.txt becomes support.txt.zip. The suggested
    // name already ends in .zip and stays unchanged. Cancelling still calls the callback, once,
    // with no file.
    for (const auto& c : std::vector<Case>{
             {"", root / "home" / "exports" / "VelmoraDrive-log-20261215-094107.zip"},
             {"support", root / "home" / "exports" / "support.zip"},
             {"support.txt", root / "home" / "exports" / "support.txt.zip"},
             {nullptr, std::nullopt},
         }) {
        std::vector<std::optional<fs::path>> answers;
        presenter.presentSavePanel(panel, [&](std::optional<fs::path> file) { answers.push_back(file); });
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("ログを書き出す"));
        EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
        if (c.typed == nullptr) {
            dialog->reject();
        } else {
            if (*c.typed) dialog->selectFile(QString::fromUtf8(c.typed));
            // QFileDialog declares accept as protected, so the slot is called by name through the
            // meta-object.
            QMetaObject::invokeMethod(dialog, "accept");  // the panel's Save button
        }
        ASSERT_TRUE(waitFor([&] { return !answers.empty(); })) << (c.typed ? c.typed : "cancel");
        EXPECT_EQ(answers, std::vector<std::optional<fs::path>>{c.chosen}) << (c.typed ? c.typed : "cancel");
        // The next case looks up the active modal widget again and must not find this dialog.
        ASSERT_TRUE(waitFor([&] { return QApplication::activeModalWidget() == nullptr; }));
    }
}

TEST_F(AlertPresenterTest, TheToolkitsOwnWordsAreJapanese) {
    ASSERT_TRUE(Platform::installToolkitTranslations()) << "the toolkit's translations are installed";
    EXPECT_TRUE(Platform::installToolkitTranslations()) << "once is enough";
    // An English word among the toolkit's texts: three Latin letters or more.
    const QRegularExpression english(QStringLiteral("[A-Za-z]{3,}"));
    // Only visible buttons and labels are searched. The file name field is left out because a name
    // such as log.zip would match the pattern. A button reading OK passes, having two letters. The
    // finds are joined into one string so that a failure prints the words themselves.
    auto englishTexts = [&](QWidget* root) {
        QStringList found;
        for (auto* button : root->findChildren<QAbstractButton*>()) {
            if (button->isVisible() && english.match(button->text()).hasMatch()) found << button->text();
        }
        for (auto* label : root->findChildren<QLabel*>()) {
            if (label->isVisible() && english.match(label->text()).hasMatch()) found << label->text();
        }
        return found.join(QStringLiteral(" | ")).toStdString();
    };

    Platform::SavePanel panel{"ログを書き出す", "log.zip", {"zip"}, root};
    bool answered = false;
    presenter.presentSavePanel(panel, [&](std::optional<fs::path>) { answered = true; });
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(englishTexts(dialog), "");
    dialog->reject();
    // The callback writes to a local, so it has to have run before the test moves on.
    ASSERT_TRUE(waitFor([&] { return answered; }));

    // The box is built without the presenter, so the texts of its standard buttons come from Qt's
    // translations. It is shown with show, which does not block, because hidden widgets are
    // skipped by the search.
    QMessageBox box(QMessageBox::Information, QStringLiteral("通知"), QStringLiteral("本文"), QMessageBox::Ok | QMessageBox::Cancel);
    box.show();
    EXPECT_EQ(box.button(QMessageBox::Cancel)->text().toStdString(), "キャンセル");
    EXPECT_EQ(englishTexts(&box), "");
}

}  // namespace
