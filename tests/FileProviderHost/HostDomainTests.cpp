// The host's domain registry, its state across launches, and the error rules of sending changes.
#include "HostTestSupport.h"

#include "Shared/DriveAPIError.h"

#include <algorithm>
#include <thread>

namespace fs = std::filesystem;

namespace HostTest {
namespace {

// Adds nothing to HostTestBase: it only gives these tests their own suite name. The members used
// throughout (host, extension, clock, journal, started, presented, notices) are inherited.
class HostDomainTest : public HostTestBase {};

// Registers two domains, restarts the host over the same data, and checks that both the registry
// and the first domain's files come back from disk without the service being asked again.
TEST_F(HostDomainTest, TheRegistrySurvivesARestartOfTheHost) {
    auto docs = extension->addRemote("", "Docs", true);
    FP::Domain second{"VelmoraDrive.acme-43", "Velmora - jiro"};
    ASSERT_FALSE(add(domain));
    ASSERT_FALSE(add(second));
    fs()->writeFile("/Docs/a.txt", "local");
    settle();

    restartHost();
    EXPECT_EQ(domains(), (std::vector<FP::Domain>{domain, second}));
    // The list is kept across both launches, so each domain stands in it twice: once for its add
    // and once for the restart, in the order of registration both times.
    EXPECT_EQ(started, (std::vector<FP::Domain>{domain, second, domain, second}));
    // The replica outlives the process: the file is listed, synced and still on disk.
    auto entry = fs()->stat("/Docs/a.txt");
    EXPECT_TRUE(entry.isUploaded);
    EXPECT_FALSE(entry.isDataless);
    EXPECT_EQ(fs()->readFile("/Docs/a.txt"), "local");
    // No fetch means that the read above was served by the copy on disk. A replica that had lost
    // track of it would have had to download the file to answer "local".
    EXPECT_EQ(extension->count(Call::fetch), 0);
    EXPECT_EQ(extension->childNamed(docs, "a.txt")->contents, "local");

    // Adding again changes the display name only.
    ASSERT_FALSE(add(FP::Domain{domain.identifier, "Velmora - taro.y"}));
    restartHost();
    EXPECT_EQ(domains().front().displayName, "Velmora - taro.y");
    // The user's folder is named after the display name, not the identifier, so renaming a domain
    // also changes the path under which it is found.
    EXPECT_EQ(host->userVisibleFolder(domains().front()), root / "home" / "Velmora - taro.y");
}

// Four threads put 30 files each through write, rename, rewrite and removal, then the listing
// before a restart is compared with the one after it. Of every writer's files 24 stay, so 96 in
// all: a lost last write shows up as a different entry, a missing one, or an item sent a second
// time.
TEST_F(HostDomainTest, WhatCallsOnManyThreadsChangedIsInTheReplicaWhenTheHostStartsAgain) {
    // The replica's file is written after each call lets go of the replica, by whichever call comes
    // first, with the changes of others: the last write of every item must still be what it is.
    auto docs = extension->addRemote("", "Docs", true);
    ASSERT_FALSE(add(domain));
    names("/Docs");
    extension->delayAnswers(std::chrono::microseconds(300), 5);
    constexpr int writers = 4, files = 30;
    auto pathOf = [](int w, int i) { return "/Docs/w" + std::to_string(w) + "-" + std::to_string(i); };
    std::map<std::string, std::string> expected;
    for (int w = 0; w < writers; ++w) {
        for (int i = 0; i < files; ++i) {
            // Mirrors the steps the threads take below and must be changed with them. A multiple
            // of 5 is removed and so left out; of the rest, a multiple of 3 ends as "second". File
            // 9 holds "second", file 7 "first", and file 15 is rewritten but then removed.
            if (i % 5 != 0) expected["w" + std::to_string(w) + "-" + std::to_string(i) + ".txt"] = (i % 3 == 0 ? "second" : "first");
        }
    }
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        // The writer's number is captured by value because the loop goes on changing w while the
        // thread starts. The rest is captured by reference, which holds as the threads are joined
        // before any of it leaves scope.
        threads.emplace_back([&, w] {
            for (int i = 0; i < files; ++i) {
                const std::string path = pathOf(w, i);
                fs()->writeFile(path + ".tmp", "first");
                // The rename follows the write at once, so the upload of the .tmp file may still
                // be waiting for its answer. In the end the service must hold the .txt name only.
                fs()->rename(path + ".tmp", path + ".txt");
                if (i % 3 == 0) fs()->writeFile(path + ".txt", "second");
                if (i % 5 == 0) fs()->removeFile(path + ".txt");
            }
        });
    }
    // Joined before settling: until the last writer is done new changes can still be made, and a
    // settled state would mean nothing.
    for (auto& thread : threads) thread.join();
    settle();
    // Keyed by name, with the identifier, size and both flags. An item that came back with a new
    // identifier or as not yet uploaded would differ here even though its name is right.
    auto shown = [&] {
        std::map<std::string, std::tuple<std::string, std::int64_t, bool, bool>> out;
        for (const auto& e : fs()->list("/Docs")) out[e.name] = {e.identifier.rawValue(), e.size, e.isUploaded, e.isDataless};
        return out;
    };
    const auto before = shown();
    ASSERT_EQ(before.size(), expected.size());
    // The sum of all changes sent so far. It is compared again after the restarted host has
    // settled, when any increase would mean that something already sent was sent once more.
    const auto sent = extension->count(Call::create) + extension->count(Call::modify) + extension->count(Call::remove);

    restartHost();
    EXPECT_EQ(shown(), before);
    EXPECT_TRUE(pendingItems().empty());
    settle();
    EXPECT_EQ(extension->count(Call::create) + extension->count(Call::modify) + extension->count(Call::remove), sent);
    // The service's side of the same check. Comparing whole maps also catches what should not be
    // there, such as a leftover .tmp name or a removed file.
    std::map<std::string, std::string> held;
    for (const auto& node : extension->children(docs)) held[node.name] = node.contents;
    EXPECT_EQ(held, expected);
}

// Stops the host at the moment when released answers are arriving, and repeats it eight times
// because the outcome depends on how the threads fall.
TEST_F(HostDomainTest, NothingReachesTheExtensionOnceTheHostHasStoppedItsDomain) {
    // Answers land on other threads while the host stops; each starts the next file's upload once the
    // replica's file holds the change, just when the stop may come. No upload may start after the
    // extension was invalidated: the process would end with it still running.
    extension->addRemote("", "Docs", true);
    ASSERT_FALSE(add(domain));
    extension->answerFromOtherThreads(true);
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        names("/Docs");
        extension->holdCreations(true);
        // The round is part of the name, so each round creates 24 new files and never rewrites one
        // that an earlier round left behind.
        for (int i = 0; i < 24; ++i) fs()->writeFile("/Docs/r" + std::to_string(round) + "-" + std::to_string(i), "x");
        // The answers of the uploads under way land at once, each starting the next upload.
        extension->holdCreations(false);
        // Destroying the host is the stop under test. It comes directly after the release, with no
        // settling in between, so that the two overlap.
        host.reset();
        // Without this wait a late answer could start an upload after the check below had already
        // passed.
        extension->waitForAnswers();
        for (const auto& record : extension->callsSinceInvalidation()) ADD_FAILURE() << "asked after the stop: " << record.name;
        // The next round needs a running host again; it starts over the data the stopped one left,
        // including files that were not sent yet.
        startHost();
    }
}

// An identifier also names a directory in the host's data, so one that is empty, a dot name, or
// contains a separator, a NUL or a newline is refused when the domain is added, and leaves no
// registry entry behind.
TEST_F(HostDomainTest, HostileDomainIdentifiersAreRefused) {
    // The explicit length keeps the NUL inside the string. Built from the literal alone it would
    // end at the NUL and become a plain "a", which tests nothing.
    for (const std::string& identifier : std::vector<std::string>{"", ".", "..", "../x", "VelmoraDrive./x", std::string("a\0b", 3), "a\nb"}) {
        auto error = FP::Error::from(add(FP::Domain{identifier, "x"}));
        ASSERT_TRUE(error) << identifier;
        EXPECT_TRUE(error->is(FP::Error::Code::invalidDomain)) << identifier;
        EXPECT_EQ(host->managerForDomain(FP::Domain{identifier, "x"}), nullptr);
    }
    EXPECT_TRUE(domains().empty());
    EXPECT_FALSE(fs::exists(root / "x"));
}

// A not-authenticated answer stops the whole domain, not just the item that met it. Time and a
// restart leave the pause in place; adding the domain again lifts it.
TEST_F(HostDomainTest, NotAuthenticatedPausesTheDomainUntilItIsAddedAgain) {
    auto docs = extension->addRemote("", "Docs", true);
    extension->addRemote(docs, "remote.txt", false, "r");
    extension->addRemote(docs, "other.txt", false, "o");
    ASSERT_FALSE(add(domain));
    ASSERT_EQ(names("/Docs"), (std::vector<std::string>{"other.txt", "remote.txt"}));

    // A single failure is enough: the creation of a.txt meets it and pauses the domain, so b.txt,
    // written next, is never offered to the extension and the count stays at 1.
    extension->failNext(Call::create, FP::makeError(FP::Error::Code::notAuthenticated));
    fs()->writeFile("/Docs/a.txt", "1");
    fs()->writeFile("/Docs/b.txt", "2");
    EXPECT_EQ(extension->count(Call::create), 1);
    EXPECT_TRUE(presented.empty()) << "nobody has met the pause yet";
    // The file is listed but its contents were never downloaded, so reading it needs the
    // extension. That is what turns the pause into an error the user sees.
    EXPECT_EQ(errnoOf([&] { fs()->readFile("/Docs/remote.txt"); }), EACCES);
    // The user who met it is told, once: the error panel with the domain's not-authenticated error.
    EXPECT_EQ(errnoOf([&] { fs()->readFile("/Docs/remote.txt"); }), EACCES);
    ASSERT_EQ(presented.size(), 1u);
    EXPECT_EQ(presented[0].first, domain.identifier);
    EXPECT_EQ(presented[0].second, "FileProviderErrorDomain -1000");
    // An hour is far beyond the longest retry delay of 600 s, so a paused item that was merely
    // backing off would be sent here.
    clock->advance(std::chrono::hours(1));
    host->runDueWork();
    EXPECT_EQ(extension->count(Call::create), 1);

    // The pause lasts across launches too.
    restartHost();
    EXPECT_EQ(extension->count(Call::create), 1);
    EXPECT_EQ(names("/Docs"), (std::vector<std::string>{"a.txt", "b.txt", "other.txt", "remote.txt"}));

    ASSERT_FALSE(add(domain));
    settle();
    // Two for a.txt, the refused attempt and the one after the add; one for b.txt, which had only
    // been held back.
    EXPECT_EQ(extension->count(Call::create, "a.txt"), 2);
    EXPECT_EQ(extension->count(Call::create, "b.txt"), 1);
    EXPECT_TRUE(fs()->stat("/Docs/b.txt").isUploaded);
    EXPECT_EQ(fs()->readFile("/Docs/remote.txt"), "r");
    EXPECT_EQ(presented.size(), 1u) << "listing what the replica holds refuses nothing";

    // A new pause is told anew.
    extension->failNext(Call::create, FP::makeError(FP::Error::Code::notAuthenticated));
    fs()->writeFile("/Docs/c.txt", "3");
    // This has to be other.txt: remote.txt was downloaded by the read above and would now be
    // served from disk, pause or not.
    EXPECT_EQ(errnoOf([&] { fs()->readFile("/Docs/other.txt"); }), EACCES);
    EXPECT_EQ(presented.size(), 2u);
}

// The failed upload waits for its own error to be resolved. Due work with the clock standing
// still, or the resolution of a different error, must not send it.
TEST_F(HostDomainTest, ServerUnreachableIsRetriedOnceTheErrorIsResolved) {
    auto docs = extension->addRemote("", "Docs", true);
    ASSERT_FALSE(add(domain));
    extension->failNext(Call::create, FP::makeError(FP::Error::Code::serverUnreachable));
    fs()->writeFile("/Docs/a.txt", "1");
    EXPECT_EQ(extension->count(Call::create), 1);
    settle();  // an answered error counts as handled
    EXPECT_FALSE(fs()->stat("/Docs/a.txt").isUploaded);

    host->runDueWork();
    resolve(FP::Error::Code::cannotSynchronize);  // another error's resolution
    EXPECT_EQ(extension->count(Call::create), 1);

    resolve(FP::Error::Code::serverUnreachable);
    settle();
    EXPECT_EQ(extension->count(Call::create), 2);
    EXPECT_TRUE(fs()->stat("/Docs/a.txt").isUploaded);
    EXPECT_EQ(extension->childNamed(docs, "a.txt")->contents, "1");
}

// Runs one failing creation per kind of error through the same steps: the first attempt, the 30 s
// retry, the resolution signal and a new edit. A case leaves the loop as soon as a retry has
// succeeded, so each file is uploaded before the next case moves the clock.
TEST_F(HostDomainTest, EachErrorRetriesHoldsOrKeepsTheItemLocal) {
    extension->addRemote("", "Docs", true);
    ASSERT_FALSE(add(domain));
    struct Case {
        std::string name;
        std::exception_ptr error;
        // The error whose resolution is signalled. It is empty for ordinary exceptions, which are
        // not file provider errors and so have no resolution to announce.
        std::optional<FP::Error> resolution;
        // Whether due work sends the item again by itself once 30 s have passed.
        bool laterRetries;
        // Whether the resolution signal sends the item. It is consulted only where laterRetries is
        // false, since the other cases have already been retried by then.
        bool resolutionRetries;
    };
    auto fp = [](FP::Error::Code code) { return FP::Error::fileProvider(code); };
    const std::vector<Case> cases = {
        {"unreachable", fp(FP::Error::Code::serverUnreachable).pointer(), fp(FP::Error::Code::serverUnreachable), true, true},
        {"cannot-sync", fp(FP::Error::Code::cannotSynchronize).pointer(), fp(FP::Error::Code::cannotSynchronize), true, true},
        {"excluded", fp(FP::Error::Code::excludedFromSync).pointer(), fp(FP::Error::Code::excludedFromSync), false, false},
        {"collision", fp(FP::Error::Code::filenameCollision).pointer(), fp(FP::Error::Code::filenameCollision), false, true},
        {"unsupported", FP::Error::featureUnsupportedError().pointer(), FP::Error::featureUnsupportedError(), false, false},
        {"service-error", std::make_exception_ptr(DriveAPIError::http(503, "")), std::nullopt, true, false},
        {"other", std::make_exception_ptr(std::runtime_error("disk")), std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        std::string file = c.name + ".txt";
        extension->failNext(Call::create, c.error);
        fs()->writeFile("/Docs/" + file, c.name);
        ASSERT_EQ(extension->count(Call::create, file), 1) << c.name;
        EXPECT_FALSE(fs()->stat("/Docs/" + file).isUploaded) << c.name;
        bool listed = false;
        for (const auto& item : pendingItems()) listed = listed || item.filename == file;
        // What is kept here for good (excluded from sync, or refused until it changes) is never
        // sent: it is not waiting to be, and holds back neither the sync status nor the gate.
        EXPECT_EQ(listed, c.name != "excluded" && c.name != "unsupported") << c.name;

        // 29 s and then one more pin the first delay to exactly 30 s: the first step must send
        // nothing, the second must send what is retried at all.
        clock->advance(std::chrono::seconds(29));
        host->runDueWork();
        EXPECT_EQ(extension->count(Call::create, file), 1) << c.name << ": retried before 30 s";
        clock->advance(std::chrono::seconds(1));
        host->runDueWork();
        // The first attempt counts as 1. "other" goes to 2 here and is finished, while "collision"
        // stays at 1 and reaches 2 only through the signal below.
        int expected = c.laterRetries ? 2 : 1;
        EXPECT_EQ(extension->count(Call::create, file), expected) << c.name << ": later";
        if (c.laterRetries) continue;

        if (c.resolution) {
            manager()->signalErrorResolved(*c.resolution, [](std::exception_ptr) {});
            if (c.resolutionRetries) ++expected;
            EXPECT_EQ(extension->count(Call::create, file), expected) << c.name << ": resolved";
            if (c.resolutionRetries) continue;
        }
        // A new change of the item gives it another chance.
        fs()->writeFile("/Docs/" + file, c.name + " again");
        EXPECT_EQ(extension->count(Call::create, file), expected + 1) << c.name << ": changed";
        EXPECT_TRUE(fs()->stat("/Docs/" + file).isUploaded) << c.name;
    }
}

// The delay doubles from 30 s and stops at 600 s, where doubling 480 would have given 960. Six
// failures cover the first attempt and five retries; the sixth retry, after 600 s, is the seventh
// call and succeeds.
TEST_F(HostDomainTest, RetriesBackOffUpToTheMaximum) {
    extension->addRemote("", "Docs", true);
    ASSERT_FALSE(add(domain));
    extension->failNext(Call::create, std::make_exception_ptr(std::runtime_error("down")), 6);
    fs()->writeFile("/Docs/a.txt", "1");
    // 30, 60, 120, 240, 480, then 600 s (the maximum) between attempts.
    for (int seconds : {30, 60, 120, 240, 480, 600}) {
        int before = extension->count(Call::create);
        // Stopping one second short shows that the delay is not shorter than stated; the last
        // second shows that it is not longer.
        clock->advance(std::chrono::seconds(seconds - 1));
        host->runDueWork();
        EXPECT_EQ(extension->count(Call::create), before) << seconds;
        clock->advance(std::chrono::seconds(1));
        host->runDueWork();
        EXPECT_EQ(extension->count(Call::create), before + 1) << seconds;
    }
    EXPECT_TRUE(fs()->stat("/Docs/a.txt").isUploaded);
}

// Every answer arrives twice and from another thread. The host must act on the first and ignore
// the second, in listing, fetching and each kind of change.
TEST_F(HostDomainTest, EveryCompletionIsTakenOnceWhenTheExtensionAnswersFromOtherThreadsTwice) {
    auto docs = extension->addRemote("", "Docs", true);
    extension->addRemote(docs, "r.txt", false, "remote");
    for (int i = 0; i < 5; ++i) extension->addRemote(docs, "more-" + std::to_string(i) + ".txt", false, "m");
    extension->answerFromOtherThreads(true);
    extension->answerTwice(true);
    ASSERT_FALSE(add(domain));
    settle();
    // r.txt and the five "more" files. A listing taken twice must not show any of them twice.
    EXPECT_EQ(names("/Docs").size(), 6u);

    fs()->writeFile("/Docs/a.txt", "local");
    settle();
    EXPECT_EQ(fs()->readFile("/Docs/r.txt"), "remote");
    fs()->rename("/Docs/a.txt", "/Docs/b.txt");
    settle();
    fs()->removeFile("/Docs/more-0.txt");
    settle();

    // One call for each action above: the new file is a create, its rename a modify, the deletion
    // a remove and the read of r.txt a fetch. A second answer taken as a new one could start
    // another.
    EXPECT_EQ(extension->count(Call::create), 1);
    EXPECT_EQ(extension->count(Call::modify), 1);
    EXPECT_EQ(extension->count(Call::remove), 1);
    EXPECT_EQ(extension->count(Call::fetch), 1);
    auto b = extension->childNamed(docs, "b.txt");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->contents, "local");
    EXPECT_FALSE(extension->childNamed(docs, "more-0.txt"));
    EXPECT_EQ(names("/Docs"), (std::vector<std::string>{"b.txt", "more-1.txt", "more-2.txt", "more-3.txt", "more-4.txt", "r.txt"}));
    // The local item carries the identifier the service gave it, so the repeated answer to the
    // creation did not attach the file to something else.
    EXPECT_EQ(fs()->stat("/Docs/b.txt").identifier, FP::ItemIdentifier(b->id));

    // The manager's own completions run once each.
    int signals = 0, waits = 0, urls = 0;
    manager()->signalEnumerator(FP::ItemIdentifier::workingSet(), [&](std::exception_ptr) { ++signals; });
    settle();
    manager()->waitForChangesOnItemsBelowItem(FP::ItemIdentifier(docs), [&](std::exception_ptr) { ++waits; });
    manager()->getUserVisibleURL(FP::ItemIdentifier(b->id), [&](auto, std::exception_ptr) { ++urls; });
    settle();
    // The counters are read only after the late answers have landed; otherwise a second run of a
    // completion could come after the checks.
    extension->waitForAnswers();
    EXPECT_EQ(signals, 1);
    EXPECT_EQ(waits, 1);
    EXPECT_EQ(urls, 1);
    // Looks for the journal's note of a second answer (二度目, "second time"). Without it the counts
    // above would also hold if no answer had been repeated at all.
    bool ignored = false;
    for (const auto& entry : journal.entries()) ignored = ignored || entry.message.find("二度目") != std::string::npos;
    EXPECT_TRUE(ignored);
}

// While disconnected, changes are kept locally and not sent. The state outlives a restart, and
// unlike the not-authenticated pause it is not ended by adding the domain again, only by a
// reconnect.
TEST_F(HostDomainTest, DisconnectionHoldsChangesUntilTheDomainIsReconnected) {
    auto docs = extension->addRemote("", "Docs", true);
    ASSERT_FALSE(add(domain));
    ASSERT_TRUE(names("/Docs").empty());
    manager()->disconnect("Velmora Drive が終了しているため、同期を停止しています。アプリを起動すると再開します。",
                          FP::DisconnectionOptions::temporary, [](std::exception_ptr e) { EXPECT_FALSE(e); });
    fs()->writeFile("/Docs/a.txt", "1");
    EXPECT_EQ(extension->count(Call::create), 0);

    restartHost();
    EXPECT_EQ(extension->count(Call::create), 0);
    // Adding the domain again does not reconnect it; the application reconnects it after the add.
    ASSERT_FALSE(add(domain));
    EXPECT_EQ(extension->count(Call::create), 0);
    manager()->reconnect([](std::exception_ptr e) { EXPECT_FALSE(e); });
    settle();
    EXPECT_EQ(extension->count(Call::create), 1);
    EXPECT_EQ(extension->childNamed(docs, "a.txt")->contents, "1");
}

// A disconnected drive is not a dead mount: a read it cannot serve answers ENOLINK, not ENOTCONN,
// and the log says why, with the reason the disconnection gave, once per disconnection.
TEST_F(HostDomainTest, ContentsNotHereAreRefusedAsDisconnectedWithTheReasonLoggedOnce) {
    auto docs = extension->addRemote("", "Docs", true);
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) extension->addRemote(docs, name, false, name);
    ASSERT_FALSE(add(domain));
    ASSERT_EQ(names("/Docs").size(), 3u);
    const std::string reason = "Velmora Drive が終了しているため、同期を停止しています。アプリを起動すると再開します。";
    // Counts journal lines that match the whole message, with the domain's identifier and the
    // reason given to disconnect, so a line with another reason or none is not counted.
    auto told = [&] {
        int lines = 0;
        for (const auto& entry : journal.entries()) {
            if (entry.message == "domain: 切断中のため手元にない内容は読めない（変更は再接続まで保留） " + domain.identifier + ": " + reason)
                ++lines;
        }
        return lines;
    };
    manager()->disconnect(reason, FP::DisconnectionOptions::temporary, [](std::exception_ptr e) { EXPECT_FALSE(e); });
    EXPECT_EQ(errnoOf([&] { fs()->readFile("/Docs/a.txt"); }), ENOLINK);
    EXPECT_EQ(errnoOf([&] { fs()->readFile("/Docs/b.txt"); }), ENOLINK);
    EXPECT_EQ(told(), 1);
    // The two reads were refused by the host itself, without asking the extension.
    EXPECT_EQ(extension->count(Call::fetch), 0);

    // Reconnected, the contents come; disconnected again, the log says so again.
    manager()->reconnect([](std::exception_ptr e) { EXPECT_FALSE(e); });
    // Besides showing that the reconnect works, this read leaves a.txt on disk. After the next
    // disconnection it can still be read, while c.txt, never downloaded, is refused.
    EXPECT_EQ(fs()->readFile("/Docs/a.txt"), "a.txt");
    manager()->disconnect(reason, FP::DisconnectionOptions::temporary, [](std::exception_ptr e) { EXPECT_FALSE(e); });
    EXPECT_EQ(fs()->readFile("/Docs/a.txt"), "a.txt") << "contents here are read as before";
    EXPECT_EQ(errnoOf([&] { fs()->readFile("/Docs/c.txt"); }), ENOLINK);
    // The journal keeps its earlier lines, so 2 is one for each disconnection.
    EXPECT_EQ(told(), 2);
}

// Whatever the removal mode, files the service does not have yet are moved to a folder the caller
// is told about. The domain's registry entry, file system and replica directory go away.
TEST_F(HostDomainTest, RemovingADomainNeverDropsUnsentFiles) {
    auto docs = extension->addRemote("", "Docs", true);
    extension->addRemote(docs, "sent.txt", false, "s");
    for (auto mode : {FP::DomainRemovalMode::removeAll, FP::DomainRemovalMode::preserveDirtyUserData}) {
        ASSERT_FALSE(add(domain));
        EXPECT_EQ(fs()->readFile("/Docs/sent.txt"), "s");
        // Set before the folder is made, so that its creation meets the failure and the file
        // written inside it stays unsent as well.
        extension->failNext(Call::create, FP::makeError(FP::Error::Code::serverUnreachable));
        fs()->makeDirectory("/Docs/new");
        fs()->writeFile("/Docs/new/unsent.txt", "keep me");
        std::optional<fs::path> preserved;
        std::exception_ptr error;
        host->removeDomain(domain, mode, [&](std::optional<fs::path> place, std::exception_ptr e) {
            preserved = place;
            error = e;
        });
        EXPECT_FALSE(error);
        ASSERT_TRUE(preserved);
        // The first pass's folder is still there when the second runs, so the second gets a number
        // instead of overwriting files kept earlier. 未送信 means "not sent".
        EXPECT_EQ(preserved->filename(), mode == FP::DomainRemovalMode::removeAll ? "Velmora - taro (未送信)"
                                                                                : "Velmora - taro (未送信 2)");
        EXPECT_EQ(readFile(*preserved / "Docs" / "new" / "unsent.txt"), "keep me");
        // What was sent is not copied.
        EXPECT_FALSE(fs::exists(*preserved / "Docs" / "sent.txt"));
        EXPECT_TRUE(domains().empty());
        EXPECT_EQ(fs(), nullptr);
        // With the replica gone, the next pass adds the same identifier as a fresh domain and has
        // to download sent.txt anew.
        EXPECT_FALSE(fs::exists(root / "data" / "host" / "domains" / domain.identifier));
    }
    // Nothing unsent: no folder.
    ASSERT_FALSE(add(domain));
    // Given a value on purpose: only a completion that ran and reported no folder can turn it into
    // nullopt.
    std::optional<fs::path> preserved = fs::path("unset");
    host->removeDomain(domain, FP::DomainRemovalMode::preserveDirtyUserData,
                       [&](std::optional<fs::path> place, std::exception_ptr) { preserved = place; });
    EXPECT_EQ(preserved, std::nullopt);
    std::exception_ptr missing;
    // The domain was removed just above, so a second removal has to answer with an error instead
    // of passing silently.
    host->removeDomain(domain, [&](std::exception_ptr e) { missing = e; });
    EXPECT_TRUE(FP::Error::from(missing)->is(FP::Error::Code::domainNotFound));
}

// A file still open when the process ends may be incomplete. When it is preserved, the mark 書き込み途中
// ("partway through writing") goes before the extension, so big.bin keeps its type; the finished
// whole.bin keeps its name.
TEST_F(HostDomainTest, AFileWhoseWriteWasCutOffIsPreservedUnderANameThatSaysSo) {
    extension->addRemote("", "Docs", true);
    ASSERT_FALSE(add(domain));
    names("/Docs");
    // Ten failures instead of one, so that attempts made after the restart fail too and both files
    // are still unsent when the domain is removed.
    extension->failNext(Call::create, FP::makeError(FP::Error::Code::serverUnreachable), 10);
    fs()->writeFile("/Docs/whole.bin", "all of it");
    auto handle = fs()->create("/Docs/big.bin");
    fs()->write(handle, 0, "the first half");
    // The process ends before the copy does: the file is never closed.
    restartHost();
    ASSERT_TRUE(fs());

    std::optional<fs::path> preserved;
    host->removeDomain(domain, FP::DomainRemovalMode::preserveDirtyUserData,
                       [&](std::optional<fs::path> place, std::exception_ptr) { preserved = place; });
    ASSERT_TRUE(preserved);
    EXPECT_EQ(readFile(*preserved / "Docs" / "big (書き込み途中).bin"), "the first half");
    EXPECT_FALSE(fs::exists(*preserved / "Docs" / "big.bin"));
    EXPECT_EQ(readFile(*preserved / "Docs" / "whole.bin"), "all of it");
}

// Leaves three files open across a restart: one emptied and partly rewritten, one new, one opened
// but never written. Only the first two are set aside, and the service's copies stay as they were.
TEST_F(HostDomainTest, ContentsWhoseWriteWasCutOffNeverReplaceTheServicesVersion) {
    auto docs = extension->addRemote("", "Docs", true);
    // 1300 characters against the 3 of "CUT", so the size alone tells which contents report.txt
    // has after the restart.
    const std::string whole(1300, 'r');
    auto report = extension->addRemote(docs, "report.txt", false, whole);
    auto other = extension->addRemote(docs, "other.txt", false, "other");
    ASSERT_FALSE(add(domain));
    ASSERT_EQ(fs()->readFile("/Docs/report.txt"), whole);
    ASSERT_EQ(fs()->readFile("/Docs/other.txt"), "other");
    // Takes the name the set-aside copy would get first. The copy must then become "report
    // (書き込み途中) 2.txt" and leave this older file alone.
    fs()->writeFile("/Docs/report (書き込み途中).txt", "an older copy");
    settle();
    // The second flag empties the file on opening: what is found later is "CUT" alone, not "CUT"
    // followed by the remaining 1297 characters.
    auto replaced = fs()->open("/Docs/report.txt", FileProviderHost::OpenMode{true, true});
    fs()->write(replaced, 0, "CUT");
    auto made = fs()->create("/Docs/new.txt");
    fs()->write(made, 0, "NE");
    auto untouched = fs()->open("/Docs/other.txt", FileProviderHost::OpenMode{true, false});
    (void)untouched;
    // The process ends while the three files are open.
    restartHost();
    settle();

    // The service keeps its version; what the cut-off writes left is beside it, under a name that
    // says so, and sent as new files.
    EXPECT_EQ(extension->node(report)->contents, whole);
    // The replica itself is back at the service's version, so later reads and edits start from the
    // full file and not from the cut one.
    EXPECT_EQ(fs()->stat("/Docs/report.txt").size, 1300);
    EXPECT_EQ(fs()->readFile("/Docs/report.txt"), whole);
    EXPECT_EQ(fs()->readFile("/Docs/report (書き込み途中) 2.txt"), "CUT");
    EXPECT_EQ(extension->childNamed(docs, "report (書き込み途中) 2.txt")->contents, "CUT");
    EXPECT_EQ(extension->childNamed(docs, "report (書き込み途中).txt")->contents, "an older copy");
    EXPECT_EQ(extension->childNamed(docs, "new (書き込み途中).txt")->contents, "NE");
    EXPECT_FALSE(extension->childNamed(docs, "new.txt"));
    // Opened for writing, never written: nothing to set aside, nothing sent.
    EXPECT_EQ(extension->node(other)->contents, "other");
    // Everything set aside went out as a creation. A single modify would mean that unfinished
    // contents had been sent over a file the service already has.
    EXPECT_EQ(extension->count(Call::modify), 0);
    EXPECT_TRUE(pendingItems().empty());
    // The notices are shared with other threads, so they are read and sorted under the mutex.
    std::lock_guard lock(factoryMutex);
    ASSERT_EQ(notices.size(), 2u);
    // The order in which the two files are reported is not fixed; sorting gives each notice a
    // known index.
    std::sort(notices.begin(), notices.end());
    EXPECT_NE(notices[0].find("「new (書き込み途中).txt」"), std::string::npos) << notices[0];
    EXPECT_NE(notices[1].find("「report (書き込み途中) 2.txt」"), std::string::npos) << notices[1];
    // Checked for the report only: new.txt had no version on the service that could have been left
    // unchanged.
    EXPECT_NE(notices[1].find("サーバー上のreport.txtは変更していません"), std::string::npos) << notices[1];
}

TEST_F(HostDomainTest, AFinishedEditStillHeldOpenForWritingWhenTheProcessEndsIsSentAsItIs) {
    // The edit was written and closed while the service could not be reached; when the process ends,
    // a handle that never wrote is still open for writing. Nothing was cut off: the edit stays the
    // file's contents and is sent, with no copy set aside and no notice.
    auto docs = extension->addRemote("", "Docs", true);
    struct Case {
        std::string name;
        bool openedBeforeTheEdit;  // the idle handle was open while the edit was written
    };
    // The idle handle is opened after the edit in the first case and before it in the second. Both
    // must end the same way, with the edit sent under the original name.
    for (const Case& c : {Case{"reopened.txt", false}, Case{"held.txt", true}}) {
        SCOPED_TRACE(c.name);
        auto id = extension->addRemote(docs, c.name, false, "the service's version");
        // The first pass adds the domain. In the second it is already running, and the signal
        // makes the host learn of the new file and of the deletion at the end of the previous
        // pass.
        if (started.empty()) {
            ASSERT_FALSE(add(domain));
        } else {
            signal();
        }
        ASSERT_EQ(fs()->readFile("/Docs/" + c.name), "the service's version");
        const FileProviderHost::OpenMode readWrite{true, false};
        // Never closed, so it is still open for writing when the host restarts.
        std::optional<FileProviderHost::FileHandle> idle;
        if (c.openedBeforeTheEdit) idle = fs()->open("/Docs/" + c.name, readWrite);
        // In the first case the edit's own upload meets this failure. In the second nothing is
        // sent before the restart, so it is still waiting then; resolving the error afterwards
        // serves both.
        extension->failNext(Call::modify, FP::makeError(FP::Error::Code::serverUnreachable));
        fs()->writeFile("/Docs/" + c.name, "my edit");
        if (c.openedBeforeTheEdit) {
            // Not sent while a handle is open for writing.
            EXPECT_EQ(extension->count(Call::modify, c.name), 0);
        } else {
            settle();
            idle = fs()->open("/Docs/" + c.name, readWrite);
        }
        restartHost();
        resolve(FP::Error::Code::serverUnreachable);
        settle();
        EXPECT_EQ(fs()->readFile("/Docs/" + c.name), "my edit");
        EXPECT_EQ(extension->node(id)->contents, "my edit");
        EXPECT_EQ(names("/Docs"), std::vector<std::string>{c.name});
        EXPECT_TRUE(pendingItems().empty());
        std::lock_guard lock(factoryMutex);
        EXPECT_TRUE(notices.empty());
        // Leaves the folder empty on the service again, as the next pass expects its own file to
        // be the only one listed.
        extension->deleteRemote(id);
    }
}

// Translates identifiers to paths in the user's folder and paths back to identifiers, with an
// error for whatever does not belong to the domain.
TEST_F(HostDomainTest, UserVisibleURLsAndBack) {
    auto docs = extension->addRemote("", "Docs", true);
    auto a = extension->addRemote(docs, "a.txt", false, "1");
    ASSERT_FALSE(add(domain));
    names("/Docs");
    fs::path folder = root / "home" / "Velmora - taro";
    // Returns what the completion stored in a local variable, which works only because the manager
    // runs the completion before getUserVisibleURL returns.
    auto url = [&](const FP::ItemIdentifier& id) {
        std::pair<std::optional<fs::path>, std::exception_ptr> answer;
        manager()->getUserVisibleURL(id, [&](std::optional<fs::path> p, std::exception_ptr e) { answer = {p, e}; });
        return answer;
    };
    EXPECT_EQ(url(FP::ItemIdentifier::rootContainer()).first, folder);
    EXPECT_EQ(url(FP::ItemIdentifier(a)).first, folder / "Docs" / "a.txt");
    auto [none, error] = url(FP::ItemIdentifier("unknown"));
    EXPECT_FALSE(none);
    EXPECT_TRUE(FP::Error::from(error)->is(FP::Error::Code::noSuchItem));

    // The other direction. The answer holds the item's identifier, the domain's identifier and the
    // error, in that order; the host works out the domain from the path alone.
    auto back = [&](const fs::path& p) {
        std::tuple<std::optional<FP::ItemIdentifier>, std::optional<std::string>, std::exception_ptr> answer;
        host->getIdentifierForUserVisibleFile(p, [&](auto id, auto d, std::exception_ptr e) { answer = {id, d, e}; });
        return answer;
    };
    EXPECT_EQ(std::get<0>(back(folder / "Docs" / "a.txt")), FP::ItemIdentifier(a));
    EXPECT_EQ(std::get<1>(back(folder / "Docs" / "a.txt")), domain.identifier);
    // The domain's own folder maps to the root container, the reverse of the first check above.
    EXPECT_EQ(std::get<0>(back(folder)), FP::ItemIdentifier::rootContainer());
    EXPECT_TRUE(std::get<2>(back(folder / "Docs" / "b.txt")));
    // The path begins with the domain's folder but leads to root / "home" / "elsewhere". Comparing
    // only the leading parts would wrongly accept it.
    EXPECT_TRUE(std::get<2>(back(folder / ".." / "elsewhere")));
}

}  // namespace
}  // namespace HostTest
