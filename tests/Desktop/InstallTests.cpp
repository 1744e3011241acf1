/*
 * Installs the built program into a temporary prefix and checks what lands on disk: the bundle
 * with its Info values and executables, the launcher with its quoted command lines, and the
 * file-manager entries. The expected lines are derived from the same prefix that the install step
 * was given.
 */
#include "Platform/Bundle.h"
#include "Platform/Process.h"
#include "tests/Desktop/DesktopFixture.h"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

class InstallTest : public VelmoraTest::DesktopTest {};

// The real `cmake --install` of this build, into a prefix whose name needs quoting in the launcher.
TEST_F(InstallTest, InstallMakesTheBundleAndItsLauncher) {
    // The space calls for quotes, the dollar sign for a backslash and the percent sign for
    // doubling, so one install covers the three rules.
    fs::path prefix = root / "opt $HOME 100%";
    ASSERT_EQ(Platform::Process::run(VELMORA_CMAKE, {"--install", VELMORA_BINARY_DIR, "--prefix", prefix.string()}), 0);

    fs::path bundle = prefix / "VelmoraDrive.app";
    auto info = Platform::Bundle::readInfoDictionary(bundle);
    // Fatal, because the lines below dereference the optional.
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ((*info)["CFBundleIdentifier"], VM_BUNDLE_IDENTIFIER);
    EXPECT_EQ((*info)["CFBundleShortVersionString"], VM_BUNDLE_SHORT_VERSION);
    EXPECT_EQ((*info)["CFBundleVersion"], VM_BUNDLE_VERSION);
    EXPECT_EQ((*info)["VMAppGroupId"], VM_APP_GROUP_ID);
    EXPECT_EQ((*info)["CFBundleExecutable"], "VelmoraDrive");
    for (const char* program : {"VelmoraDrive", "VelmoraDriveFP", "VelmoraDriveFPUI"}) {
        fs::path executable = bundle / "Contents" / "bin" / program;
        EXPECT_EQ(::access(executable.c_str(), X_OK), 0) << program;
        EXPECT_EQ(Platform::Bundle::containing(executable), bundle) << program;
    }

    // The launcher lands in the installing user's applications folder ($XDG_DATA_HOME here).
    fs::path launcher = root / "data" / "applications" / "com.ostrane-storage.velmora.drive.desktop";
    std::string entry = readFile(launcher);
    std::string exec = "Exec=\"" + prefix.string() + "/VelmoraDrive.app/Contents/bin/VelmoraDrive\"";
    // The literal stands for two backslashes: one belongs to the quoted argument, and the entry
    // file's own string escaping doubles it. The folder "opt $HOME 100%" thus becomes "opt \\$HOME
    // 100%%" in the file.
    exec.replace(exec.find("$HOME"), 5, "\\\\$HOME");
    exec.replace(exec.find("100%"), 4, "100%%");
    // The newlines on both sides make this match a whole line, not part of a longer one.
    EXPECT_NE(entry.find("\n" + exec + "\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nName=Velmora Drive\n"), std::string::npos) << entry;
    auto validator = Platform::Process::findInPath("desktop-file-validate");
    ASSERT_TRUE(validator.has_value());
    EXPECT_EQ(Platform::Process::run(*validator, {launcher.string()}), 0) << entry;

    // The launcher's two actions and the file-manager entries start the action extension.
    std::string actions = "Exec=\"" + prefix.string() + "/VelmoraDrive.app/Contents/bin/VelmoraDriveFPUI\" --action protect -- %F";
    // Only the prefix is escaped: the %F at the end is a field code and must keep its single
    // percent sign.
    actions.replace(actions.find("$HOME"), 5, "\\\\$HOME");
    actions.replace(actions.find("100%"), 4, "100%%");
    // Matched as one block, so the Exec line is tied to this action and not to another group.
    EXPECT_NE(entry.find("\n[Desktop Action protect]\nName=ファイルを保護する\n" + actions + "\n"), std::string::npos) << entry;
    for (const char* script : {"ファイルを保護する", "ファイルの保護を解除する"})
        EXPECT_EQ(::access((root / "data" / "nautilus" / "scripts" / script).c_str(), X_OK), 0) << script;
    EXPECT_EQ(::access((root / "data" / "kio" / "servicemenus" / "com.ostrane-storage.velmora.drive.fpui.desktop").c_str(), X_OK), 0);
}

}  // namespace
