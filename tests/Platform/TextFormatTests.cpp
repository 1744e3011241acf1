/*
 * Checks the text shown to users: local times and dates in a fixed format, and macOS wording
 * replaced by words for this desktop. The time tests compare exact strings while changing the
 * locale and the time zone, both of which are state of the whole process. The wording test runs a
 * table of texts through one function.
 */
#include "Platform/LocalTime.h"
#include "Platform/PlatformWords.h"
#include "tests/support/TestEnvironment.h"

#include <clocale>
#include <cstdlib>

namespace {

class TextFormatTest : public VelmoraTest::IsolatedTest {};

TEST_F(TextFormatTest, TimesAndDatesReadTheSameInEveryLocale) {
    struct Case {
        Platform::TimePoint at;
        const char* time;
        const char* date;
    };
    // Hours, months and days carry no leading zero while minutes and seconds do. Midnight is 0:00,
    // and 999 milliseconds are dropped, so the last moment of the year does not round into the
    // next.
    const std::vector<Case> cases{
        {localTime(2025, 3, 4, 9, 5, 7), "9:05:07", "2025/3/4 9:05"},
        {localTime(2025, 12, 31, 23, 59, 59, 999), "23:59:59", "2025/12/31 23:59"},
        {localTime(2026, 1, 1, 0, 0, 0), "0:00:00", "2026/1/1 0:00"},
        {localTime(2024, 10, 10, 10, 10, 10), "10:10:10", "2024/10/10 10:10"},
    };
    for (const char* lang : {"C", "en_US.UTF-8", "de_DE.UTF-8", "ja_JP.UTF-8"}) {
        setenv("LANG", lang, 1);
        // The empty name makes the C library read the environment again, so LANG has to be set
        // first.
        std::setlocale(LC_ALL, "");
        for (const auto& c : cases) {
            EXPECT_EQ(Platform::LocalTime::timeOfDay(c.at), c.time) << lang;
            EXPECT_EQ(Platform::LocalTime::numericDateTime(c.at), c.date) << lang;
        }
    }
    std::setlocale(LC_ALL, "C");
}

TEST_F(TextFormatTest, TimesAndDatesFollowTheTimeZone) {
    auto at = Platform::fromUnixSeconds(1741046707);  // 2025-03-04 00:05:07 UTC
    EXPECT_EQ(Platform::LocalTime::numericDateTime(at), "2025/3/4 9:05");
    EXPECT_EQ(Platform::LocalTime::timeOfDay(at), "9:05:07");
    // The new zone must take effect on the next call. New York is five hours behind UTC on this
    // date, so 00:05 becomes 19:05 on the day before.
    setTimeZone("America/New_York");
    EXPECT_EQ(Platform::LocalTime::numericDateTime(at), "2025/3/3 19:05");
    EXPECT_EQ(Platform::LocalTime::timeOfDay(at), "19:05:07");
}

TEST_F(TextFormatTest, TextsNamingTheOtherDesktopTakeThisDesktopsWords) {
    using Platform::PlatformWords::adapt;
    struct Case {
        const char* text;
        const char* adapted;
    };
    // Spaces that set a Latin word off from Japanese text go with the word, while those in the
    // English sentence stay. Only whole words match, so "Finders" and "Macintosh" are untouched,
    // and the folder phrase is replaced with or without its brackets. A text with nothing to
    // replace comes back unchanged.
    for (const auto& c : std::vector<Case>{
             {"Finder で開く", "ファイルマネージャで開く"},
             {"Finder に表示", "ファイルマネージャに表示"},
             {"ログを Finder で表示", "ログをファイルマネージャで表示"},
             {"Finder", "ファイルマネージャ"},
             {"「アプリケーション」フォルダから起動してください", "インストール先のフォルダから起動してください"},
             {"Finder で VelmoraDrive を「アプリケーション」フォルダへ移動してから、もう一度起動してください。",
              "ファイルマネージャで VelmoraDrive をインストール先のフォルダへ移動してから、もう一度起動してください。"},
             {"launch: アプリケーションフォルダ以外から起動されたため終了します（",
              "launch: インストール先のフォルダ以外から起動されたため終了します（"},
             {"この Mac から Velmora Drive の設定", "このコンピュータから Velmora Drive の設定"},
             {"macOS にログインしたときに Velmora Drive を起動します。",
              "デスクトップにログインしたときに Velmora Drive を起動します。"},
             {"競合やエラーを macOS の通知センターに表示します。", "競合やエラーをデスクトップの通知センターに表示します。"},
             {"システム設定 > 通知 で Velmora Drive の通知を許可してください。",
              "デスクトップの設定 > 通知 で Velmora Drive の通知を許可してください。"},
             {"システム設定を開く", "デスクトップの設定を開く"},
             {"ブラウザでダウンロードしたディスクイメージ（dmg）を開き", "ブラウザでダウンロードしたアーカイブ（tar）を開き"},
             {"Open in Finder now", "Open in ファイルマネージャ now"},
             {"Finders keep Macintosh", "Finders keep Macintosh"},
             {"Velmora Drive ヘルプ", "Velmora Drive ヘルプ"},
         }) {
        EXPECT_EQ(adapt(c.text), c.adapted) << c.text;
    }
}

}  // namespace
