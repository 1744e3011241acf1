// The uninstall takes to the Trash exactly the file-manager entries and launcher the install writes.
#include "Platform/Process.h"
#include "UninstallFixture.h"

#include <algorithm>

namespace UninstallTest {
namespace {

class FileManagerEntriesTest : public UninstallFixture {};

TEST_F(FileManagerEntriesTest, TheUninstallFindsEveryEntryTheInstallWrites) {
    fs::path bundle = installBundle();
    for (const char* script : {"InstallLauncher.cmake", "InstallFinderActions.cmake"}) {
        ASSERT_EQ(Platform::Process::run(VELMORA_CMAKE, {"-DCMAKE_INSTALL_PREFIX=" + bundle.parent_path().string(),
                                                         "-DVELMORA_BUNDLE_NAME=VelmoraDrive.app",
                                                         "-DVELMORA_LAUNCHER_ID=" + bundleIdentifier,
                                                         "-DVELMORA_DISPLAY_NAME=Velmora Drive", "-P",
                                                         std::string(VELMORA_SOURCE_DIR) + "/cmake/" + script}),
                  0)
            << script;
    }
    // An entry of another program in the same folders stays.
    writeFile(root / "data" / "nautilus" / "scripts" / "other", "#!/bin/sh\nexec /usr/bin/other \"$@\"\n");

    std::vector<fs::path> written;
    for (const auto& folder : {root / "data" / "applications", root / "data" / "nautilus" / "scripts",
                               root / "data" / "kio" / "servicemenus"}) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().filename() != "other") written.push_back(entry.path());
        }
    }
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written.size(), 4u);  // the launcher, two scripts, the service menu

    auto items = DriveUninstall::itemsInstalledBeside(bundle, bundleIdentifier);
    std::sort(items.begin(), items.end());
    EXPECT_EQ(items, written);
}

}  // namespace
}  // namespace UninstallTest
