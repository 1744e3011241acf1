/*
 * Checks which application bundles DriveUpdater::verify accepts and which message each refusal
 * carries. A test builds a bundle, signs it with one of the certificates minted for this run, may
 * alter it, and then verifies it against a root, a team and an identifier. The order of signing
 * and altering decides the result: what is there at signing time enters the manifest, and what
 * changes later is refused. The last test replaces the in-process signing with the command-line
 * tool and sends its archive through extraction and the same verification.
 */
#include "tests/Update/UpdateFixture.h"

#include <functional>

namespace UpdateTest {
namespace {

class SignatureTest : public UpdateFixture {
protected:
    // Starts from an empty folder because makeBundle creates a symlink, which throws if the path
    // exists, and because files or a signature left by the previous case would change the next
    // result. A version of nullopt gives an Info.plist without the version key.
    fs::path freshBundle(const std::optional<std::string>& version = "2.0") {
        fs::remove_all(root / "app");
        return makeBundle(root / "app", version, root / "started");
    }
    // The fixed beginning of each signature message; the detail after it tells the causes apart.
    static std::string signatureText(const std::string& detail) {
        return "ダウンロードしたアプリの署名を確認できません: " + detail;
    }
};

TEST_F(SignatureTest, AGoodBundlePassesAndEveryDepartureIsRefused) {
    const auto& pki = Certificates::shared();
    struct Case {
        std::string name;
        std::function<void(const fs::path& bundle)> prepare;  // signs (or not) and alters the bundle
        std::optional<std::string> refusal;                    // none: it passes
        // Rows that name no trust get the one that fits the default signer. The member hides the
        // function of the same name, hence the namespace in front.
        CodeSignature::Trust trust = UpdateTest::trust();
    };
    // Holding the identity by reference is fine because the rows pass members of the static
    // Certificates object, which outlives the table.
    auto signedBy = [&](const VelmoraTest::ThrowAwayIdentity& identity) {
        return [&identity](const fs::path& bundle) { sign(bundle, identity); };
    };
    // The alteration is captured by value, since the parameter is gone by the time the table's
    // loop calls the returned function.
    auto signedThen = [&](std::function<void(const fs::path&)> alter) {
        return [alter](const fs::path& bundle) {
            sign(bundle);
            alter(bundle);
        };
    };
    // Each of these three copies departs from the good trust in one field, so a refusal of a
    // properly signed bundle can be put down to that field.
    CodeSignature::Trust noRoot = trust();
    noRoot.rootCertificatePEM.reset();
    CodeSignature::Trust noTeam = trust();
    noTeam.teamId.reset();
    CodeSignature::Trust otherIdentifier = trust();
    otherIdentifier.bundleIdentifier = "com.example.other";

    const std::vector<Case> cases = {
        {"good", signedBy(pki.signer), std::nullopt},
        {"a tampered file",
         signedThen([](const fs::path& b) { writeFile(b / "Contents/Resources/readme.txt", "tampered\n"); }),
         "署名と一致しないファイルがあります: Contents/Resources/readme.txt"},
        {"an executable bit added",
         signedThen([](const fs::path& b) {
             // The content stays the same, so this row passes only if the manifest also covers the
             // executable bit.
             fs::permissions(b / "Contents/Resources/readme.txt", fs::perms::owner_exec, fs::perm_options::add);
         }),
         "署名と一致しないファイルがあります: Contents/Resources/readme.txt"},
        {"a retargeted symlink",
         signedThen([](const fs::path& b) {
             // The new target is a genuine, unaltered file of the bundle; what is refused is the
             // changed target of the link itself.
             fs::remove(b / "Contents/lib/launcher");
             fs::create_symlink("../Resources/readme.txt", b / "Contents/lib/launcher");
         }),
         "署名と一致しないファイルがあります: Contents/lib/launcher"},
        {"an extra file", signedThen([](const fs::path& b) { writeFile(b / "Contents/bin/helper", "#!/bin/sh\n"); }),
         "署名にないファイルがあります: Contents/bin/helper"},
        {"an extra file beside the signature",
         signedThen([](const fs::path& b) { writeFile(b / "Contents/CodeSignature/extra", "x"); }),
         "署名にないファイルがあります: Contents/CodeSignature/extra"},
        {"an empty folder added",
         signedThen([](const fs::path& b) { fs::create_directories(b / "Contents/PlugIns"); }),
         "署名にないフォルダがあります: Contents/PlugIns"},
        {"a folder added beside the signature",
         signedThen([](const fs::path& b) { fs::create_directories(b / "Contents/CodeSignature/more"); }),
         "署名にないフォルダがあります: Contents/CodeSignature/more"},
        {"an empty folder signed",
         [](const fs::path& b) {
             // Made before signing, so the manifest lists the folder and verification passes,
             // unlike the same folder added afterwards.
             fs::create_directories(b / "Contents/PlugIns");
             sign(b);
         },
         std::nullopt},
        {"a missing file", signedThen([](const fs::path& b) { fs::remove(b / "Contents/Resources/readme.txt"); }),
         "署名にあるファイルがありません: Contents/Resources/readme.txt"},
        {"a tampered manifest",
         signedThen([](const fs::path& b) {
             // Changes the manifest's own bytes and no bundled file. The signature covers the
             // manifest, so the refusal names no file.
             auto text = readFile(b / CodeSignature::manifestPath);
             writeFile(b / CodeSignature::manifestPath, text.substr(0, text.size() - 1) + " }");
         }),
         "署名を検証できません"},
        {"another team", signedBy(pki.otherTeam), "署名したチームが違います"},
        {"another root", signedBy(pki.otherRootSigner), "署名を検証できません"},
        {"an expired certificate", signedBy(pki.expired), "署名を検証できません"},
        {"another identifier", [](const fs::path& b) { sign(b, Certificates::shared().signer, "com.example.other"); },
         "アプリの識別子が違います"},
        {"our identifier against another expected one", signedBy(pki.signer), "アプリの識別子が違います", otherIdentifier},
        {"no signature", [](const fs::path&) {}, "署名がありません"},
        {"no signature file", signedThen([](const fs::path& b) { fs::remove(b / CodeSignature::signaturePath); }), "署名がありません"},
        {"no root configured", signedBy(pki.signer), "署名を確かめるルート証明書とチーム ID が設定されていません", noRoot},
        {"no team configured", signedBy(pki.signer), "署名を確かめるルート証明書とチーム ID が設定されていません", noTeam},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bundle = freshBundle();
        c.prepare(bundle);
        // The announced version equals the one freshBundle writes, which rules out a version
        // mismatch as the cause of a refusal.
        auto error = updateError([&] { DriveUpdater::verify(bundle, "2.0", c.trust); });
        if (!c.refusal) {
            // The message after << is evaluated only when the expectation fails, that is when
            // error holds a value, so it is not dereferenced while empty.
            EXPECT_EQ(error, std::nullopt) << error->localizedDescription();
            continue;
        }
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), DriveUpdater::UpdateError::Case::signature);
        // Only the beginning is compared, because a message may go on after the expected detail.
        EXPECT_TRUE(error->localizedDescription().starts_with(signatureText(*c.refusal))) << error->localizedDescription();
    }
}

TEST_F(SignatureTest, TheConfiguredTrustIsUsedAndItsAbsenceRefusesEveryUpdate) {
    auto bundle = freshBundle();
    sign(bundle);
    // Without a trust argument verify takes the root and the team from the service configuration,
    // which SetUp wrote with both.
    EXPECT_NO_THROW(DriveUpdater::verify(bundle, "2.0"));
    writeConfiguration(false);
    // Same bundle, same signature: removing the two settings is enough to refuse it, so a missing
    // configuration never means skipping the check.
    auto error = updateError([&] { DriveUpdater::verify(bundle, "2.0"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, DriveUpdater::UpdateError::signature("署名を確かめるルート証明書とチーム ID が設定されていません"));
}

TEST_F(SignatureTest, TheVersionMustBeTheAnnouncedOne) {
    auto bundle = freshBundle(std::nullopt);
    sign(bundle);
    EXPECT_EQ(DriveUpdater::bundleShortVersion(bundle), std::nullopt);
    auto error = updateError([&] { DriveUpdater::verify(bundle, "2.0", trust()); });
    ASSERT_TRUE(error);
    // A bundle that states no version is treated as 0.0.0, and that is the number the user reads.
    EXPECT_EQ(*error, DriveUpdater::UpdateError::versionMismatch("2.0", "0.0.0"));
    EXPECT_EQ(error->localizedDescription(), "ダウンロードしたアプリの版（0.0.0）が案内（2.0）と一致しません。");

    bundle = freshBundle("1.2");
    sign(bundle);
    // The versions are compared as numbers with missing positions as zero, so 1.2 satisfies 1.2.0.
    // The mismatch below reports 1.2 as the bundle spells it.
    EXPECT_NO_THROW(DriveUpdater::verify(bundle, "1.2.0", trust()));
    EXPECT_EQ(updateError([&] { DriveUpdater::verify(bundle, "1.3", trust()); }),
              DriveUpdater::UpdateError::versionMismatch("1.3", "1.2"));
}

TEST_F(SignatureTest, TheShortVersionIsReadOnlyWhenItIsText) {
    auto bundle = freshBundle();
    // An integer value, an array at the top, broken text and an empty file all read as "no
    // version" and do not throw.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {infoPlist("3.1.4"), "3.1.4"},
        {"<plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key><integer>3</integer></dict></plist>", std::nullopt},
        {"<plist version=\"1.0\"><array><string>3.1</string></array></plist>", std::nullopt},
        {"not a property list", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, version] : cases) {
        writeFile(bundle / "Contents" / "Info.plist", text);
        EXPECT_EQ(DriveUpdater::bundleShortVersion(bundle), version) << text;
    }
    fs::remove(bundle / "Contents" / "Info.plist");
    EXPECT_EQ(DriveUpdater::bundleShortVersion(bundle), std::nullopt);
}

TEST_F(SignatureTest, TheSigningToolSignsAndPacksARelease) {
    const auto& pki = Certificates::shared();
    auto bundle = freshBundle();
    // Names beyond ASCII are packed as they are, whatever the tool's locale.
    writeFile(bundle / "Contents" / "Resources" / "日本語のファイル.txt", "内容\n");
    // An empty folder holds no file that would bring it along, so both the manifest and the
    // archive have to list it; one missing from the manifest would be refused on verification.
    fs::create_directories(bundle / "Contents" / "Resources" / "空のフォルダ");
    // The tool takes paths and not key text, in the order bundle, key, certificate.
    writeFile(root / "keys" / "signing.key", pki.signer.keyPEM);
    writeFile(root / "keys" / "signing.pem", pki.signer.certificatePEM);
    auto result = DriveUpdater::runProcess(VELMORA_SIGN_BUNDLE, {bundle.string(), (root / "keys" / "signing.key").string(),
                                                                 (root / "keys" / "signing.pem").string()});
    ASSERT_EQ(result.status, 0) << result.output;
    // The archive is placed beside the bundle, and its path is the whole output that runProcess
    // returns.
    EXPECT_EQ(result.output, (root / "app" / "VelmoraDrive.tar.gz").string());
    auto work = DriveUpdater::prepareWorkDirectory();
    // Verification runs on the unpacked copy, so names, permissions and links must have survived
    // packing as well as signing.
    auto app = DriveUpdater::extractApp(root / "app" / "VelmoraDrive.tar.gz", work);
    EXPECT_NO_THROW(DriveUpdater::verify(app, "2.0", trust()));
    EXPECT_EQ(readFile(app / "Contents" / "Resources" / "日本語のファイル.txt"), "内容\n");
    EXPECT_TRUE(fs::is_directory(app / "Contents" / "Resources" / "空のフォルダ"));
    // Called with the bundle alone, without key and certificate, the tool has to report failure
    // through its exit status.
    EXPECT_NE(DriveUpdater::runProcess(VELMORA_SIGN_BUNDLE, {bundle.string()}).status, 0);
}

}  // namespace
}  // namespace UpdateTest
