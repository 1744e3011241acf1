// Two computers on one folder: this one through the real mount, synced by the application's own
// program, and another one through the service, each making seeded random operations side by side.
// Once both stop and the drive is quiet:
//   - the mount's tree is the service's tree;
//   - every contents either side wrote, and the other did not overwrite or delete later in the
//     knowledge of it, is on the service (under its name or in a conflict copy);
//   - the service holds no contents that neither side wrote.
//   - no contents stands twice on the service: this computer's own upload, answered late or not at
//     all, never comes back as a copy of itself.
// Besides single steps on either side, both sides meet in the same second: both append to one file,
// one renames or moves onto a name whose file or folder the other just deleted, one creates a name
// the other just created, a folder goes to the trash while the store is busy and the other computer
// edits a file in it, and the service answers an upload's commit late or loses its answer.
// Every operation is logged with its time, so a failure names its steps. The choice of each step
// follows from the seed and from what each side sees at that moment. A longer run by hand:
//   VELMORA_TWO_WRITERS_SEEDS=20 VELMORA_TWO_WRITERS_STEPS=400 tests/support/with-keyring.sh
//     build/test/tests/MountEndToEndTests --gtest_filter='*TwoWritersTest.*'
// With VELMORA_TWO_WRITERS_LOGS=<folder> the programs log their debug lines, and a failing seed's
// logs and steps are kept there.
#include "tests/MountEndToEnd/DriveTrees.h"
#include "tests/MountEndToEnd/MountEndToEndFixture.h"
#include "tests/support/ServiceNodes.h"

#include "Platform/Defaults.h"
#include "Platform/Process.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveSettings.h"
#include "Shared/DriveSharedStateStore.h"

#include <dirent.h>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sqlite3.h>
#include <zlib.h>

namespace MountEndToEnd {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

std::string shellWord(const std::string& path) { return "'" + path + "'"; }

class TwoWritersTest : public MountEndToEndTest, public testing::WithParamInterface<unsigned> {
protected:
    TwoWritersTest() {
        signInAtSetUp = false;
        serviceOnSystemClock = true;
    }

    void SetUp() override {
        MountEndToEndTest::SetUp();
        if (HasFatalFailure()) return;
        // The programs, the emulator and this test all keep the system's time.
        Platform::setClock(nullptr);
        Platform::Defaults::standard()->set("AllowRunOutsideApplications", true);
        service->withDrive([](Emulator::Drive& d) { return d.add("shared", "folder", "work", std::nullopt, "WORK"); });
        // The application signed in before, with the drive registered; its debug lines are kept.
        signIn();
        DriveSettings::defaults().set(DriveSettings::Key::autoLogin, true);
        DriveSettings::defaults().set(DriveSettings::Key::verboseLogging, true);
        DomainRegistrations::put(manager->configuration().locations, domain);
        // Asked for by hand: the programs log their debug lines and plain names, kept after a failure.
        if (std::getenv("VELMORA_TWO_WRITERS_LOGS")) ::setenv("VELMORA_TEST_VERBOSE_LOGS", "1", 1);
        auto pid = Platform::Process::spawn(VELMORA_APP, {});
        ASSERT_TRUE(pid) << "cannot start " << VELMORA_APP;
        program = *pid;
        folder = drive / "共有フォルダ" / "work";
        ASSERT_TRUE(waitUntil(120s, [&] { return MountPoint::stateOf(drive) == MountPoint::State::mounted && fs::is_directory(folder); }))
            << "the drive did not mount";
    }

    void TearDown() override {
        if (program > 0) {
            ::kill(program, SIGKILL);
            Platform::Process::wait(program);
        }
        MountEndToEndTest::TearDown();
    }

    // A bound for the drive's own work (its polls, deferred deletions and retries), far above what
    // it needs; only its end is measured, never how fast it came.
    template <typename Predicate>
    static bool waitUntil(std::chrono::seconds limit, Predicate&& predicate) {
        const auto deadline = Steady::now() + limit;
        while (!predicate()) {
            if (Steady::now() > deadline) return false;
            std::this_thread::sleep_for(200ms);
        }
        return true;
    }

    // MARK: The script

    std::mt19937 rng{GetParam()};
    int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); }
    template <typename T>
    const T& pick(const std::vector<T>& from) {
        return from[static_cast<std::size_t>(uniform(0, static_cast<int>(from.size()) - 1))];
    }
    // Both sides choose among the same few names, so they meet on them.
    std::string fileName() { return "f" + std::to_string(uniform(0, 7)) + ".txt"; }
    std::string folderName() { return "d" + std::to_string(uniform(0, 3)); }
    std::string contents(const char* side) {
        return std::string(side) + " " + std::to_string(GetParam()) + "/" + std::to_string(step) + " " + std::to_string(uniform(0, 99999));
    }
    static std::string join(const std::string& folderPath, const std::string& name) {
        return folderPath.empty() ? name : folderPath + "/" + name;
    }
    static std::string parentOf(const std::string& path) {
        auto slash = path.rfind('/');
        return slash == std::string::npos ? std::string() : path.substr(0, slash);
    }

    void note(const std::string& line) {
        const auto seconds = std::chrono::duration<double>(Steady::now() - started).count();
        char at[32];
        std::snprintf(at, sizeof at, "%7.2fs ", seconds);
        script += "\n  " + std::string(at) + std::to_string(step) + ": " + line;
    }

    // Every contents written, and whether the other side (or the writer itself) replaced or deleted
    // it later knowing it. An append here is written as its tail alone: the file it lands on is the
    // one at the name when the program opens it, which the drive may have moved aside as a conflict
    // copy since the test last read it (the tail then starts a new file there), so only the tail is
    // known to be this append's. Every piece must still be in some file of the service.
    struct Written {
        std::string contents;
        bool dropped = false;
    };
    std::vector<Written> written;
    void wrote(const std::string& text) { written.push_back({text, false}); }
    // A file's contents are whole contents followed by appended tails (" +…"); whoever replaced or
    // deleted them knew every piece.
    static bool holdsPiece(const std::string& text, const std::string& piece) {
        for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
            const auto end = at + piece.size();
            const bool starts = at == 0 || piece.starts_with(" +");
            if (starts && (end == text.size() || text.compare(end, 2, " +") == 0)) return true;
        }
        return false;
    }
    void dropped(const std::optional<std::string>& text) {
        if (!text) return;
        for (auto& w : written)
            if (holdsPiece(*text, w.contents)) w.dropped = true;
    }

    // MARK: This computer, through the mount

    // A program writes a name: over the file it knows there, or as a new file where it saw none. One
    // that means to make a new file does not write over a file another computer put there meanwhile,
    // as `set -C` makes the shell keep.
    static std::string writing(const std::string& path, const std::string& text, bool overwrites) {
        return std::string(overwrites ? "" : "set -C; ") + "printf '%s' '" + text + "' > " + shellWord(path);
    }

    Ran shell(const std::string& line) {
        return VelmoraTest::runProgram({"sh", "-c", "cd \"$0\" && { " + line + "; } 2>&1", folder.string()},
                                       VelmoraTest::Output::standardOutput);
    }

    void localStep() {
        const Tree tree = localTree(folder, false);
        std::vector<std::string> files, folders{""};
        for (const auto& [path, mark] : tree) (mark == folderMark ? folders : files).push_back(path);
        auto seen = [&](const std::string& path) { return readText(folder / path); };
        std::string line;
        std::optional<std::string> made;
        std::vector<std::optional<std::string>> replaced;
        const int kind = files.empty() ? uniform(0, 2) * 3 : uniform(0, 10);
        switch (kind) {
            case 0: {  // create (or overwrite, when the name is taken)
                std::string path = join(pick(folders), fileName());
                if (tree.count(path) && tree.at(path) == folderMark) return;
                if (tree.count(path)) replaced.push_back(seen(path));
                made = contents("local");
                line = writing(path, *made, tree.count(path) > 0);
                break;
            }
            case 1: {  // overwrite
                std::string path = pick(files);
                replaced.push_back(seen(path));
                made = contents("local");
                line = "printf '%s' '" + *made + "' > " + shellWord(path);
                break;
            }
            case 2: {  // append
                std::string path = pick(files);
                if (!seen(path)) return;
                std::string tail = " +" + contents("local");
                made = tail;
                line = "printf '%s' '" + tail + "' >> " + shellWord(path);
                break;
            }
            case 3: {  // mkdir, two levels at most
                std::string parent = pick(folders);
                if (std::count(parent.begin(), parent.end(), '/') > 0) return;
                std::string path = join(parent, folderName());
                if (tree.count(path)) return;
                line = "mkdir " + shellWord(path);
                break;
            }
            case 4:
            case 5: {  // a save through a temporary name
                std::string path = pick(files);
                replaced.push_back(seen(path));
                made = contents("local");
                std::string temporary = join(parentOf(path), "." + path.substr(path.rfind('/') + 1) + ".tmp");
                line = "printf '%s' '" + *made + "' > " + shellWord(temporary) + " && mv " + shellWord(temporary) + " " + shellWord(path);
                break;
            }
            case 6:
            case 7: {  // rename in its folder, or move to another one; a file may land on an existing file
                std::vector<std::string> movable = files;
                for (const auto& f : folders)
                    if (!f.empty()) movable.push_back(f);
                if (movable.empty()) return;
                const std::string& from = pick(movable);
                const bool isFolder = tree.at(from) == folderMark;
                std::string to = kind == 6 ? join(parentOf(from), isFolder ? folderName() : fileName())
                                           : join(pick(folders), from.substr(from.rfind('/') + 1));
                if (to == from || to.starts_with(from + "/")) return;
                if (isFolder && (tree.count(to) || std::count(to.begin(), to.end(), '/') + localDepth(tree, from) > 1)) return;
                if (tree.count(to) && tree.at(to) == folderMark) return;
                if (tree.count(to)) replaced.push_back(seen(to));
                line = "mv -T " + shellWord(from) + " " + shellWord(to);
                break;
            }
            case 8:
            case 9: {  // delete
                std::string path = pick(files);
                replaced.push_back(seen(path));
                line = "rm " + shellWord(path);
                break;
            }
            default: {  // rmdir, when it is empty here
                if (folders.size() < 2) return;
                std::string path = pick(folders);
                if (path.empty()) return;
                line = "rmdir " + shellWord(path);
                break;
            }
        }
        auto result = shell(line);
        note("here: " + line + (result.status == 0 ? "" : "  => status " + std::to_string(result.status) + ": " + result.output));
        if (result.status != 0) return;
        for (const auto& r : replaced) dropped(r);
        if (made) wrote(*made);
    }
    // How many folder levels lie below a folder (0 for one holding no folder).
    static int localDepth(const Tree& tree, const std::string& top) {
        int deepest = 0;
        for (const auto& [path, mark] : tree) {
            if (mark != folderMark || !path.starts_with(top + "/")) continue;
            std::string below = path.substr(top.size() + 1);
            deepest = std::max(deepest, 1 + static_cast<int>(std::count(below.begin(), below.end(), '/')));
        }
        return deepest;
    }

    // MARK: The other computer, on the service

    std::optional<std::string> serviceContents(const std::string& id) {
        return service->withDrive([&](Emulator::Drive& d) { return d.content(id); });
    }

    void remoteStep() {
        const std::string top = "/共有フォルダ/work";
        std::vector<VelmoraTest::ServiceNode> files, folders, movable;
        for (auto& node : VelmoraTest::serviceNodes(*service)) {
            if (node.path == top) {
                folders.push_back(node);
                continue;
            }
            if (!node.path.starts_with(top + "/")) continue;
            node.path = node.path.substr(top.size() + 1);
            (node.folder ? folders : files).push_back(node);
            movable.push_back(node);
        }
        for (auto& node : folders)
            if (node.path == top) node.path = "";
        std::string line;
        try {
            switch (files.empty() ? 0 : uniform(0, 7)) {
                case 0:
                case 1: {  // add a file, or a folder
                    const auto& parent = pick(folders);
                    // Folders two levels deep at most, as here.
                    const bool isFolder = uniform(0, 3) == 0 && std::count(parent.path.begin(), parent.path.end(), '/') == 0;
                    if (isFolder) {
                        std::string name = folderName();
                        line = "add folder " + join(parent.path, name);
                        service->withDrive([&](Emulator::Drive& d) { return d.add(parent.id, "folder", name); });
                    } else {
                        std::string name = fileName(), text = contents("remote");
                        line = "add " + join(parent.path, name) + " = " + text;
                        service->withDrive([&](Emulator::Drive& d) { return d.add(parent.id, "file", name, text); });
                        wrote(text);
                    }
                    break;
                }
                case 2:
                case 3: {  // change
                    const auto& file = pick(files);
                    std::string text = contents("remote");
                    line = "change " + file.path + " = " + text;
                    auto before = serviceContents(file.id);
                    service->withDrive([&](Emulator::Drive& d) { d.setContent(file.id, text); });
                    dropped(before);
                    wrote(text);
                    break;
                }
                case 4: {  // rename
                    const auto& node = pick(movable);
                    std::string name = node.folder ? folderName() : fileName();
                    line = "rename " + node.path + " -> " + name;
                    service->withDrive([&](Emulator::Drive& d) { d.rename(node.id, name); });
                    break;
                }
                case 5: {  // move
                    const auto& node = pick(movable);
                    const auto& target = pick(folders);
                    if (target.path == node.path || target.path.starts_with(node.path + "/") || parentOf(node.path) == target.path) return;
                    if (node.folder && !target.path.empty()) return;
                    line = "move " + node.path + " -> " + (target.path.empty() ? "." : target.path) + "/";
                    service->withDrive([&](Emulator::Drive& d) { d.move(node.id, target.id); });
                    break;
                }
                default: {  // delete, a folder with what it holds
                    const auto& node = pick(movable);
                    line = "delete " + node.path;
                    std::vector<std::optional<std::string>> gone;
                    for (const auto& file : files)
                        if (file.path == node.path || file.path.starts_with(node.path + "/")) gone.push_back(serviceContents(file.id));
                    service->withDrive([&](Emulator::Drive& d) { d.remove(node.id); });
                    for (const auto& text : gone) dropped(text);
                    break;
                }
            }
        } catch (const std::exception& error) {
            note("there: " + line + "  => refused: " + error.what());
            return;
        }
        if (!line.empty()) note("there: " + line);
    }

    // MARK: Both sides within a second

    struct Seen {
        std::string path;  // below the work folder
        std::string id;
        bool folder = false;
    };
    // What both sides hold at the same path: shown by the mount and held by the service.
    std::vector<Seen> onBothSides(const Tree& tree) {
        const std::string top = "/共有フォルダ/work/";
        std::vector<Seen> both;
        for (const auto& node : VelmoraTest::serviceNodes(*service)) {
            if (!node.path.starts_with(top)) continue;
            std::string path = node.path.substr(top.size());
            auto shown = tree.find(path);
            if (shown != tree.end() && (shown->second == folderMark) == node.folder) both.push_back({path, node.id, node.folder});
        }
        return both;
    }
    std::optional<std::string> serviceIdOf(const std::string& path) {
        return service->idForPath("/共有フォルダ/work" + (path.empty() ? std::string() : "/" + path));
    }
    void pause(int lowMs, int highMs) { std::this_thread::sleep_for(std::chrono::milliseconds(uniform(lowMs, highMs))); }
    void here(const std::string& line, const std::vector<std::optional<std::string>>& replaced, const std::optional<std::string>& made) {
        auto result = shell(line);
        note("here: " + line + (result.status == 0 ? "" : "  => status " + std::to_string(result.status) + ": " + result.output));
        if (result.status != 0) return;
        for (const auto& r : replaced) dropped(r);
        if (made) wrote(*made);
    }

    // Another writer holds the account's database for longer than a store waits, so what the drive
    // asks of it meanwhile fails once and is tried again.
    class StoreHeld {
    public:
        explicit StoreHeld(const fs::path& file) {
            if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) return;
            sqlite3_busy_timeout(db_, 5000);
            held_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
        }
        ~StoreHeld() {
            if (held_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(db_);
        }
        bool held() const { return held_; }
        StoreHeld(const StoreHeld&) = delete;
        StoreHeld& operator=(const StoreHeld&) = delete;

    private:
        sqlite3* db_ = nullptr;
        bool held_ = false;
    };

    void pairedStep() {
        const Tree tree = localTree(folder, false);
        const auto both = onBothSides(tree);
        std::vector<Seen> files, folders;
        for (const auto& seen : both) (seen.folder ? folders : files).push_back(seen);
        auto seen = [&](const std::string& path) { return readText(folder / path); };
        switch (uniform(0, 5)) {
            case 0: {  // both append to one file, a few times, within a second of each other
                if (files.empty()) return;
                const Seen file = pick(files);
                for (int round = uniform(1, 3); round > 0; --round) {
                    auto before = seen(file.path);
                    if (before) {
                        std::string tail = " +" + contents("local");
                        here("printf '%s' '" + tail + "' >> " + shellWord(file.path), {}, tail);
                    }
                    pause(100, 500);
                    auto theirs = serviceContents(file.id);
                    if (!theirs) break;
                    std::string text = *theirs + " +" + contents("remote");
                    note("there: append " + file.path + " = " + text);
                    service->withDrive([&](Emulator::Drive& d) { d.setContent(file.id, text); });
                    dropped(theirs);
                    wrote(text);
                    pause(100, 500);
                }
                return;
            }
            case 1: {  // a rename here onto a file the other computer has just deleted
                if (files.size() < 2) return;
                const Seen from = pick(files), onto = pick(files);
                if (from.path == onto.path) return;
                auto gone = serviceContents(onto.id);
                note("there: delete " + onto.path);
                service->withDrive([&](Emulator::Drive& d) { d.remove(onto.id); });
                dropped(gone);
                pause(200, 400);
                here("mv -T " + shellWord(from.path) + " " + shellWord(onto.path), {seen(onto.path)}, std::nullopt);
                return;
            }
            case 2: {  // a move here onto a file in a folder the other computer has just deleted
                if (folders.empty()) return;
                const Seen deleted = pick(folders);
                std::vector<Seen> inside, outside;
                for (const auto& file : files) (file.path.starts_with(deleted.path + "/") ? inside : outside).push_back(file);
                if (inside.empty() || outside.empty()) return;
                const Seen from = pick(outside), onto = pick(inside);
                // The service deletes the folder with all it holds, whether this computer shows it yet or not.
                std::vector<std::optional<std::string>> gone;
                for (const auto& node : VelmoraTest::serviceNodes(*service))
                    if (!node.folder && node.path.starts_with("/共有フォルダ/work/" + deleted.path + "/")) gone.push_back(serviceContents(node.id));
                note("there: delete " + deleted.path);
                service->withDrive([&](Emulator::Drive& d) { d.remove(deleted.id); });
                for (const auto& text : gone) dropped(text);
                pause(500, 1000);
                here("mv -T " + shellWord(from.path) + " " + shellWord(onto.path), {seen(onto.path)}, std::nullopt);
                return;
            }
            case 3: {  // a file made here under a name the other computer has just made
                std::vector<std::string> places{""};
                for (const auto& f : folders) places.push_back(f.path);
                const std::string parent = pick(places);
                const std::string path = join(parent, fileName());
                if (tree.count(path) || serviceIdOf(path)) return;
                auto parentId = serviceIdOf(parent);
                if (!parentId) return;
                std::string theirs = contents("remote");
                note("there: add " + path + " = " + theirs);
                service->withDrive([&](Emulator::Drive& d) { return d.add(*parentId, "file", fs::path(path).filename().string(), theirs); });
                wrote(theirs);
                pause(300, 700);
                std::string mine = contents("local");
                here(writing(path, mine, false), {}, mine);
                // Nobody deleted the name: it answers at once, the same to every call, and takes a save as any
                // name does.
                const bool stated = fs::exists(folder / path), isListed = listedHere(path), opened = seen(path).has_value();
                EXPECT_TRUE(stated && isListed && opened)
                    << "seed " << GetParam() << ": " << path << " stat " << stated << ", listed " << isListed << ", opened " << opened
                    << "\nsteps:" << script;
                if (!stated) return;
                std::string again = contents("local");
                here("printf '%s' '" + again + "' > " + shellWord(path), {seen(path)}, again);
                return;
            }
            case 4: {  // a folder to the trash while the store is busy; the other computer edits a file in it
                if (folders.empty()) return;
                const Seen trashed = pick(folders);
                std::vector<Seen> inside;
                std::vector<std::optional<std::string>> known;
                for (const auto& file : files)
                    if (file.path.starts_with(trashed.path + "/")) inside.push_back(file);
                for (const auto& [path, mark] : tree)
                    if (mark != folderMark && path.starts_with(trashed.path + "/")) known.push_back(seen(path));
                const fs::path trash = drive / (".Trash-" + std::to_string(::getuid())) / "files";
                const std::string target = (trash / (fs::path(trashed.path).filename().string() + "." + std::to_string(step))).string();
                {
                    StoreHeld busy(DriveSharedState::metadataStoreFile());
                    note(busy.held() ? "the account's database is held" : "the account's database could not be held");
                    here("mv -T " + shellWord(trashed.path) + " " + shellWord(target), known, std::nullopt);
                    pause(500, 1500);
                    if (!inside.empty()) {
                        const Seen file = pick(inside);
                        auto before = serviceContents(file.id);
                        std::string text = contents("remote");
                        note("there: change " + file.path + " = " + text);
                        service->withDrive([&](Emulator::Drive& d) { d.setContent(file.id, text); });
                        dropped(before);
                        wrote(text);
                    }
                    pause(5500, 6500);
                }
                note("the account's database is free");
                return;
            }
            default: {  // the service commits an upload but its answer is lost, or comes after the client gave up
                Emulator::Fault fault;
                std::string how;
                if (lateAnswers < 1 && uniform(0, 3) == 0) {
                    // Longer than the client waits for an answer that does not move.
                    fault.delay = std::chrono::seconds(65);
                    how = "answers the next commit after 65 s";
                    ++lateAnswers;
                } else {
                    fault.truncateAfter = 2;
                    how = "loses the answer of the next commit";
                }
                service->addFault("nodes/commit*", fault);
                note("the service " + how);
                std::vector<std::string> paths;
                for (const auto& [path, mark] : tree)
                    if (mark != folderMark) paths.push_back(path);
                std::vector<std::string> places{""};
                for (const auto& [path, mark] : tree)
                    if (mark == folderMark) places.push_back(path);
                const std::string path = paths.empty() || uniform(0, 1) == 0 ? join(pick(places), fileName()) : pick(paths);
                std::string made = contents("local");
                const auto before = seen(path);
                here(writing(path, made, before.has_value()), {before}, made);
                return;
            }
        }
    }
    // Another computer's contents that a save here took the place of, in the moment the service gives
    // every save: written over the file after this computer announced new contents of it and before it
    // committed them. The service holds the version a save starts from against the file's at the
    // announcement and keeps the last commit, so this computer cannot see that it goes over them.
    bool lostBetweenAnnouncementAndCommit(const std::string& text) {
        const auto crc = static_cast<std::uint32_t>(
            ::crc32(::crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
        using Kind = Emulator::Drive::ContentEvent::Kind;
        return service->withDrive([&](Emulator::Drive& d) {
            const auto& events = d.contentEvents();
            for (std::size_t w = 0; w < events.size(); ++w) {
                if (events[w].kind != Kind::written || events[w].crc != crc) continue;
                for (std::size_t a = 0; a < w; ++a) {
                    if (events[a].kind != Kind::announced || events[a].nodeId != events[w].nodeId) continue;
                    for (std::size_t c = w + 1; c < events.size(); ++c) {
                        if (events[c].kind == Kind::committed && events[c].uploadId == events[a].uploadId) return true;
                    }
                }
            }
            return false;
        });
    }
    bool listedHere(const std::string& path) {
        auto names = listed(folder / parentOf(path));
        return std::find(names.begin(), names.end(), fs::path(path).filename().string()) != names.end();
    }
    int lateAnswers = 0;

    // MARK: Quiet, and the invariants

    Tree serviceTree() {
        const std::string top = "/共有フォルダ/work";
        Tree tree;
        for (const auto& node : VelmoraTest::serviceNodes(*service)) {
            if (!node.path.starts_with(top + "/")) continue;
            tree[node.path.substr(top.size() + 1)] = node.folder ? std::string(folderMark) : serviceContents(node.id).value_or("<no contents>");
        }
        return tree;
    }

    // What the drive still has to send, as the application's gate counts it: each item's name.
    std::vector<std::string> pendingItems() {
        struct Collector final : FP::EnumerationObserver {
            std::promise<std::optional<FP::Page>> next;
            std::vector<std::string> items;
            void didEnumerateItems(std::vector<FP::ItemPointer> batch) override {
                // What cannot be sent says why and shows as failed; the gate does not wait for it.
                for (const auto& item : batch)
                    if (!item->uploadingError()) items.push_back(item->filename());
            }
            void finishEnumeratingUpToPage(std::optional<FP::Page> page) override { next.set_value(page); }
            void finishEnumeratingWithError(std::exception_ptr) override { next.set_value(std::nullopt); }
        };
        auto domainManager = manager->managerForDomain(domain);
        if (!domainManager) return {};
        auto enumerator = domainManager->enumeratorForPendingItems();
        std::vector<std::string> total;
        std::optional<FP::Page> page = FP::Page::initialSortedByName();
        while (enumerator && page) {
            auto collector = std::make_shared<Collector>();
            auto next = collector->next.get_future();
            enumerator->enumerateItems(collector, *page);
            if (next.wait_for(30s) != std::future_status::ready) break;
            page = next.get();
            total.insert(total.end(), collector->items.begin(), collector->items.end());
        }
        return total;
    }

    // Quiet: nothing waits to be sent here and both sides show the same tree. The drive gets there
    // through its own polls (every 15 s), deferred deletions (7 s) and first retries (30 s).
    bool quiet(Tree& shown, Tree& held) {
        return waitUntil(180s, [&] {
            held = serviceTree();
            shown = localTree(folder, true);
            return shown == held && pendingItems().empty();
        });
    }

    std::string logTail() {
        std::string text;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(DriveLog::logsDirectory(), ec)) text += readFile(entry.path());
        return text.substr(text.size() > 60000 ? text.size() - 60000 : 0);
    }

    int step = 0;
    std::string script;
    Steady::time_point started = Steady::now();
    pid_t program = -1;
    fs::path folder;
};

int environmentNumber(const char* name, int otherwise) {
    const char* text = std::getenv(name);
    return text ? std::max(1, std::atoi(text)) : otherwise;
}

TEST_P(TwoWritersTest, BothSidesEndWithOneTreeAndEveryContentsThatWasNotReplacedOrDeleted) {
    const int steps = environmentNumber("VELMORA_TWO_WRITERS_STEPS", 70);
    const std::string seed = "seed " + std::to_string(GetParam());
    started = Steady::now();
    Tree shown, held;
    bool settled = false;
    try {
        for (step = 0; step < steps && !HasFatalFailure(); ++step) {
            if (uniform(0, 5) == 0) {
                pairedStep();
            } else if (uniform(0, 1) == 0) {
                localStep();
            } else {
                remoteStep();
            }
            // Mostly at once, now and then long enough for a poll or a deferred deletion to land.
            std::this_thread::sleep_for(std::chrono::milliseconds(uniform(0, 11) == 0 ? uniform(2000, 9000) : uniform(0, 300)));
        }
        note("both stop");
        settled = quiet(shown, held);
        note(settled ? "quiet" : "not quiet after 180 s; pending: " + testing::PrintToString(pendingItems()));
    } catch (const std::exception& error) {
        // A failure of the run itself still names its steps, like any other.
        FAIL() << seed << ": the run stopped at step " << step << ": " << error.what() << "\nsteps:" << script;
    }
    EXPECT_EQ(shown, held) << seed << "\nmount against service:" << difference(shown, held) << "\nsteps:" << script;
    EXPECT_TRUE(settled) << seed << "\nsteps:" << script;

    std::set<std::string> everWritten;
    for (const auto& w : written) {
        everWritten.insert(w.contents);
        if (w.dropped) continue;
        const bool kept = std::any_of(held.begin(), held.end(), [&](const auto& entry) {
            return entry.second != folderMark && holdsPiece(entry.second, w.contents);
        });
        if (!kept && lostBetweenAnnouncementAndCommit(w.contents)) {
            // What the README says the service does: not a fault of the drive, told apart and named.
            std::cout << seed << ": \"" << w.contents
                      << "\" was written over by a save here announced before it and committed after it" << std::endl;
            continue;
        }
        EXPECT_TRUE(kept) << seed << ": \"" << w.contents << "\" is lost\nsteps:" << script;
    }
    // Whole contents somebody wrote, then tails appended here, each of them written too.
    auto madeOfWrittenPieces = [&](const std::string& text) {
        std::vector<std::size_t> cuts{0};
        for (auto at = text.find(" +", 1); at != std::string::npos; at = text.find(" +", at + 1)) cuts.push_back(at);
        cuts.push_back(text.size());
        for (std::size_t whole = cuts.size() - 1;; --whole) {
            const std::string head = text.substr(0, cuts[whole]);
            bool fits = head.empty() || everWritten.count(head);
            for (std::size_t i = whole; fits && i + 1 < cuts.size(); ++i) fits = everWritten.count(text.substr(cuts[i], cuts[i + 1] - cuts[i])) > 0;
            if (fits) return true;
            if (whole == 0) return false;
        }
    };
    std::map<std::string, std::string> holder;
    for (const auto& [path, text] : held) {
        if (text == folderMark) continue;
        EXPECT_TRUE(madeOfWrittenPieces(text)) << seed << ": " << path << " holds \"" << text << "\", which nobody wrote\nsteps:" << script;
        auto [first, unique] = holder.emplace(text, path);
        EXPECT_TRUE(unique) << seed << ": " << first->second << " and " << path << " both hold \"" << text << "\"\nsteps:" << script;
    }
    if (HasFailure()) {
        std::size_t fetches = 0;
        for (const auto& request : service->requests())
            if (request.path.find("nodes/updated-with-limit/") != std::string::npos) ++fetches;
        if (const char* keep = std::getenv("VELMORA_TWO_WRITERS_LOGS")) {
            const fs::path kept = fs::path(keep) / ("seed-" + std::to_string(GetParam()));
            std::error_code ec;
            fs::create_directories(kept, ec);
            fs::copy(DriveLog::logsDirectory(), kept, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
            std::ofstream(kept / "steps.txt") << script << "\n";
        }
        std::cout << "the drive's log:\n" << logTail() << "\nchanges fetched from the service " << fetches << " times" << std::endl;
    }
}

// A few seeds for every run; by hand VELMORA_TWO_WRITERS_SEEDS=N runs seeds 1 to N.
std::vector<unsigned> seeds() {
    if (std::getenv("VELMORA_TWO_WRITERS_SEEDS")) {
        std::vector<unsigned> all;
        for (int seed = 1; seed <= environmentNumber("VELMORA_TWO_WRITERS_SEEDS", 1); ++seed) all.push_back(static_cast<unsigned>(seed));
        return all;
    }
    return {1u, 2u, 3u, 4u};
}

INSTANTIATE_TEST_SUITE_P(Seeds, TwoWritersTest, testing::ValuesIn(seeds()));

}  // namespace
}  // namespace MountEndToEnd
