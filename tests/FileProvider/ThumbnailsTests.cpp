// Thumbnails: the picture made of a downloaded image, the cache it is kept in, and serving it.
#include "FileProvider/ThumbnailImage.h"
#include "FileProvider/Thumbnails.h"
#include "tests/FileProvider/ExtensionTestSupport.h"
#include "tests/FileProvider/TestImages.h"

namespace ExtensionTest {
namespace {

namespace fs = std::filesystem;
namespace FP = Platform::FileProvider;
using ThumbnailImage::Size;

struct Colour {
    int r, g, b;
};

// The tolerance absorbs what scaling and lossy JPEG coding change, and the distance of the probe
// from the ideal corner: in a 256 × 85 gradient, pixel (2, 2) is about (2, 6, 64), yet it is
// compared with (0, 0, 64).
void expectColour(const TestImages::Decoded& picture, int x, int y, Colour expected, int tolerance = 24) {
    const unsigned char* p = picture.at(x, y);
    EXPECT_NEAR(p[0], expected.r, tolerance) << "at " << x << "," << y;
    EXPECT_NEAR(p[1], expected.g, tolerance) << "at " << x << "," << y;
    EXPECT_NEAR(p[2], expected.b, tolerance) << "at " << x << "," << y;
}

// Without a thumbnail the failure is recorded and an empty 0 × 0 picture comes back, since
// ADD_FAILURE does not end the test and a function that returns a value cannot use ASSERT.
TestImages::Decoded thumbnailOf(const std::string& image, int side = 2048) {
    auto jpeg = ThumbnailImage::makeJPEG(image, side);
    if (!jpeg) {
        ADD_FAILURE() << "no thumbnail";
        return {};
    }
    return TestImages::decode(*jpeg);
}

// MARK: The picture

TEST(ThumbnailImageTest, TheLongerEdgeIsBroughtDownToTheSideAndNeverEnlarged) {
    struct Case {
        Size in;
        int side;
        Size out;
    };
    // The shorter edge is scaled by the same ratio and rounded down: 4000 * 2048 / 6000 = 1365.3
    // gives 1365. It never drops to 0, though: 10 * 2048 / 60000 = 0.34 becomes 1. An image
    // already within the side keeps its size.
    for (const auto& c : std::vector<Case>{{{6000, 4000}, 2048, {2048, 1365}},
                                           {{4000, 6000}, 2048, {1365, 2048}},
                                           {{2048, 2048}, 2048, {2048, 2048}},
                                           {{100, 50}, 2048, {100, 50}},
                                           {{60000, 10}, 2048, {2048, 1}},
                                           {{3, 3}, 2, {2, 2}}}) {
        EXPECT_EQ(ThumbnailImage::fittedSize(c.in, c.side), c.out) << c.in.width << "x" << c.in.height;
    }
}

TEST(ThumbnailImageTest, JPEGAndPNGOfEveryKindBecomeAJPEGOfTheFittedSize) {
    struct Case {
        std::string name;
        std::string image;
        Size expected;
    };
    // Small images and a small side keep the test quick; the rule is the same at 2048.
    const int w = 600, h = 200, side = 256;
    auto rgb = TestImages::gradient(w, h);
    std::vector<unsigned char> rgba, gray;
    // One gradient feeds all the formats, so one set of expected colours serves them. The alpha is
    // fully opaque and leaves the colours alone; the grey image takes the green channel, a ramp
    // from top to bottom.
    for (std::size_t i = 0; i < rgb.size(); i += 3) {
        rgba.insert(rgba.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
        gray.push_back(rgb[i + 1]);
    }
    // 200 * 256 / 600 = 85.3, hence 85 for the images of 600 × 200. The small JPEG is below the
    // side of 256 and keeps its 240 × 80.
    const std::vector<Case> cases = {
        {"jpeg", TestImages::jpeg(w, h, rgb), {256, 85}},
        {"small jpeg", TestImages::jpeg(240, 80), {240, 80}},
        {"png", TestImages::png(w, h, PNG_FORMAT_RGB, rgb), {256, 85}},
        {"png with alpha", TestImages::png(w, h, PNG_FORMAT_RGBA, rgba), {256, 85}},
        {"16-bit png", TestImages::png(w, h, PNG_FORMAT_RGB, rgb, true), {256, 85}},
        {"grey png", TestImages::png(w, h, PNG_FORMAT_GRAY, gray), {256, 85}},
        {"interlaced png", TestImages::interlacedPNG(w, h, rgb), {256, 85}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto picture = thumbnailOf(c.image, side);
        // The sizes are asserted rather than expected: the probes below index the pixels by
        // position and need a picture of that size.
        ASSERT_EQ(picture.width, c.expected.width);
        ASSERT_EQ(picture.height, c.expected.height);
        // A grey picture has equal channels, so the red, green and blue values below cannot hold
        // for it; its size is still checked.
        if (c.name == "grey png") continue;
        // Red rises to the right and green downwards: the picture is the image, not a part of it.
        expectColour(picture, 2, 2, {0, 0, 64});
        // Near the far corner both ramps are almost at their end: at (253, 82) of 256 × 85 red is
        // 253 and green 248. A picture cropped from the top left would stay well below that.
        expectColour(picture, picture.width - 3, picture.height - 3, {255, 255, 64});
        expectColour(picture, picture.width / 2, picture.height / 2, {128, 128, 64});
    }
}

TEST(ThumbnailImageTest, ATransparentPNGIsLaidOnWhite) {
    std::vector<unsigned char> rgba;
    // The first 64 * 32 pixels, the upper half, are fully transparent and the rest opaque, yet all
    // are blue. A decoder that merely dropped the alpha would show blue at the top too.
    for (int i = 0; i < 64 * 64; ++i) rgba.insert(rgba.end(), {0, 0, 255, static_cast<unsigned char>(i < 64 * 32 ? 0 : 255)});
    auto picture = thumbnailOf(TestImages::png(64, 64, PNG_FORMAT_RGBA, rgba));
    // Rows 8 and 56 lie well away from the edge at row 32, where JPEG coding mixes the two halves.
    expectColour(picture, 32, 8, {255, 255, 255});
    expectColour(picture, 32, 56, {0, 0, 255});
}

TEST(ThumbnailImageTest, TheEXIFOrientationIsApplied) {
    // Quadrants of 400 × 200: red top left, green top right, blue bottom left, white bottom right.
    const Colour red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255}, white{255, 255, 255};
    // Three corners are enough to tell the eight orientations apart; the fourth follows from them.
    struct Case {
        int orientation;
        Size size;
        Colour topLeft, topRight, bottomLeft;
    };
    // Orientations 5 to 8 swap width and height. For 6 the stored picture is turned a quarter
    // clockwise: the blue bottom left moves to the top left, the red top left to the top right and
    // the white bottom right to the bottom left.
    const std::vector<Case> cases = {
        {1, {400, 200}, red, green, blue},   {2, {400, 200}, green, red, white}, {3, {400, 200}, white, blue, green},
        {4, {400, 200}, blue, white, red},   {5, {200, 400}, red, blue, green},  {6, {200, 400}, blue, red, white},
        {7, {200, 400}, white, green, blue}, {8, {200, 400}, green, white, red},
    };
    const std::string image = TestImages::jpeg(400, 200, TestImages::quadrants(400, 200));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.orientation);
        auto picture = thumbnailOf(TestImages::withOrientation(image, c.orientation));
        ASSERT_EQ(picture.width, c.size.width);
        ASSERT_EQ(picture.height, c.size.height);
        // Twenty pixels in from the corner is inside a quadrant in both shapes, the smallest
        // quadrant side being 100, and clear of the colour borders.
        expectColour(picture, 20, 20, c.topLeft);
        expectColour(picture, picture.width - 21, 20, c.topRight);
        expectColour(picture, 20, picture.height - 21, c.bottomLeft);
    }
}

TEST(ThumbnailImageTest, ImagesBeyondThePixelCapAndDataThatIsNoImageGetNone) {
    // The PNG of 64 × 64 is far below the cap and has a valid header; it is refused for its lack
    // of pixel data, not for its size. The others claim too many pixels or are not readable as
    // JPEG or PNG at all.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"jpeg claiming 20000 × 20000", TestImages::jpegClaiming(20000, 20000)},
        {"png claiming 20000 × 20000", TestImages::pngClaiming(20000, 20000)},
        {"png claiming 1000000 × 1000000", TestImages::pngClaiming(1000000, 1000000)},
        {"png without pixels", TestImages::pngClaiming(64, 64)},
        {"text", "just some text"},
        {"nothing", ""},
        {"png signature and noise", std::string("\x89PNG\r\n\x1A\n", 8) + std::string(200, 'x')},
        {"gif", "GIF89a" + std::string(100, '\0')},
    };
    for (const auto& [name, data] : cases) {
        // A refusal is an empty optional; an exception would fail the test just as a thumbnail
        // would.
        EXPECT_EQ(ThumbnailImage::makeJPEG(data, 2048), std::nullopt) << name;
    }
    // Guards the cases above: if the cap were raised to 400,000,000 pixels or more, the 20000 ×
    // 20000 images would no longer test it.
    EXPECT_GT(std::uint64_t(20000) * 20000, ThumbnailImage::maximumPixelCount);
}

// MARK: The cache and serving it

class ThumbnailsTest : public ExtensionTestBase {
protected:
    // The base fixture and the sign-in come first, because the extension and the account's
    // directories are used as the signed-in user's. The image is a real PNG below the cached side,
    // so its thumbnail keeps 300 × 200.
    void SetUp() override {
        ExtensionTestBase::SetUp();
        signIn();
        extension = std::make_shared<FileProviderExtension>(FP::Domain{"VelmoraDrive.acme-42", "Velmora - taro"}, nullptr);
        image = root / "downloaded.png";
        writeFile(image, TestImages::png(300, 200, PNG_FORMAT_RGB, TestImages::gradient(300, 200)));
    }
    void TearDown() override {
        // Released before the base fixture takes down the surroundings it was created in.
        extension.reset();
        ExtensionTestBase::TearDown();
    }
    // The defaults describe an eligible image, so a test changes just the property it is about.
    static DriveNode imageNode(const std::string& id, const std::string& name = "photo.png",
                               std::optional<std::int64_t> size = 4096, std::optional<std::string> hash = "0a1b2c3d") {
        DriveNode n = node(id, NodeType::file, name);
        n.parentNodeId.reset();
        n.size = size;
        n.hash = std::move(hash);
        return n;
    }
    static void store(const std::vector<DriveNode>& nodes) {
        auto connection = DriveSharedState::openMetadataStore();
        for (const auto& n : nodes) connection.writeNodeWithJournal(n);
    }
    // Asks the code under test for the path, so the tests depend on what goes into it (node id,
    // content version and side) and not on how the name is formed.
    static fs::path cached(const DriveNode& n, int side = Thumbnails::cachedSide) {
        return Thumbnails::cacheFile(n.nodeId, DriveItem::contentVersionData(n), side);
    }

    // The answers stand in the order the callback gave them; an empty optional is an identifier
    // without a thumbnail.
    struct Served {
        std::vector<std::pair<FP::ItemIdentifier, std::optional<std::string>>> answers;
        int completions = 0;
        std::shared_ptr<FP::Progress> progress;
    };
    // The callbacks write into the local `served`, so the answers and the completion have to
    // arrive before fetchThumbnails returns. The id "root" stands for the root container.
    Served serve(const std::vector<std::string>& ids, FP::ThumbnailSize size = {256, 512}) {
        Served served;
        std::vector<FP::ItemIdentifier> identifiers;
        for (const auto& id : ids) identifiers.push_back(id == "root" ? FP::ItemIdentifier::rootContainer() : FP::ItemIdentifier(id));
        served.progress = extension->fetchThumbnails(
            identifiers, size,
            [&](const FP::ItemIdentifier& identifier, std::optional<std::string> data, std::exception_ptr error) {
                // A missing thumbnail is answered with no data and no error, so neither callback
                // may carry one.
                EXPECT_FALSE(error);
                served.answers.emplace_back(identifier, std::move(data));
            },
            [&](std::exception_ptr error) {
                EXPECT_FALSE(error);
                ++served.completions;
            });
        return served;
    }

    std::shared_ptr<FileProviderExtension> extension;
    fs::path image;
};

TEST_F(ThumbnailsTest, ImagesOfOneByteTo20MiBWithAnImageExtensionAreEligible) {
    struct Case {
        std::string name;
        NodeType type;
        std::optional<std::int64_t> size;
        bool eligible;
    };
    // The upper bound is inclusive: 20 * 1024 * 1024 = 20,971,520 bytes pass and one more does
    // not. An unknown size counts as ineligible, like 0. The extension is compared without regard
    // to case, and a bare "png" or a trailing dot is no extension.
    const std::vector<Case> cases = {
        {"a.png", NodeType::file, 20'971'520, true}, {"a.png", NodeType::file, 20'971'521, false},
        {"a.png", NodeType::file, 1, true},          {"a.png", NodeType::file, 0, false},
        {"a.png", NodeType::file, std::nullopt, false}, {"a.png", NodeType::folder, 10, false},
        {"A.JPG", NodeType::file, 10, true},          {"a.heic", NodeType::file, 10, true},
        {"a.pdf", NodeType::file, 10, false},         {"a.txt", NodeType::file, 10, false},
        {"png", NodeType::file, 10, false},           {"a.", NodeType::file, 10, false},
    };
    for (const auto& c : cases) {
        DriveNode n = imageNode("n", c.name, c.size);
        n.nodeType = c.type;
        EXPECT_EQ(FileProviderExtension::isThumbnailable(n), c.eligible) << c.name << " " << c.size.value_or(-1);
    }
}

TEST_F(ThumbnailsTest, ADownloadOfAnEligibleImageIsCachedOnceUnderAHashedName) {
    DriveNode atLimit = imageNode("at-limit", "photo.png", 20'971'520);
    FileProviderExtension::cacheThumbnail(image, atLimit);
    ASSERT_TRUE(fs::exists(cached(atLimit)));
    EXPECT_EQ(cached(atLimit).parent_path(), DriveSharedState::currentAccountDirectory() / "Thumbnails");
    EXPECT_EQ(cached(atLimit).filename().string().size(), 64u + 4u);  // SHA-256 hex + ".jpg"
    auto picture = TestImages::decode(readFile(cached(atLimit)));
    EXPECT_EQ(picture.width, 300);
    EXPECT_EQ(picture.height, 200);
    // Masked to the permission bits, the folder must be open to its owner alone.
    EXPECT_EQ(fs::status(Thumbnails::folder()).permissions() & fs::perms::all, fs::perms::owner_all);

    // An existing file for the version is kept as it is.
    writeFile(cached(atLimit), "kept");
    FileProviderExtension::cacheThumbnail(image, atLimit);
    EXPECT_EQ(readFile(cached(atLimit)), "kept");

    // The image is the same readable PNG as before, so only the node's size or name can keep these
    // out of the cache.
    for (const DriveNode& n : {imageNode("over", "photo.png", 20'971'521), imageNode("pdf", "photo.pdf"),
                               imageNode("empty", "photo.png", 0)}) {
        FileProviderExtension::cacheThumbnail(image, n);
        EXPECT_FALSE(fs::exists(cached(n))) << n.nodeId;
    }
    // Contents the libraries cannot read leave no file either.
    writeFile(root / "broken.png", "not really a png");
    FileProviderExtension::cacheThumbnail(root / "broken.png", imageNode("broken"));
    EXPECT_FALSE(fs::exists(cached(imageNode("broken"))));
    // Counts whatever is in the folder, so a temporary file left by a refused or failed attempt
    // would show as well.
    EXPECT_EQ(std::distance(fs::directory_iterator(Thumbnails::folder()), fs::directory_iterator()), 1);
}

TEST_F(ThumbnailsTest, TheRequestedSideIsLookedForFirstThenTheCachedSideAndTheBytesAreServedUnchanged) {
    DriveNode n = imageNode("photo");
    store({n});
    // Plain text instead of JPEG data: it could not come back unchanged if serving decoded or
    // re-encoded the file, and it tells which of the two files was used.
    writeFile(cached(n, 512), "side 512");
    writeFile(cached(n, 2048), "side 2048");
    // The longer edge of the requested size picks the side, here 512.
    auto served = serve({"photo"}, {256, 512});
    ASSERT_EQ(served.answers.size(), 1u);
    EXPECT_EQ(served.answers[0].second, std::optional<std::string>("side 512"));

    fs::remove(cached(n, 512));
    // With the file for 512 gone, the lookup falls back to the one for 2048. Fractions are cut
    // off, not rounded: the log line says 256x512 for 256.9 × 512.7.
    served = serve({"photo"}, {256.9, 512.7});
    EXPECT_EQ(served.answers[0].second, std::optional<std::string>("side 2048"));
    EXPECT_EQ(messages().back(), "fetchThumbnails: 1 件 size=256x512 キャッシュ命中 1");

    served = serve({"photo"}, {2048, 2048});
    EXPECT_EQ(served.answers[0].second, std::optional<std::string>("side 2048"));
    EXPECT_EQ(messages().back(), "fetchThumbnails: 1 件 size=2048x2048 キャッシュ命中 1");
}

TEST_F(ThumbnailsTest, EveryIdentifierIsAnsweredOnceInOrderAndTheHitsAreCounted) {
    std::vector<DriveNode> nodes;
    for (int i = 0; i < 6; ++i) nodes.push_back(imageNode("image-" + std::to_string(i)));
    // Named like an image, so that only its type rules the folder out.
    DriveNode folder = imageNode("folder", "photos.png");
    folder.nodeType = NodeType::folder;
    DriveNode text = imageNode("text", "notes.txt");
    nodes.push_back(folder);
    nodes.push_back(text);
    store(nodes);
    for (int i : {0, 2, 5}) FileProviderExtension::cacheThumbnail(image, nodes[i]);
    // Put into the cache by hand, because cacheThumbnail would refuse a text file. It shows that
    // eligibility is checked again when serving, not just when caching.
    writeFile(cached(text), "a text file's picture is never served");

    // Six images of which three are cached, a folder, a text file, an id that was never stored,
    // and the root: ten identifiers, three hits.
    const std::vector<std::string> ids = {"image-0", "image-1", "image-2", "image-3", "image-4",
                                          "image-5", "folder", "text", "missing", "root"};
    auto served = serve(ids);
    ASSERT_EQ(served.answers.size(), 10u);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(served.answers[i].first.rawValue(), ids[i] == "root" ? "root-container" : ids[i]);
        bool expected = ids[i] == "image-0" || ids[i] == "image-2" || ids[i] == "image-5";
        EXPECT_EQ(served.answers[i].second.has_value(), expected) << ids[i];
    }
    EXPECT_EQ(served.completions, 1);
    // Progress counts identifiers answered, hits or not, and so reaches its total even when some
    // have no thumbnail.
    EXPECT_EQ(served.progress->totalUnitCount(), 10);
    EXPECT_EQ(served.progress->completedUnitCount(), 10);
    EXPECT_EQ(messages().back(), "fetchThumbnails: 10 件 size=256x512 キャッシュ命中 3");
}

TEST_F(ThumbnailsTest, ANewContentVersionHasNoThumbnailUntilItIsDownloadedAndTheOldFileStays) {
    DriveNode n = imageNode("photo");
    store({n});
    FileProviderExtension::cacheThumbnail(image, n);
    const fs::path old = cached(n);
    EXPECT_TRUE(serve({"photo"}).answers[0].second);

    // The hash is part of the content version, and that is part of the cache file's name. The new
    // version therefore looks for another file and misses, while the file of the old version is
    // left where it is.
    n.hash = "ffff0000";
    store({n});
    EXPECT_FALSE(serve({"photo"}).answers[0].second);
    EXPECT_TRUE(fs::exists(old));
    FileProviderExtension::cacheThumbnail(image, n);
    EXPECT_TRUE(serve({"photo"}).answers[0].second);
}

TEST_F(ThumbnailsTest, AHostileIdOrVersionCannotWriteOutsideTheCache) {
    // Two ids and one content hash written as paths. Used directly as file names they would lead
    // out of the folder; hashed, each becomes an ordinary name inside it.
    const std::vector<DriveNode> hostile = {imageNode("../../../../escaped", "photo.png"),
                                            imageNode("/tmp/absolute", "photo.png"),
                                            imageNode("ok", "photo.png", 4096, "../../../../escaped-version")};
    store(hostile);
    for (const auto& n : hostile) {
        FileProviderExtension::cacheThumbnail(image, n);
        EXPECT_EQ(cached(n).parent_path(), Thumbnails::folder());
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(Thumbnails::folder()), fs::directory_iterator()), 3);
    // Walks the whole test root, since a file that got out could lie in any folder of it.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        EXPECT_EQ(entry.path().filename().string().find("escaped"), std::string::npos) << entry.path();
    }
    // Such nodes are not refused: their thumbnails are found again under the same hashed names.
    auto served = serve({"../../../../escaped", "/tmp/absolute", "ok"});
    for (const auto& answer : served.answers) EXPECT_TRUE(answer.second) << answer.first.rawValue();
}

}  // namespace
}  // namespace ExtensionTest
