#pragma once
// The convergence harness: the file provider host serving the drive through the real extension,
// the application's controller with its loops on the test's manual clock, the real store and the
// emulator, driven by a seeded random script of local operations (through the host's file system
// view, as the user makes them) and remote ones (on the emulator, as another user makes them),
// optionally while the emulator answers random requests with 5xx, 401 or a dropped connection.
//
// After the script and a quiet period the host's replica and the service's tree must be equal
// (paths, kinds, contents), and every local edit that nothing later replaced must exist on the
// service, as its node or as a conflict copy (or, when the service refused the copy, in the
// account's ConflictBackups folder). A failure names its seed; any seed can be replayed.
//
// The scripts use every local operation; VELMORA_CONVERGENCE_LOCAL chooses others by hand ("all",
// "none" or a comma list of operation names, e.g. "create,write,remove"). VELMORA_CONVERGENCE_LOG=1
// prints, for a failing seed, every log line of the run (names in full) with the script's steps
// among them.
#include "FileProvider/DriveEnumerator.h"
#include "FileProvider/FileProviderExtension.h"
#include "FileProviderHost/Host.h"
#include "Platform/Applications.h"
#include "Platform/Notifications.h"
#include "Shared/BuildConfig.h"
#include "Shared/DriveSettings.h"
#include "Shared/DriveSharedState.h"
#include "Shared/DriveSharedStateCredentials.h"
#include "Shared/DriveSharedStateExtensionStore.h"
#include "Shared/DriveSharedStateMarks.h"
#include "Shared/DriveSharedStateStore.h"
#include "VelmoraDrive/DriveController.h"
#include "tests/Async/AsyncFixture.h"
#include "tests/Client/ClientFixture.h"
#include "tests/support/HostLocalFiles.h"
#include "tests/support/ServiceNodes.h"

#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace Convergence {

using namespace std::chrono_literals;
namespace FP = Platform::FileProvider;

enum class Operation { create, createFolder, write, rename, move, trash, remove, atomicSave };

inline const std::map<Operation, std::string>& operationNames() {
    static const std::map<Operation, std::string> names{
        {Operation::create, "create"}, {Operation::createFolder, "createFolder"}, {Operation::write, "write"},
        {Operation::rename, "rename"}, {Operation::move, "move"},                 {Operation::trash, "trash"},
        {Operation::remove, "remove"}, {Operation::atomicSave, "atomicSave"}};
    return names;
}

// The local operations the extension serves.
inline const std::set<Operation> servedLocalOperations{Operation::create, Operation::createFolder, Operation::write,
                                                       Operation::rename, Operation::move,         Operation::trash,
                                                       Operation::remove, Operation::atomicSave};

// Made on the service by another user; the service has no trash, so a remote trash is a deletion.
inline const std::set<Operation> remoteOperations{Operation::create, Operation::createFolder, Operation::write,
                                                  Operation::rename, Operation::move,         Operation::remove,
                                                  Operation::atomicSave};

// The served local operations, or those VELMORA_CONVERGENCE_LOCAL names.
inline std::set<Operation> localOperations() {
    const char* chosen = std::getenv("VELMORA_CONVERGENCE_LOCAL");
    if (!chosen) return servedLocalOperations;
    std::set<Operation> enabled;
    std::stringstream list(chosen);
    for (std::string word; std::getline(list, word, ',');) {
        for (const auto& [op, name] : operationNames())
            if (word == "all" || word == name) enabled.insert(op);
    }
    return enabled;
}

struct Options {
    std::uint64_t seed = 1;
    int steps = 40;
    bool faults = false;
    std::set<Operation> local = localOperations();
    std::set<Operation> remote = remoteOperations;
};

// A drive as paths: folders, and files with their contents.
struct Entry {
    bool folder = false;
    std::string content;
    bool operator==(const Entry&) const = default;
};
using Tree = std::map<std::string, Entry>;

inline void PrintTo(const Entry& entry, std::ostream* out) {
    *out << (entry.folder ? "folder" : "file of " + std::to_string(entry.content.size()) + " bytes");
}

inline std::string describe(const Tree& tree) {
    std::string out;
    for (const auto& [path, entry] : tree)
        out += "\n  " + path + (entry.folder ? "/" : " [" + std::to_string(entry.content.size()) + " bytes]");
    return out;
}

class Harness : public AsyncTest::LoopFixture<ClientTest::ClientFixture> {
protected:
    void SetUp() override {
        LoopFixture::SetUp();
        addAccount(account());
        poster = std::make_shared<Platform::Notifications::RecordingPoster>();
        opener = std::make_shared<Platform::Applications::RecordingOpener>();
        Platform::Notifications::setPoster(poster);
        Platform::Applications::setOpener(opener);
        FileProviderHost::HostConfiguration configuration;
        configuration.directory = root / "data" / "host";
        configuration.userVisibleDirectory = root / "home";
        configuration.extensionFactory = FileProviderExtension::factory();
        configuration.retryCheckInterval = 0ms;
        host = FileProviderHost::Host::make(configuration);
        notificationCenter = std::make_shared<Platform::ScriptedNotificationCenter>();
    }
    void TearDown() override {
        setProductionBuildForTesting(true);
        if (controller) controller->stopPolling();
        controller.reset();
        loop.reset();
        host.reset();
        DriveEnumerator::waitForListingTasks();
        DriveSharedState::setOnAuthExpired(nullptr);
        Platform::Notifications::setPoster(nullptr);
        Platform::Applications::setOpener(nullptr);
        LoopFixture::TearDown();
    }

    FP::Domain domain() const { return DriveController::makeDomain(driveAccount); }
    std::shared_ptr<FileProviderHost::DomainFileSystem> view() { return host->fileSystem(domain().identifier); }

    // The drive, the signed-in account and its domain, and the controller syncing it.
    void start() {
        service->seed({{"drive",
                        {{{"type", "base"},
                          {"name", "Docs"},
                          {"id", "docs"},
                          {"children",
                           {{{"type", "file"}, {"name", "r.txt"}, {"id", "r"}, {"content", "r v1"}},
                            {{"type", "folder"},
                             {"name", "sub"},
                             {"id", "sub"},
                             {"children", {{{"type", "file"}, {"name", "s.txt"}, {"id", "s"}, {"content", "s v1"}}}}}}}}}}});
        auto tokens = service->issueTokens(7);
        DriveSharedState::setActiveAccount(driveAccount);
        DriveSharedState::saveSession(DriveSharedState::Session{"acme", "taro", tokens.accessToken, tokens.refreshToken, 7,
                                                                clock->now(), std::nullopt});
        DriveSharedState::saveDeviceCredential(DriveSharedState::DeviceCredential{device},
                                               DriveSharedState::deviceKeychainAccount,
                                               DriveSharedState::legacyDeviceFile());
        auto parts = DriveController::Parts::ofProcess(*loop);
        parts.fileProviderManager = host;
        parts.notificationCenter = notificationCenter;
        parts.localFiles = std::make_shared<VelmoraTest::HostLocalFiles>(host, domain());
        controller = DriveController::make(parts);
        loop->runUntil([] { return false; }, 0s);
        runTask(controller->activateDrive());
        ASSERT_TRUE(runUntil([&] {
            return controller->isDomainRegistered.get() && !controller->isTreeSyncing.get() &&
                   DriveSharedState::isFullTreeSynced();
        })) << "the drive never synced";
        settle();
    }

    // Runs the script of `options`, then the quiet period, then checks the invariant.
    void run(const Options& options) {
        const std::string seedText = std::to_string(options.seed);
        SCOPED_TRACE("seed " + seedText + " (replay: VELMORA_CONVERGENCE_SEED=" + seedText +
                     (options.faults ? " VELMORA_CONVERGENCE_FAULTS=1" : "") +
                     " ConvergenceTests --gtest_also_run_disabled_tests --gtest_filter=*Replay*)");
        rng.seed(options.seed);
        script.clear();
        edits.clear();
        locallyDeletedFolders.clear();
        if (std::getenv("VELMORA_CONVERGENCE_LOG")) {
            // Names in full: the log is read beside the script.
            setProductionBuildForTesting(false);
            DriveSettings::defaults().set(DriveSettings::Key::verboseLogging, true);
        }
        start();
        if (HasFatalFailure()) return;
        const std::vector<Operation> local(options.local.begin(), options.local.end());
        const std::vector<Operation> remote(options.remote.begin(), options.remote.end());
        for (step = 0; step < options.steps; ++step) {
            logScript("step " + std::to_string(step));
            if (options.faults && chance(0.3)) addFault();
            if (!local.empty() && (remote.empty() || chance(0.5))) {
                localStep(pick(local));
            } else if (!remote.empty()) {
                remoteStep(pick(remote));
            }
            runFor(std::chrono::seconds(uniform(1, 20)));
        }
        logScript("quiet period");
        quietPeriod();
        Tree remoteTree = serviceTree();
        Tree replica = replicaTree();
        EXPECT_EQ(replica, remoteTree) << "replica:" << describe(replica) << "\nservice:" << describe(remoteTree)
                                       << "\nscript:" << scriptText();
        checkLocalEdits(remoteTree);
        if (HasFailure() && std::getenv("VELMORA_CONVERGENCE_LOG")) {
            std::string lines;
            for (const auto& entry : journal.entries()) lines += "\n  [" + entry.category + "] " + entry.message;
            std::cout << "log of seed " << seedText << ":" << lines << std::endl;
        }
    }

    // MARK: The script

    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }
    int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); }
    template <typename T>
    const T& pick(const std::vector<T>& from) {
        return from[static_cast<std::size_t>(uniform(0, static_cast<int>(from.size()) - 1))];
    }
    std::string newName(bool folder) {
        static const std::vector<std::string> stems{"a", "b", "報告書", "memo", "資料"};
        return pick(stems) + "-" + std::to_string(step) + (folder ? "" : ".txt");
    }
    std::string newContent(const char* side) {
        return std::string(side) + " seed content " + std::to_string(step) + " " + std::to_string(uniform(0, 1 << 30));
    }
    void note(const std::string& line) {
        script.push_back(std::to_string(step) + ": " + line);
        logScript(script.back());
    }
    // A line of the script among the run's log lines.
    static void logScript(const std::string& line) {
        Platform::UnifiedLog::emit({"", "", "script", Platform::UnifiedLog::Type::info, line});
    }
    std::string scriptText() const {
        std::string out;
        for (const auto& line : script) out += "\n  " + line;
        return out;
    }

    // The emulator's nodes as paths.
    using RemoteNode = VelmoraTest::ServiceNode;
    std::vector<RemoteNode> remoteNodes() { return VelmoraTest::serviceNodes(*service); }
    Tree serviceTree() {
        Tree tree;
        for (const auto& node : remoteNodes()) {
            Entry entry{node.folder, {}};
            if (!node.folder)
                entry.content = service->withDrive([&](Emulator::Drive& drive) { return drive.content(node.id); }).value_or("");
            tree[node.path] = entry;
        }
        return tree;
    }

    void remoteStep(Operation op) {
        auto nodes = remoteNodes();
        std::vector<RemoteNode> folders, files, movable;
        for (const auto& n : nodes) {
            if (n.folder && std::count(n.path.begin(), n.path.end(), '/') < 4) folders.push_back(n);
            if (!n.folder) files.push_back(n);
            if (!n.base) movable.push_back(n);
        }
        try {
            switch (op) {
            case Operation::create:
            case Operation::createFolder: {
                const RemoteNode& parent = pick(folders);
                bool folder = op == Operation::createFolder;
                std::string name = newName(folder);
                std::optional<std::string> content;
                if (!folder) content = newContent("remote");
                service->withDrive([&](Emulator::Drive& d) { d.add(parent.id, folder ? "folder" : "file", name, content); });
                note("remote create " + parent.path + "/" + name);
                break;
            }
            case Operation::write:
            case Operation::atomicSave: {
                if (files.empty()) return;
                const RemoteNode& file = pick(files);
                std::string content = newContent("remote");
                // A local edit the service held there is replaced by another user's: nothing is lost.
                const std::set<std::string> replaced = serviceContentsBelow(nodes, file);
                if (op == Operation::write) {
                    service->withDrive([&](Emulator::Drive& d) { d.setContent(file.id, content); });
                    dropEdits(replaced);
                    note("remote write " + file.path);
                } else {
                    // Another program's save: a new file takes the old one's place and name.
                    auto slash = file.path.rfind('/');
                    std::string name = file.path.substr(slash + 1);
                    std::string parentPath = file.path.substr(0, slash);
                    auto parentId = service->idForPath(parentPath);
                    if (!parentId) return;
                    service->withDrive([&](Emulator::Drive& d) {
                        std::string saved = d.add(*parentId, "file", "~" + name, content);
                        d.remove(file.id);
                        d.rename(saved, name);
                    });
                    dropEdits(replaced);
                    note("remote atomic save " + file.path);
                }
                break;
            }
            case Operation::rename: {
                if (movable.empty()) return;
                const RemoteNode& node = pick(movable);
                std::string name = newName(node.folder);
                service->withDrive([&](Emulator::Drive& d) { d.rename(node.id, name); });
                note("remote rename " + node.path + " -> " + name);
                break;
            }
            case Operation::move: {
                if (movable.empty()) return;
                const RemoteNode& node = pick(movable);
                const RemoteNode& target = pick(folders);
                if (target.path == node.path || target.path.starts_with(node.path + "/") ||
                    node.path.substr(0, node.path.rfind('/')) == target.path)
                    return;
                std::string name = node.path.substr(node.path.rfind('/') + 1);
                if (service->idForPath(target.path + "/" + name)) return;
                // Into a folder this machine deleted, whose deletion the service has not had yet: what
                // goes in goes with the folder when the deletion is sent.
                bool intoDeleted = false;
                for (const auto& folder : nodes)
                    if (locallyDeletedFolders.contains(folder.id) &&
                        (target.path == folder.path || target.path.starts_with(folder.path + "/")))
                        intoDeleted = true;
                const std::set<std::string> moved = serviceContentsBelow(nodes, node);
                service->withDrive([&](Emulator::Drive& d) { d.move(node.id, target.id); });
                if (intoDeleted) dropEdits(moved);
                note("remote move " + node.path + " -> " + target.path);
                break;
            }
            case Operation::trash:
            case Operation::remove: {
                if (movable.empty()) return;
                const RemoteNode& node = pick(movable);
                const std::set<std::string> removed = serviceContentsBelow(nodes, node);
                service->withDrive([&](Emulator::Drive& d) { d.remove(node.id); });
                // What the service held goes; a local edit still to be sent must still arrive.
                dropEdits(removed);
                note("remote delete " + node.path);
                break;
            }
            }
        } catch (const std::exception& e) {
            note(std::string("remote operation refused: ") + e.what());
        }
    }

    // MARK: Local operations, through the host's view

    Tree replicaTree(bool withContents = true) {
        Tree tree;
        walk("", tree, withContents);
        return tree;
    }
    void walk(const std::string& path, Tree& tree, bool withContents) {
        for (const auto& entry : view()->list(path.empty() ? "/" : path)) {
            std::string child = path + "/" + entry.name;
            Entry e{entry.isDirectory, {}};
            if (!entry.isDirectory && withContents) {
                try {
                    e.content = view()->readFile(child);
                } catch (const std::exception& error) {
                    e.content = std::string("<unreadable: ") + error.what() + ">";
                }
            }
            tree[child] = e;
            if (entry.isDirectory) walk(child, tree, withContents);
        }
    }

    void localStep(Operation op) {
        Tree tree;
        try {
            tree = replicaTree(false);
        } catch (...) {
            return;
        }
        std::vector<std::string> folders, files, movable;
        for (const auto& [path, entry] : tree) {
            bool top = std::count(path.begin(), path.end(), '/') == 1;
            if (entry.folder && std::count(path.begin(), path.end(), '/') < 4) folders.push_back(path);
            if (!entry.folder) files.push_back(path);
            if (!top) movable.push_back(path);
        }
        try {
            switch (op) {
            case Operation::create:
            case Operation::createFolder: {
                if (folders.empty()) return;
                std::string path = pick(folders) + "/" + newName(op == Operation::createFolder);
                if (op == Operation::createFolder) {
                    view()->makeDirectory(path);
                } else {
                    std::string content = newContent("local");
                    view()->writeFile(path, content);
                    edits.push_back({path, content, false});
                }
                note("local create " + path);
                break;
            }
            case Operation::write:
            case Operation::atomicSave: {
                if (files.empty()) return;
                std::string path = pick(files);
                std::string content = newContent("local");
                const std::set<std::string> replaced = contentsBelow(path);
                if (op == Operation::write) {
                    view()->writeFile(path, content);
                } else {
                    std::string temporary = path.substr(0, path.rfind('/')) + "/.~save-" + std::to_string(step);
                    view()->writeFile(temporary, content);
                    view()->rename(temporary, path);
                }
                dropEdits(replaced);
                edits.push_back({path, content, false});
                note(std::string(op == Operation::write ? "local write " : "local atomic save ") + path);
                break;
            }
            case Operation::rename:
            case Operation::move: {
                if (movable.empty()) return;
                std::string path = pick(movable);
                std::string name = path.substr(path.rfind('/') + 1);
                std::string target;
                if (op == Operation::rename) {
                    target = path.substr(0, path.rfind('/')) + "/" + newName(tree[path].folder);
                } else {
                    const std::string& folder = pick(folders);
                    if (folder == path || folder.starts_with(path + "/")) return;
                    target = folder + "/" + name;
                    if (tree.contains(target)) return;
                }
                view()->rename(path, target);
                for (auto& edit : edits)
                    if (edit.path == path || edit.path.starts_with(path + "/")) edit.path = target + edit.path.substr(path.size());
                note("local " + std::string(op == Operation::rename ? "rename " : "move ") + path + " -> " + target);
                break;
            }
            case Operation::trash:
            case Operation::remove: {
                if (movable.empty()) return;
                std::string path = pick(movable);
                const std::set<std::string> removed = contentsBelow(path);
                const FP::ItemIdentifier deletedId = view()->stat(path).identifier;
                if (op == Operation::trash) {
                    view()->moveToTrash(path);
                } else if (tree[path].folder) {
                    if (!view()->list(path).empty()) return;
                    view()->removeDirectory(path);
                } else {
                    view()->removeFile(path);
                }
                dropEdits(removed);
                if (tree[path].folder) locallyDeletedFolders.insert(deletedId.rawValue());
                note(std::string(op == Operation::trash ? "local trash " : "local delete ") + path);
                break;
            }
            }
        } catch (const std::exception& e) {
            note(std::string("local operation refused: ") + e.what());
        }
    }

    // MARK: Faults

    void addFault() {
        static const std::vector<std::string> paths{"nodes/updated-with-limit*", "nodes/index-with-limit*", "nodes/file/*",
                                                    "download/*", "nodes/modify", "nodes/move", "nodes/delete",
                                                    "upload*", "commit*"};
        const std::string& path = pick(paths);
        Emulator::Fault fault;
        switch (uniform(0, 3)) {
        case 0: fault.status = 500; break;
        case 1: fault.status = 503; break;
        case 2: fault.status = 401; break;
        default: fault.dropConnection = true; break;
        }
        service->addFault(path, fault);
        note("fault on " + path + ": " + (fault.status ? std::to_string(*fault.status) : "dropped connection"));
    }

    // MARK: Quiet period and the invariant

    // Lets `duration` pass on the manual clock, a second at a time, each second starting from a
    // settled host: the extension's operations run on threads of their own and the clock does not
    // wait for them, so without this a replay of a seed would not meet the same timings. Every
    // second the host also sends the retries that fell due (its own timer thread is off here,
    // for it runs on the wall clock).
    void runFor(Platform::Duration duration) {
        const Platform::TimePoint end = clock->now() + duration;
        while (clock->now() < end && !HasFatalFailure()) {
            host->runDueWork();
            if (!racing) settle();
            const Platform::TimePoint sliceEnd = std::min(end, clock->now() + std::chrono::seconds(1));
            loop->runUntil([] { return false; }, sliceEnd - clock->now());
            if (clock->now() < sliceEnd) clock->set(sliceEnd);
        }
        if (!racing) settle();
    }
    // VELMORA_CONVERGENCE_RACE=1: the clock does not wait for the host, as in a run on a slow
    // network; such a run cannot be replayed exactly.
    const bool racing = std::getenv("VELMORA_CONVERGENCE_RACE") != nullptr;
    // Waits (on the wall clock, only for the host's threads) until the host has handed every change
    // to the extension.
    void settle() {
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        host->managerForDomain(domain())->waitForChangesOnItemsBelowItem(FP::ItemIdentifier::rootContainer(),
                                                                         [done](std::exception_ptr) { done->set_value(); });
        ASSERT_EQ(future.wait_for(60s), std::future_status::ready) << "the host did not settle";
    }
    void quietPeriod() {
        service->clearFaults();
        // Long enough for failed operations to be retried and the deferred deletions to go out, and
        // for a fetch the upload gate holds back while an operation keeps failing (at most 300 s).
        for (int round = 0; round < 24; ++round) {
            runFor(20s);
            runFor(1s);
            if (replicaTree() == serviceTree()) return;
        }
    }

    struct Edit {
        std::string path;
        std::string content;
        bool dropped = false;
    };
    // Edits are followed by their contents (unique to each edit): wherever a rename, a conflict
    // copy or another user's move took them, an edit ends only where its contents are replaced or
    // deleted, by this machine's user or, once they reached the service, by another user.
    void dropEdits(const std::set<std::string>& contents) {
        for (auto& edit : edits)
            if (contents.contains(edit.content)) edit.dropped = true;
    }
    std::optional<std::string> serviceContent(const std::string& id) {
        return service->withDrive([&](Emulator::Drive& drive) { return drive.content(id); });
    }
    // The contents of the files at and below a path of the replica: those on this machine, and
    // the service's of the same nodes (a folder's own on the service too, what it holds there
    // that this machine has not heard of yet included).
    std::set<std::string> contentsBelow(const std::string& path) {
        std::set<std::string> out;
        const std::vector<RemoteNode> nodes = remoteNodes();
        std::function<void(const std::string&, const FileProviderHost::Entry&)> visit =
            [&](const std::string& at, const FileProviderHost::Entry& entry) {
                if (entry.isDirectory) {
                    for (const auto& node : nodes)
                        if (node.id == entry.identifier.rawValue()) out.merge(serviceContentsBelow(nodes, node));
                    for (const auto& child : view()->list(at)) visit(at + "/" + child.name, child);
                    return;
                }
                if (!entry.isDataless) out.insert(view()->readFile(at));
                if (auto content = serviceContent(entry.identifier.rawValue())) out.insert(*content);
            };
        visit(path, view()->stat(path));
        return out;
    }
    std::set<std::string> serviceContentsBelow(const std::vector<RemoteNode>& nodes, const RemoteNode& top) {
        std::set<std::string> out;
        for (const auto& node : nodes) {
            if (node.folder || (node.path != top.path && !node.path.starts_with(top.path + "/"))) continue;
            if (auto content = serviceContent(node.id)) out.insert(*content);
        }
        return out;
    }
    void checkLocalEdits(const Tree& remoteTree) {
        std::set<std::string> contents;
        for (const auto& [path, entry] : remoteTree)
            if (!entry.folder) contents.insert(entry.content);
        // A conflict copy the service did not take is kept in the account's ConflictBackups folder,
        // and the user is told so.
        std::error_code error;
        for (const auto& backup :
             std::filesystem::directory_iterator(DriveSharedState::conflictBackupURL("x").parent_path(), error))
            contents.insert(readFile(backup.path()));
        for (const auto& edit : edits) {
            if (edit.dropped) continue;
            EXPECT_TRUE(contents.contains(edit.content))
                << "a local edit of " << edit.path << " (\"" << edit.content << "\") is not on the service\nscript:"
                << scriptText();
        }
    }

    template <typename T>
    void runTask(Platform::Async::Task<T> task) {
        bool done = false;
        Platform::Async::spawn(*loop, [&, t = std::move(task)]() mutable -> Platform::Async::Task<> {
            co_await std::move(t);
            done = true;
        });
        ASSERT_TRUE(runUntil([&] { return done; }));
    }

    DriveSharedState::Account driveAccount{"acme", "taro", 7};
    std::shared_ptr<Platform::Notifications::RecordingPoster> poster;
    std::shared_ptr<Platform::Applications::RecordingOpener> opener;
    std::shared_ptr<FileProviderHost::Host> host;
    std::shared_ptr<Platform::ScriptedNotificationCenter> notificationCenter;
    std::shared_ptr<DriveController> controller;
    std::mt19937_64 rng;
    int step = 0;
    std::vector<std::string> script;
    std::vector<Edit> edits;
    std::set<std::string> locallyDeletedFolders;
};

}  // namespace Convergence
