/*
 * Checks how a program finds the application bundle it runs from and which Info.plist values it
 * then reports. The first test hands paths straight to the lookup. The others copy the helper
 * executable into a bundle under the test's root, run it there as a child process with
 * `bundle-info`, and compare the JSON it writes, since the answer depends on where the running
 * executable lies. Values from the plist and values compiled into the helper differ on purpose, so
 * a test can tell which source was used.
 */
#include "Platform/Bundle.h"
#include "Platform/Files.h"
#include "Platform/Process.h"
#include "tests/support/TestEnvironment.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// VMFlags mixes a boolean and an integer inside an array, so the reader has to keep plist types
// and nesting and cannot treat each value as a string.
const char* const infoPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>CFBundleExecutable</key>
	<string>VelmoraDrive</string>
	<key>CFBundleIdentifier</key>
	<string>com.ostrane-storage.velmora.drive</string>
	<key>CFBundleShortVersionString</key>
	<string>2.3.4</string>
	<key>CFBundleVersion</key>
	<string>77</string>
	<key>VMAppGroupId</key>
	<string>QX7R2MWD4K.com.ostrane-storage.velmora.drive</string>
	<key>VMFlags</key>
	<array><true/><integer>5</integer></array>
</dict>
</plist>
)";

class BundleTest : public VelmoraTest::IsolatedTest {
protected:
    // A bundle in a folder whose name holds a blank, the helper copied in under `program`.
    fs::path makeBundle(const std::string& program, const std::string& plist = infoPlist) {
        fs::path bundle = root / "Some Apps" / "VelmoraDrive.app";
        fs::create_directories(bundle / "Contents" / "bin");
        writeFile(bundle / "Contents" / "Info.plist", plist);
        // Overwriting lets one test build the bundle several times at the same path, as the loop
        // over unreadable plists does.
        fs::copy_file(helperPath(), bundle / "Contents" / "bin" / program, fs::copy_options::overwrite_existing);
        return bundle;
    }

    json resolvedBy(const fs::path& executable) {
        fs::path out = root / "bundle-info.json";
        // Any result of an earlier call goes first, so a helper that writes nothing cannot pass
        // with the previous answer.
        fs::remove(out);
        EXPECT_EQ(Platform::Process::run(executable.string(), {"bundle-info", out.string()}), 0);
        return json::parse(readFile(out));
    }
};

TEST_F(BundleTest, TheBundleIsFoundOnlyInItsLayout) {
    struct Case {
        const char* executable;
        std::optional<const char*> bundle;
    };
    // The accepted paths have the form `<name>.app/Contents/bin/<program>`. The bundle's name need
    // not match the program's, as Other.app shows, but a bare `.app` has no name and is refused.
    for (const auto& c : std::vector<Case>{
             {"/opt/x/VelmoraDrive.app/Contents/bin/VelmoraDrive", "/opt/x/VelmoraDrive.app"},
             {"/opt/x/Other.app/Contents/bin/VelmoraDriveFP", "/opt/x/Other.app"},
             {"/opt/x/VelmoraDrive.app/Contents/MacOS/VelmoraDrive", std::nullopt},
             {"/opt/x/VelmoraDrive/Contents/bin/VelmoraDrive", std::nullopt},
             {"/opt/x/.app/Contents/bin/VelmoraDrive", std::nullopt},
             {"/build/VelmoraDrive/VelmoraDrive", std::nullopt},
             {"VelmoraDrive", std::nullopt},
         }) {
        auto found = Platform::Bundle::containing(c.executable);
        if (c.bundle) {
            EXPECT_EQ(found, fs::path(*c.bundle)) << c.executable;
        } else {
            EXPECT_EQ(found, std::nullopt) << c.executable;
        }
    }
}

TEST_F(BundleTest, TheApplicationInsideABundleReadsItsInfoPlist) {
    fs::path bundle = makeBundle("VelmoraDrive");
    auto info = resolvedBy(bundle / "Contents" / "bin" / "VelmoraDrive");
    EXPECT_EQ(info["identifier"], "com.ostrane-storage.velmora.drive");
    EXPECT_EQ(info["bundlePath"], bundle.string());
    EXPECT_EQ(info["info"]["CFBundleShortVersionString"], "2.3.4");
    EXPECT_EQ(info["info"]["CFBundleVersion"], "77");
    EXPECT_EQ(info["info"]["VMAppGroupId"], "QX7R2MWD4K.com.ostrane-storage.velmora.drive");
    EXPECT_EQ(info["info"]["VMFlags"], json::parse("[true, 5]"));
}

// The program's file name decides here: run as VelmoraDriveFP from the same layout, the helper
// keeps its compiled identifier, also under CFBundleIdentifier, while the version and group still
// come from the plist.
TEST_F(BundleTest, AnExtensionBesideItKeepsItsOwnIdentifier) {
    fs::path bundle = makeBundle("VelmoraDriveFP");
    auto info = resolvedBy(bundle / "Contents" / "bin" / "VelmoraDriveFP");
    EXPECT_EQ(info["identifier"], "com.ostrane-storage.velmora.drive.helper");
    EXPECT_EQ(info["info"]["CFBundleIdentifier"], "com.ostrane-storage.velmora.drive.helper");
    EXPECT_EQ(info["info"]["CFBundleVersion"], "77");
    EXPECT_EQ(info["info"]["VMAppGroupId"], "QX7R2MWD4K.com.ostrane-storage.velmora.drive");
}

TEST_F(BundleTest, OutsideABundleOrWithoutAReadableInfoPlistTheCompiledValuesHold) {
    auto compiled = [](const json& info) {
        EXPECT_EQ(info["identifier"], "com.ostrane-storage.velmora.drive.helper");
        EXPECT_TRUE(info["bundlePath"].is_null());
        EXPECT_EQ(info["info"]["CFBundleVersion"], "0");
        EXPECT_EQ(info["info"]["VMAppGroupId"], "compiled");
    };
    compiled(resolvedBy(helperPath()));
    // An empty file, a truncated one, a root that is no dictionary and plain text. The layout is
    // right in all four, yet bundlePath must be null too: a bundle counts as a whole or not at
    // all.
    for (const char* plist : {"", "<plist><dict><key>CFBundleVersion</key>", "<plist><array/></plist>", "not xml"}) {
        fs::path bundle = makeBundle("VelmoraDrive", plist);
        compiled(resolvedBy(bundle / "Contents" / "bin" / "VelmoraDrive"));
    }
}

}  // namespace
