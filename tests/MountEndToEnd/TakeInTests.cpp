// What programs left in the drive's folder while no drive process served it, taken into the drive by
// the next one through the real mount: a file goes whole or not at all, whatever ends the take-in on
// the way, a file still being written loses nothing written, and a link put in a folder's place is
// never followed.
#include "tests/MountEndToEnd/MountEndToEndFixture.h"
#include "tests/support/ServiceNodes.h"

#include "FileProviderMount/StrandedFiles.h"
#include "Platform/Process.h"

#include <fstream>
#include <sys/stat.h>

namespace MountEndToEnd {
namespace {

class TakeInTest : public MountEndToEndTest {
protected:
    fs::path setAside() const { return drive.parent_path() / (drive.filename().string() + " (未送信)"); }
    // Each copy holds once its first piece is in the drive, until this file exists.
    fs::path gate() const { return root / "take-in-gate"; }

    pid_t drivesProcess() { return hello()->at("pid").get<pid_t>(); }
    // The drive's process ends (replaced, or the machine shutting down); its folder stays.
    void stopDrive() {
        ::kill(drivesProcess(), SIGTERM);
        waitForTheDriveToEnd();
    }
    void waitForTheDriveToEnd() {
        Platform::Files::FileLock lock(ManagerProtocol::lockPath(manager->configuration().locations.runtimeDirectory, domain.identifier));
        ASSERT_TRUE(eventually([&] { return lock.tryLock(); }));
    }
    // The take-in the drive's process started: a child of it with "--take-in" among its arguments.
    static std::optional<pid_t> takeInProcess(pid_t parent) {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string pid = entry.path().filename().string();
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            auto stat = Platform::Files::readAll(entry.path() / "stat");
            auto command = Platform::Files::readAll(entry.path() / "cmdline");
            if (!stat || !command || command->find(std::string("--take-in\0", 10)) == std::string::npos) continue;
            // "pid (name) state ppid …": the name may hold spaces, the fields after it do not.
            int ppid = 0;
            if (std::sscanf(stat->c_str() + stat->rfind(')') + 1, " %*c %d", &ppid) == 1 && ppid == parent) return std::stoi(pid);
        }
        return std::nullopt;
    }
    // Every name in a folder, hidden ones too.
    static std::vector<std::string> namesIn(const fs::path& folder) {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // A copy into a new folder of the drive has begun: the folder holds the first piece of a file.
    bool copyBegunIn(const fs::path& folder) {
        for (const auto& name : namesIn(folder)) {
            std::error_code ec;
            if (fs::file_size(folder / name, ec) > 0 && !ec) return true;
        }
        return false;
    }
    std::optional<std::string> onTheService(const std::string& path) {
        auto id = service->idForPath(path);
        if (!id) return std::nullopt;
        return service->withDrive([&](Emulator::Drive& d) { return d.content(*id); });
    }
    // Each file announced to the service, with the size it was announced with.
    std::vector<std::pair<std::string, std::int64_t>> announced() {
        std::vector<std::pair<std::string, std::int64_t>> out;
        for (const auto& request : service->requests("nodes/modify")) {
            if (!request.body) continue;
            auto body = json::parse(*request.body, nullptr, false);
            if (body.is_object() && body.value("nodeType", "") == "file") {
                out.emplace_back(body.value("name", ""), body.value("size", std::int64_t{-1}));
            }
        }
        return out;
    }
    std::optional<std::string> notice(const std::string& title) {
        for (const auto& row : DriveSharedState::openMetadataStore().notifications(false)) {
            if (row.title == title) return row.body;
        }
        return std::nullopt;
    }
    static constexpr const char* leftNotice = "ドライブに取り込めなかったファイルがあります";
};

enum class Cut { takeInKilled, driveStopped, driveKilled };

struct CutCase {
    const char* name;
    Cut cut;
    friend void PrintTo(const CutCase& c, std::ostream* out) { *out << c.name; }
};

class TakeInCutTest : public TakeInTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(TakeInCutTest, ATakeInCutShortNeverSendsAPartOfAFileAndTheNextStartTakesItInWhole) {
    addDomain();
    stopDrive();
    const std::string big = Platform::Files::randomBytes(4 * 1024 * 1024);
    writeFile(drive / "マイフォルダ" / "new" / "big.bin", big);
    writeFile(drive / "マイフォルダ" / "new" / "small.txt", "small");

    VelmoraTest::EnvironmentVariable held("VELMORA_TEST_TAKE_IN_GATE", gate().string());
    addDomain();
    const pid_t serving = drivesProcess();
    ASSERT_TRUE(eventually([&] { return copyBegunIn(drive / "マイフォルダ" / "new"); }));
    switch (GetParam().cut) {
        case Cut::takeInKilled: {
            auto takeIn = takeInProcess(serving);
            ASSERT_TRUE(takeIn);
            ASSERT_EQ(::kill(*takeIn, SIGKILL), 0);
            // The drive goes on serving; the take-in goes on at its next start.
            stopDrive();
            break;
        }
        case Cut::driveStopped: stopDrive(); break;
        case Cut::driveKilled:
            ASSERT_EQ(::kill(serving, SIGKILL), 0);
            waitForTheDriveToEnd();
            break;
    }

    writeFile(gate(), "");
    addDomain();
    ASSERT_TRUE(eventually([&] { return !fs::exists(setAside()); })) << "the take-in did not end";
    EXPECT_TRUE(readFile(drive / "マイフォルダ" / "new" / "big.bin") == big);
    EXPECT_EQ(readFile(drive / "マイフォルダ" / "new" / "small.txt"), "small");
    EXPECT_TRUE(eventually([&] { return onTheService("/マイフォルダ/new/big.bin") == big; }));
    EXPECT_TRUE(eventually([&] { return onTheService("/マイフォルダ/new/small.txt") == "small"; }));
    // Only the whole file was ever sent: no part of it under its name, no temporary copy, no cut one.
    for (const auto& [name, size] : announced()) {
        EXPECT_FALSE(StrandedFiles::isTemporaryCopyName(name)) << name;
        EXPECT_EQ(name.find("書き込み途中"), std::string::npos) << name;
        if (name == "big.bin") {
            EXPECT_EQ(size, static_cast<std::int64_t>(big.size()));
        }
    }
    for (const auto& name : namesIn(drive / "マイフォルダ" / "new")) {
        EXPECT_FALSE(StrandedFiles::isTemporaryCopyName(name)) << name;
        EXPECT_EQ(name.find("書き込み途中"), std::string::npos) << name;
    }
    EXPECT_FALSE(notice(leftNotice));
}

INSTANTIATE_TEST_SUITE_P(Cuts, TakeInCutTest,
                         ::testing::Values(CutCase{"TheTakeInKilled", Cut::takeInKilled},
                                           CutCase{"TheDriveStopped", Cut::driveStopped},
                                           CutCase{"TheDriveKilled", Cut::driveKilled}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TakeInTest, AFileStillBeingWrittenIsTakenInOnceClosedWithAllThatWasWrittenToIt) {
    addDomain();
    stopDrive();
    // A program appends a line every 20 ms through a descriptor it opened before the drive started.
    const fs::path log = drive / "マイフォルダ" / "appended.log";
    const fs::path stop = root / "stop-writing", count = root / "lines-written";
    fs::create_directories(log.parent_path());
    auto writer = Platform::Process::spawn("/bin/bash", {"-c",
                                                         "exec 3>>\"$0\"; n=0; while [ ! -e \"$1\" ]; do n=$((n+1)); "
                                                         "echo \"line $n\" >&3; sleep 0.02; done; exec 3>&-; echo $n > \"$2\"",
                                                         log.string(), stop.string(), count.string()});
    ASSERT_TRUE(writer);
    std::shared_ptr<void> stopped(nullptr, [&](void*) {
        writeFile(stop, "");
        Platform::Process::wait(*writer);
    });
    const fs::path written = "/proc/" + std::to_string(*writer) + "/fd/3";
    auto size = [&] {
        std::error_code ec;
        auto bytes = fs::file_size(written, ec);
        return ec ? 0 : bytes;
    };
    ASSERT_TRUE(eventually([&] { return size() > 0; }));
    writeFile(drive / "マイフォルダ" / "z-after.txt", "after");

    addDomain();
    // The take-in has looked at the file (it goes through a folder in the order of its names), and
    // the program goes on writing after that.
    ASSERT_TRUE(eventually([&] { return onTheService("/マイフォルダ/z-after.txt") == "after"; }));
    const auto seen = size();
    ASSERT_TRUE(eventually([&] { return size() > seen + 100; }));
    stopped.reset();

    const int lines = std::stoi(readFile(count));
    std::string all;
    for (int n = 1; n <= lines; ++n) all += "line " + std::to_string(n) + "\n";
    EXPECT_TRUE(eventually([&] { return onTheService("/マイフォルダ/appended.log") == all; }))
        << "the service holds " << onTheService("/マイフォルダ/appended.log").value_or("nothing").size() << " of " << all.size()
        << " bytes";
    EXPECT_TRUE(eventually([&] { return !fs::exists(setAside()); }));
    EXPECT_TRUE(readFile(drive / "マイフォルダ" / "appended.log") == all);
    EXPECT_FALSE(notice(leftNotice));
}

struct SwapCase {
    const char* name;
    const char* held;  // the folder whose file the take-in copies when the folder "b" is swapped
    friend void PrintTo(const SwapCase& c, std::ostream* out) { *out << c.name; }
};

class TakeInLinkTest : public TakeInTest, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(TakeInLinkTest, ALinkPutInAFoldersPlaceIsNeverFollowedNothingOutsideTheSetAsideFolderIsRemovedAndItIsCounted) {
    addDomain();
    stopDrive();
    const fs::path folder = drive / "マイフォルダ";
    writeFile(folder / GetParam().held / "0-held.bin", Platform::Files::randomBytes(1024 * 1024));
    // Another folder of the user's, whose names are those of "b".
    const fs::path elsewhere = root / "elsewhere";
    for (int n = 1; n <= 20; ++n) {
        writeFile(folder / "b" / (std::to_string(n) + ".txt"), "b " + std::to_string(n));
        writeFile(elsewhere / (std::to_string(n) + ".txt"), "elsewhere " + std::to_string(n));
    }

    VelmoraTest::EnvironmentVariable held("VELMORA_TEST_TAKE_IN_GATE", gate().string());
    addDomain();
    ASSERT_TRUE(eventually([&] { return copyBegunIn(folder / GetParam().held); }));
    // "b" is moved out of the set-aside folder and a link to the other folder put in its place.
    const fs::path b = setAside() / "マイフォルダ" / "b", moved = root / "moved-b";
    fs::rename(b, moved);
    fs::create_directory_symlink(elsewhere, b);
    writeFile(gate(), "");

    std::optional<std::string> told;
    ASSERT_TRUE(eventually([&] { return (told = notice(leftNotice)).has_value(); }));
    EXPECT_NE(told->find("シンボリックリンクなどファイルでない 1 件"), std::string::npos) << *told;
    EXPECT_TRUE(fs::is_symlink(b));
    for (int n = 1; n <= 20; ++n) {
        const std::string name = std::to_string(n) + ".txt";
        EXPECT_EQ(readFile(elsewhere / name), "elsewhere " + std::to_string(n));
        EXPECT_EQ(readFile(moved / name), "b " + std::to_string(n));
        EXPECT_FALSE(service->idForPath("/マイフォルダ/b/" + name)) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Swaps, TakeInLinkTest,
                         ::testing::Values(SwapCase{"BeforeTheTakeInReachesIt", "a"}, SwapCase{"WhileTheTakeInIsInside", "b"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Files a program writes into the drive while the drive's process stops (replaced, or the machine
// shutting down) half way through sending them: each is on the service once at the next start, under
// its name, and none of them comes back as another's version.
TEST_F(TakeInTest, FilesBeingSentWhenTheDriveStopsAreSentOnceAtTheNextStart) {
    addDomain();
    constexpr int files = 200;
    fs::path source = root / "written";
    fs::create_directories(source);
    for (int i = 0; i < files; ++i) writeFile(source / ("f" + std::to_string(i) + ".txt"), "file " + std::to_string(i) + "\n");
    auto copied = run({"cp", "-r", source.string(), (drive / "マイフォルダ" / "w").string()});
    ASSERT_EQ(copied.status, 0) << copied.output;
    auto onService = [&] {
        int count = 0;
        for (int i = 0; i < files; ++i) count += service->idForPath("/マイフォルダ/w/f" + std::to_string(i) + ".txt") ? 1 : 0;
        return count;
    };
    ASSERT_TRUE(eventually([&] { return onService() >= files / 3; }));
    stopDrive();
    std::cout << "stopped with " << onService() << " of " << files << " on the service\n";
    addDomain();
    ASSERT_TRUE(eventually([&] { return onService() == files; }));
    const std::size_t nodes = service->withDrive([](Emulator::Drive& d) { return d.nodeCount(); });
    for (int i = 0; i < files; ++i) {
        const std::string name = "f" + std::to_string(i) + ".txt";
        EXPECT_EQ(onTheService("/マイフォルダ/w/" + name), "file " + std::to_string(i) + "\n") << name;
    }
    std::vector<std::string> copies;
    for (const auto& name : namesIn(drive / "マイフォルダ" / "w")) {
        if (name.find("競合コピー") != std::string::npos) copies.push_back(name);
    }
    EXPECT_TRUE(copies.empty()) << copies.size() << " copies, the first " << copies.front();
    EXPECT_EQ(service->withDrive([](Emulator::Drive& d) { return d.nodeCount(); }), nodes);
    EXPECT_FALSE(notice("ファイルを更新できません"));
}

}  // namespace
}  // namespace MountEndToEnd
