// Item name rules and sync exclusion.
#include "ExtensionTestSupport.h"

#include "Platform/Unicode.h"

namespace {

// One row of the exclusion table: a name, whether it is asked about as a folder, and the expected
// answer. The kind belongs in the row because the same name can be excluded as one kind and synced
// as the other, as "report.TMP" is.
struct ExclusionCase {
    std::string name;
    bool isFolder;
    bool excluded;
};

TEST(NameRules, ScratchAndSystemFilesAreExcludedFromSync) {
    // Near misses sit beside the matches. "setup.download" is excluded only as a folder and
    // "report.TMP" only as a file. The tmp extension matches in any case, yet ".ds_store" stays in
    // sync because that name is compared exactly.
    const std::vector<ExclusionCase> cases = {
        {"report.TMP", false, true},
        {"report.TMP", true, false},
        {"setup.download", true, true},
        {"setup.download", false, false},
        {"movie.part", false, true},
        {"big.crdownload", false, true},
        {"~$budget.xlsx", false, true},
        {"._photo.jpg", false, true},
        {".~lock.notes.odt#", false, true},
        {".~LOCK.Notes.odt#", false, true},
        {".~lock.notes.odt", false, false},
        {".DS_Store", false, true},
        {".ds_store", false, false},
        {".localized", false, true},
        {"Icon\r", false, true},
        {"Icon", false, false},
        {".DS_Store", true, false},
        {"~$budget", true, false},
        {"notes.tmp.txt", false, false},
        {"報告書.docx", false, false},
        // The extension of the lower-cased name, by full Unicode case mapping.
        {"ARCHIVE.ＴＭＰ", false, false},
        {"data.TmP", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileProviderExtension::isExcludedFromSync(c.name, c.isFolder), c.excluded)
            << c.name << (c.isFolder ? " (folder)" : " (file)");
    }
}

TEST(NameRules, NamesTheServiceRefusesAreInvalid) {
    // The length limit counts Unicode scalars, not bytes: "あ" takes three bytes in UTF-8, so these
    // 191 scalars are 573 bytes and still valid. One more "あ" makes 192 and is refused.
    std::string scalars191;
    for (int i = 0; i < 191; ++i) scalars191 += "あ";
    // "が" as "か" + combining voiced mark: two scalars for one character.
    std::string decomposed;
    for (int i = 0; i < 96; ++i) decomposed += "か\u3099";
    // Reserved device names are refused in any case and also before an extension, so "Con.txt" and
    // "nul.tar.gz" fail. Longer words and numbers outside the reserved ones pass: "CONSOLE",
    // "COM0", "LPT10".
    const std::vector<std::pair<std::string, bool>> cases = {
        {"report.pdf", true},
        {"", false},
        {scalars191, true},
        {scalars191 + "あ", false},
        {decomposed, false},  // 96 characters, 192 scalars
        {"a:b", false},
        {"tab\there", false},
        {"a\\b", false},
        {"a*b", false},
        {"a?b", false},
        {"a\"b", false},
        {"a<b", false},
        {"a>b", false},
        {"a|b", false},
        {"del\x7f", false},
        {"ends with dot.", false},
        {"ends with space ", false},
        {"ends with ideographic space\u3000", true},
        {"\u3000\u3000", false},
        {"   ", false},
        {"con", false},
        {"Con.txt", false},
        {"LPT9.log", false},
        {"nul.tar.gz", false},
        {"AUX", false},
        {"CONSOLE", true},
        {"COM0", true},
        {"LPT10", true},
        {"con2", true},
        {"prn.", false},
        // A line separator ends "." of the pattern, and the end of the name may follow one.
        {"CON.txt\u2028", false},
        {"CON.a\u2028b", true},
        {"NUL\u0085", false},
        // Bytes that are not UTF-8 are refused, never altered.
        {std::string("caf\xe9.txt"), false},
        {std::string("\xff\xfe"), false},
    };
    for (const auto& [name, valid] : cases) EXPECT_EQ(isValidItemName(name), valid) << name;
}

TEST(NameRules, SpacesAreOnlyTheTwoSpaceCharacters) {
    // The empty string counts as all spaces, since it holds no other character. The no-break space
    // U+00A0 is not one of the two accepted characters.
    EXPECT_TRUE(isAllSpaces(""));
    EXPECT_TRUE(isAllSpaces(" \u3000 "));
    EXPECT_FALSE(isAllSpaces("\u00a0"));
    EXPECT_FALSE(isAllSpaces(" a "));
}

TEST(NameRules, TheNoticeNamesTheItemAndTheRules) {
    // The middle of the message is the same for both flags; only the last sentence changes. False
    // tells the user that renaming will let the item sync, true that the former name was put back.
    const std::string rules = "は同期できません。名前に \\ / : * ? \" < > | や末尾のピリオド・空白、"
                              "CON などの予約された名前は使えません（Windows と共通の制限）。";
    EXPECT_EQ(invalidNameMessage("a:b", false), "a:b" + rules + "名前を変更すると同期されます。");
    EXPECT_EQ(invalidNameMessage("a:b", true), "a:b" + rules + "元の名前に戻しました。");
    EXPECT_EQ(std::string(invalidNameNoticeTitle), "名前に使用できない文字が含まれています");
    // The notice shows a name that is not UTF-8 with its bad byte replaced.
    EXPECT_EQ(invalidNameMessage(std::string("caf\xe9"), false), "caf\uFFFD" + rules + "名前を変更すると同期されます。");
}

TEST(NameRules, NamesInEitherNormalizationFormFollowTheSameRules) {
    std::string nfc = "プロジェクト.tmp";
    std::string nfd = "フ\u309Aロシ\u3099ェクト.tmp";
    // These two checks guard the premise: the strings must differ in bytes and still be
    // canonically equal, or the expectations below would test one form twice.
    ASSERT_NE(nfc, nfd);
    ASSERT_TRUE(Platform::Unicode::canonicallyEqual(nfc, nfd));
    EXPECT_TRUE(FileProviderExtension::isExcludedFromSync(nfc, false));
    EXPECT_TRUE(FileProviderExtension::isExcludedFromSync(nfd, false));
    EXPECT_TRUE(isValidItemName(Platform::Unicode::nfc(nfd)));
    EXPECT_TRUE(isValidItemName(nfd));
}

}  // namespace
