// Saving over an existing name in the drive's folder (a rename onto it, or a save through a
// temporary name) while another computer changed what holds that name: the other computer's file
// stays as it is on the service and this computer's contents go beside it as a conflict copy.
#include "Shared/DriveSharedStateApply.h"
#include "Shared/DriveSharedStatePendingDeletes.h"
#include "tests/FileProvider/HostServiceFixture.h"

#include <algorithm>
#include <functional>
#include <map>
#include <thread>

namespace ExtensionTest {
namespace {

struct SaveOverCase {
    const char* what;
    // What the other computer does; it reaches this computer's store (the application's poll) but
    // not the host, which still shows the folder as the user saw it.
    std::function<void(Emulator::Drive&)> other;
    const char* name;                // the name saved over
    bool throughTemporaryName;       // a save through a scratch name, else a rename of a sent file
    std::string theirs;              // what the other computer left under the name
};

void PrintTo(const SaveOverCase& c, std::ostream* out) { *out << c.what; }

class HostSaveOverTest : public HostServiceFixture, public testing::WithParamInterface<SaveOverCase> {
protected:
    // The service's files of the shared folder by name, with their contents.
    std::map<std::string, std::string> sharedFiles() {
        std::map<std::string, std::string> out;
        for (const auto& name : serviceChildren("shared")) {
            auto contents = service->withDrive([&](Emulator::Drive& drive) -> std::optional<std::string> {
                auto id = drive.idForPath("/共有フォルダ/" + name);
                return id ? drive.content(*id) : std::nullopt;
            });
            if (contents) out[name] = *contents;
        }
        return out;
    }
};

TEST_P(HostSaveOverTest, WhatAnotherComputerPutUnderTheNameStaysAndThisComputersContentsGoBesideIt) {
    const auto& c = GetParam();
    const std::string folder = "/共有フォルダ/";
    view->list("/共有フォルダ");
    service->withDrive([&](Emulator::Drive& drive) {
        c.other(drive);
        return 0;
    });
    auto client = DriveSharedState::makeAPIClient();
    ASSERT_TRUE(DriveSharedState::replaceTree(client->fetchFullTree(), std::nullopt));

    const std::string source = c.throughTemporaryName ? std::string(c.name) + ".tmp" : "下書き.txt";
    view->writeFile(folder + source, "mine");
    if (!c.throughTemporaryName) {
        ASSERT_TRUE(eventually([&] { return uploaded(folder + source); }));
    }
    view->rename(folder + source, folder + c.name);
    settle();
    ASSERT_TRUE(eventually([&] { return real->backgroundTaskCount() == 0; }));
    settle();
    // The application's poll cycle sends whatever deletion the save left behind.
    clock->advance(std::chrono::seconds(8));
    DriveSharedState::commitPendingDeletes(*client, 7);

    auto files = sharedFiles();
    EXPECT_EQ(files[c.name], c.theirs);
    // This computer's contents are on the service beside it, under another name.
    auto mine = std::find_if(files.begin(), files.end(), [](const auto& file) { return file.second == "mine"; });
    ASSERT_NE(mine, files.end());
    EXPECT_NE(mine->first, c.name);
    EXPECT_FALSE(notices().empty());
}

INSTANTIATE_TEST_SUITE_P(
    SavesOver, HostSaveOverTest,
    testing::Values(
        SaveOverCase{"ARenameOntoAFileChangedElsewhere", [](Emulator::Drive& d) { d.setContent("memo", "their version"); },
                     "メモ.txt", false, "their version"},
        SaveOverCase{"ASaveThroughATemporaryNameOverAFileChangedElsewhere",
                     [](Emulator::Drive& d) { d.setContent("memo", "their version"); }, "メモ.txt", true, "their version"}),
    [](const testing::TestParamInfo<SaveOverCase>& info) { return std::string(info.param.what); });

// This computer saved a file and the service took it; then another computer saves its own version
// over it. However this computer saved (in place, or through a temporary name that an editor renames
// onto the file), the version it saved is one the application keeps as a conflict copy before the
// other computer's version replaces it here.
struct OwnSaveCase {
    const char* what;
    bool throughTemporaryName;
};

void PrintTo(const OwnSaveCase& c, std::ostream* out) { *out << c.what; }

class HostOwnSaveTest : public HostServiceFixture, public testing::WithParamInterface<OwnSaveCase> {};

TEST_P(HostOwnSaveTest, AVersionSavedHereIsKeptWhenAnotherComputerOverwritesItLater) {
    const std::string path = "/共有フォルダ/メモ.txt";
    view->list("/共有フォルダ");
    if (GetParam().throughTemporaryName) {
        view->writeFile(path + ".tmp", "mine");
        view->rename(path + ".tmp", path);
    } else {
        write(path, "mine");
    }
    settle();
    ASSERT_TRUE(eventually([&] { return real->backgroundTaskCount() == 0; }));
    settle();
    ASSERT_EQ(serviceContent("memo"), std::optional<std::string>("mine"));

    const std::int64_t anchor = DriveSharedState::openMetadataStore().currentAnchor();
    service->withDrive([](Emulator::Drive& d) {
        d.setContent("memo", "their version");
        return 0;
    });
    DriveChangeBatch batch;
    batch.baseAnchor = anchor;
    for (auto& node : DriveSharedState::makeAPIClient()->fetchIndex("shared", 1).nodes) {
        if (node.nodeId == "memo") batch.changes.push_back(node);
    }
    ASSERT_EQ(batch.changes.size(), 1u);

    auto kept = DriveSharedState::overwrittenOwnVersions(batch, clock->now());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].nodeId, "memo");
}

INSTANTIATE_TEST_SUITE_P(OwnSaves, HostOwnSaveTest,
                         testing::Values(OwnSaveCase{"InPlace", false}, OwnSaveCase{"ThroughATemporaryName", true}),
                         [](const testing::TestParamInfo<OwnSaveCase>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace ExtensionTest
