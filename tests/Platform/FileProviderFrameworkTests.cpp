// The file provider framework's value types, progress and completions.
#include "Platform/FileProvider/Completion.h"
#include "Platform/FileProvider/Domain.h"
#include "Platform/FileProvider/Error.h"
#include "Platform/FileProvider/Progress.h"
#include "Platform/Unicode.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace FP = Platform::FileProvider;

namespace {

// A handler that comes too late runs inside setCancellationHandler itself, so the count is already
// 1 when the call returns. The second cancel must not run it again.
TEST(FileProviderProgress, AHandlerSetAfterCancellationRunsAtOnce) {
    auto progress = FP::Progress::make(1);
    progress->cancel();
    int runs = 0;
    progress->setCancellationHandler([&] { ++runs; });
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(progress->isCancelled());
    EXPECT_TRUE(progress->stopToken().stop_requested());
    progress->cancel();
    EXPECT_EQ(runs, 1);
}

// Four threads race to cancel, and the 50 rounds give a rare interleaving more chances to show.
// Setting a second handler drops the first, which must then stay silent. The counts are read after
// the joins, when no thread can still change them.
TEST(FileProviderProgress, TheHandlerRunsOnceWhenManyCancelAtOnce) {
    for (int round = 0; round < 50; ++round) {
        auto progress = FP::Progress::make();
        std::atomic<int> runs{0};
        int replacedRuns = 0;
        progress->setCancellationHandler([&] { ++replacedRuns; });
        progress->setCancellationHandler([&] { ++runs; });
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) threads.emplace_back([&] { progress->cancel(); });
        for (auto& t : threads) t.join();
        EXPECT_EQ(runs.load(), 1);
        EXPECT_EQ(replacedRuns, 0);
    }
}

// The fraction is completed over total, so 1 of 4 gives 0.25. A total of zero gives 0, although
// one unit is completed, instead of a division by zero.
TEST(FileProviderProgress, UnitCounts) {
    FP::Progress progress(4);
    EXPECT_EQ(progress.fractionCompleted(), 0);
    progress.setCompletedUnitCount(1);
    EXPECT_EQ(progress.fractionCompleted(), 0.25);
    progress.setTotalUnitCount(0);
    EXPECT_EQ(progress.fractionCompleted(), 0);
}

// One of the eight calls wins and runs the body with 1; the other seven go to the second callback.
// The body adds its value, so a second run would show as 2.
TEST(FileProviderCompletion, OnceCallsTheBodyOnceAcrossThreads) {
    std::atomic<int> body{0}, repeats{0};
    auto completion = FP::once<int>([&](int value) { body += value; }, [&] { ++repeats; });
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { completion(1); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(body.load(), 1);
    EXPECT_EQ(repeats.load(), 7);
}

TEST(FileProviderIdentifiers, NoItemTextEqualsAContainer) {
    // A container is more than its text: an item made from the container's raw or encoded text
    // still differs from it. Only fromEncoded turns the encoded text back into the container.
    for (const auto& container :
         {FP::ItemIdentifier::rootContainer(), FP::ItemIdentifier::workingSet(), FP::ItemIdentifier::trashContainer()}) {
        EXPECT_NE(FP::ItemIdentifier(container.rawValue()), container);
        EXPECT_NE(FP::ItemIdentifier(container.encoded()), container);
        EXPECT_EQ(FP::ItemIdentifier::fromEncoded(container.encoded()), container);
        EXPECT_FALSE(container.isItem());
    }
    // Any text is a valid item identifier, the empty one included, and survives encoding and
    // decoding unchanged.
    for (const std::string& text : std::vector<std::string>{"", "r", "i:x", "0190a1b2-c3d4", "ノード/1"}) {
        FP::ItemIdentifier id(text);
        EXPECT_TRUE(id.isItem());
        EXPECT_EQ(id.rawValue(), text);
        EXPECT_EQ(FP::ItemIdentifier::fromEncoded(id.encoded()), id);
    }
    // Decoding is strict: text that encoded() would not have produced gives no identifier instead
    // of an item with that text.
    EXPECT_EQ(FP::ItemIdentifier::fromEncoded("x"), std::nullopt);
}

// The component is deliberately not valid UTF-8. A version that is proper text therefore cannot
// equal it by chance.
TEST(FileProviderVersions, TheNeverSyncedComponentEqualsNoTextVersion) {
    const auto& component = FP::ItemVersion::beforeFirstSyncComponent();
    EXPECT_FALSE(component.empty());
    EXPECT_FALSE(Platform::Unicode::isValidUtf8(component));
}

TEST(FileProviderTypes, TheTableOfTypes) {
    auto data = FP::UniformType::data();
    auto image = FP::UniformType::image();
    auto folder = FP::UniformType::folder();
    // The extension is matched without regard to case. The second argument is a type the result
    // has to conform to, which is why "png" under folder finds nothing further down.
    auto jpeg = FP::UniformType::fromFilenameExtension("JPG", data);
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->identifier(), "image/jpeg");
    EXPECT_TRUE(jpeg->conforms(image));
    EXPECT_TRUE(jpeg->conforms(data));
    EXPECT_FALSE(jpeg->conforms(folder));
    EXPECT_EQ(FP::UniformType::fromFilenameExtension("png", image)->identifier(), "image/png");
    EXPECT_EQ(FP::UniformType::fromFilenameExtension("pdf", data), std::nullopt);
    EXPECT_EQ(FP::UniformType::fromFilenameExtension("", data), std::nullopt);
    EXPECT_EQ(FP::UniformType::fromFilenameExtension("png", folder), std::nullopt);
    // Folders stand outside the data branch, whereas images lie within it. Conformance runs one
    // way, from the special type to the general one.
    EXPECT_FALSE(folder.conforms(data));
    EXPECT_TRUE(image.conforms(data));
    EXPECT_FALSE(data.conforms(image));
    EXPECT_EQ(FP::UniformType::fromIdentifier("image/heic"), FP::UniformType::fromFilenameExtension("heic", data));
    EXPECT_EQ(FP::UniformType::fromIdentifier("text/x-unknown"), std::nullopt);
}

TEST(FileProviderErrors, FrameworkErrorsAndOthersThatPassThrough) {
    // makeError yields an exception pointer and Error::from unpacks it again, so an error can
    // travel through code that knows nothing of this type.
    auto error = FP::makeError(FP::Error::Code::serverUnreachable);
    auto decoded = FP::Error::from(error);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->is(FP::Error::Code::serverUnreachable));
    EXPECT_EQ(decoded->code(), -1004);
    EXPECT_FALSE(decoded->hasUserInfo());

    // The identifier travels in the error's user info, so hasUserInfo is true here and false for
    // the plain error above.
    auto missing = FP::Error::nonExistentItem(FP::ItemIdentifier("n-1"));
    EXPECT_TRUE(missing.is(FP::Error::Code::noSuchItem));
    EXPECT_EQ(missing.itemIdentifier(), FP::ItemIdentifier("n-1"));
    EXPECT_TRUE(missing.hasUserInfo());

    auto unsupported = FP::Error::featureUnsupportedError();
    EXPECT_TRUE(unsupported.isCore(3328));
    // The number alone does not identify an error: 3328 belongs to the core errors, so the same
    // number cast to a framework code must not match.
    EXPECT_FALSE(unsupported.is(static_cast<FP::Error::Code>(3328)));
    EXPECT_EQ(FP::Error::fileReadNoPermissionError("読めません").localizedDescription(), "読めません");

    // An exception of another type is not turned into a framework error, and neither is a null
    // pointer. describe still finds a text for it, the one from what().
    auto foreign = std::make_exception_ptr(std::runtime_error("disk full"));
    EXPECT_EQ(FP::Error::from(foreign), std::nullopt);
    EXPECT_EQ(FP::Error::from(nullptr), std::nullopt);
    EXPECT_EQ(FP::describe(foreign), "disk full");
    EXPECT_EQ(FP::describe(error), "サーバーに接続できません。");
}

TEST(FileProviderDomains, IdentifiersThatCanNameADomain) {
    // The longest accepted identifier has 255 characters, and text beyond ASCII is allowed.
    for (const std::string& ok : std::vector<std::string>{"VelmoraDrive", "VelmoraDrive.acme-1234", "VelmoraDrive.営業-taro.y", std::string(255, 'a')}) {
        EXPECT_TRUE(FP::isValidDomainIdentifier(ok)) << ok;
    }
    // The explicit length 3 keeps the zero byte inside the string; without it the text would end
    // after "a" and be valid. The last entry is one character past the limit.
    for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", std::string("a\0b", 3), "a\nb", "a\x7f", std::string(256, 'a')}) {
        EXPECT_FALSE(FP::isValidDomainIdentifier(bad)) << bad;
    }
    // A slash would split the name into two path components, so it becomes an underscore. A name
    // that is empty or means the parent folder is replaced by the identifier.
    EXPECT_EQ(FP::folderNameForDisplayName("Velmora - taro/y", "id"), "Velmora - taro_y");
    EXPECT_EQ(FP::folderNameForDisplayName("..", "id"), "id");
    EXPECT_EQ(FP::folderNameForDisplayName("", "id"), "id");
}

}  // namespace
