// The enumerator of the real extension, against the emulator and a real database: pages and their
// tokens, the sources before and after the full tree sync, changes from the journal, the anchor and
// the errors the system sees.
#include "DriveServiceFixture.h"

#include "FileProvider/DriveEnumerator.h"
#include "Platform/Files.h"
#include "Shared/DriveAPIError.h"
#include "Shared/DriveListingCheck.h"

#include <algorithm>
#include <chrono>
#include <future>

namespace FP = Platform::FileProvider;
using ExtensionTest::node;
using namespace std::chrono_literals;

namespace {

// The outcome of one page request. A failure that FP::Error::from does not map leaves error empty
// and is seen only in rawError, so a test that needs to know that nothing failed at all must look
// at rawError.
struct PageResult {
    std::vector<std::string> ids;
    int itemCalls = 0;
    std::optional<FP::Page> next;
    std::optional<FP::Error> error;
    std::exception_ptr rawError;
};

// Gathers the calls for one page and hands them over through a promise, because the listing may
// finish on another thread: the test sees nothing until a finish call publishes a copy of result_.
// An observer serves one request. A second finish, or a second call of future(), throws
// std::future_error.
class PageObserver final : public FP::EnumerationObserver {
public:
    explicit PageObserver(std::optional<std::int64_t> suggested) : suggested_(suggested) {}
    void didEnumerateItems(std::vector<FP::ItemPointer> items) override {
        ++result_.itemCalls;
        for (const auto& item : items) result_.ids.push_back(item->itemIdentifier().rawValue());
    }
    void finishEnumeratingUpToPage(std::optional<FP::Page> next) override {
        result_.next = std::move(next);
        done_.set_value(result_);
    }
    void finishEnumeratingWithError(std::exception_ptr error) override {
        result_.error = FP::Error::from(error);
        result_.rawError = error;
        done_.set_value(result_);
    }
    std::optional<std::int64_t> suggestedPageSize() const override { return suggested_; }
    std::future<PageResult> future() { return done_.get_future(); }

private:
    std::optional<std::int64_t> suggested_;
    PageResult result_;
    std::promise<PageResult> done_;
};

// The outcome of one change request. Batches are kept apart so that a test can check how many
// there were and how large. The flattened sets lose order and duplicates: an id reported in two
// batches appears once in updated(), so such a repeat shows only in the batches.
struct ChangeResult {
    std::vector<std::vector<std::string>> updateBatches;
    std::vector<std::vector<std::string>> deletionBatches;
    std::optional<std::string> anchor;
    std::optional<FP::Error> error;

    std::set<std::string> updated() const { return flatten(updateBatches); }
    std::set<std::string> deleted() const { return flatten(deletionBatches); }
    static std::set<std::string> flatten(const std::vector<std::vector<std::string>>& batches) {
        std::set<std::string> out;
        for (const auto& batch : batches) out.insert(batch.begin(), batch.end());
        return out;
    }
};

// Records change calls in plain public fields without a promise or a lock, because
// enumerateChanges answers on the calling thread before it returns. Both kinds of finish raise the
// same counter, so one finish means exactly one outcome, whether an anchor or an error.
class ChangeRecorder final : public FP::ChangeObserver {
public:
    explicit ChangeRecorder(std::optional<std::int64_t> suggested = std::nullopt) : suggested_(suggested) {}
    void didUpdateItems(std::vector<FP::ItemPointer> items) override {
        std::vector<std::string> batch;
        for (const auto& item : items) batch.push_back(item->itemIdentifier().rawValue());
        result.updateBatches.push_back(batch);
    }
    void didDeleteItemsWithIdentifiers(std::vector<FP::ItemIdentifier> ids) override {
        std::vector<std::string> batch;
        for (const auto& id : ids) batch.push_back(id.rawValue());
        result.deletionBatches.push_back(batch);
    }
    void finishEnumeratingChanges(FP::SyncAnchor upTo, bool moreComing) override {
        // One request delivers everything up to the new anchor, in as many batches as that takes,
        // so the system is not told to come back for more.
        EXPECT_FALSE(moreComing);
        result.anchor = upTo.bytes;
        ++finishes;
    }
    void finishEnumeratingWithError(std::exception_ptr error) override {
        result.error = FP::Error::from(error);
        ++finishes;
    }
    std::optional<std::int64_t> suggestedBatchSize() const override { return suggested_; }

    ChangeResult result;
    int finishes = 0;

private:
    std::optional<std::int64_t> suggested_;
};

class EnumeratorTest : public ExtensionTest::DriveServiceFixture {
protected:
    void SetUp() override {
        DriveServiceFixture::SetUp();
        extension = std::make_shared<FileProviderExtension>(accountDomain(), nullptr);
    }
    void TearDown() override {
        // Listing tasks can outlive the call that started them, so they are waited for while the
        // extension and the service still exist. The journal hook is static and would otherwise
        // run in the next test, with captures that refer to locals of this one.
        DriveEnumerator::waitForListingTasks();
        DriveEnumerator::setJournalReadHookForTesting(nullptr);
        extension.reset();
        DriveServiceFixture::TearDown();
    }

    // Asks for one page through a new enumerator and blocks until it finishes. The future is taken
    // before the request starts. After 30 seconds without a finish the test is marked as failed
    // and an empty result is returned, which by itself looks like a successful page without items.
    PageResult listPage(const FP::ItemIdentifier& container, const FP::Page& page,
                        std::optional<std::int64_t> suggested = std::nullopt) {
        auto enumerator = extension->enumerator(container, {});
        auto observer = std::make_shared<PageObserver>(suggested);
        auto future = observer->future();
        enumerator->enumerateItems(observer, page);
        if (future.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "the page never finished";
            return {};
        }
        return future.get();
    }
    PageResult firstPage(const FP::ItemIdentifier& container, std::optional<std::int64_t> suggested = std::nullopt) {
        return listPage(container, FP::Page::initialSortedByName(), suggested);
    }
    // Runs one change request from the given anchor. The recorder can be read without waiting
    // because the answer is complete on return, and the finish count checks that rule for each
    // request made through here.
    ChangeResult changes(const FP::ItemIdentifier& container, const std::string& anchor,
                         std::optional<std::int64_t> batch = std::nullopt) {
        auto recorder = std::make_shared<ChangeRecorder>(batch);
        extension->enumerator(container, {})->enumerateChanges(recorder, FP::SyncAnchor{anchor});
        EXPECT_EQ(recorder->finishes, 1);  // answered before the call returns
        return recorder->result;
    }
    std::string currentAnchor() {
        std::optional<FP::SyncAnchor> answer;
        extension->enumerator(FP::ItemIdentifier::rootContainer(), {})->currentSyncAnchor(
            [&](std::optional<FP::SyncAnchor> a) { answer = a; });
        return answer ? answer->bytes : "<none>";
    }

    DriveMetadataStore store() { return DriveSharedState::openMetadataStore(); }
    // Nodes written as the tree sync writes them, each with its journal row.
    void storeNodes(const std::vector<DriveNode>& nodes) {
        auto db = store();
        auto transaction = db.transaction();
        for (const auto& n : nodes) db.writeNodeWithJournal(n);
        transaction.commit();
    }
    // Each removal leaves a journal row, so a later change request can report it. A bare
    // deleteNode() leaves no such row.
    void removeNodes(const std::vector<std::string>& ids) {
        auto db = store();
        auto transaction = db.transaction();
        for (const auto& id : ids) db.removeSubtreeWithJournal(id);
        transaction.commit();
    }
    static DriveNode child(const std::string& id, const std::optional<std::string>& parent, NodeType type = NodeType::file) {
        auto n = node(id, type, id);
        n.parentNodeId = parent;
        return n;
    }
    // `count` small files in folder F, stored after a completed full tree sync.
    std::vector<std::string> bigFolder(int count) {
        // F itself has to be stored: even after the full tree sync, a folder the database lacks is
        // asked for at the service. Its parent base-x is never stored, which does not matter for
        // listing F.
        std::vector<DriveNode> nodes{child("F", "base-x", NodeType::folder)};
        std::vector<std::string> ids;
        for (int i = 0; i < count; ++i) {
            // Written out of order, listed in node-id order.
            DriveNode n;
            // 7919 is prime, so for a count that is not a multiple of it each remainder comes up
            // exactly once. With 30 files, i = 0, 1, 2 give f100000, f100029, f100028. The base of
            // 100000 keeps the ids equally long, so that sorting them as text matches their
            // numeric order.
            n.nodeId = "f" + std::to_string(100000 + (i * 7919) % count);
            n.nodeType = NodeType::file;
            n.name = n.nodeId;
            n.parentNodeId = "F";
            nodes.push_back(n);
            ids.push_back(n.nodeId);
        }
        storeNodes(nodes);
        // Without this flag each listing of F would go to the service, which has no such folder in
        // its seeded drive.
        DriveSharedState::setFullTreeSynced(true);
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    // The log lines written when a listing is split into pages. messages() holds everything logged
    // so far, so the result grows over a test.
    std::vector<std::string> pagingLines() {
        std::vector<std::string> out;
        for (const auto& m : messages()) {
            if (m.starts_with("enumerateItems[")) out.push_back(m);
        }
        return out;
    }
    // The log lines that report an outdated anchor, for whichever container. Callers compare the
    // count before and after a request, or take the last line.
    std::vector<std::string> expiryLines() {
        std::vector<std::string> out;
        for (const auto& m : messages()) {
            if (m.find("失効 → 再列挙") != std::string::npos) out.push_back(m);
        }
        return out;
    }
    // Empty also when the request failed with an exception that is not an FP::Error, so comparing
    // with an expected code fails in that case as well.
    static std::optional<int> code(const std::optional<FP::Error>& error) {
        return error ? std::optional<int>(error->code()) : std::nullopt;
    }

    std::shared_ptr<FileProviderExtension> extension;
};

// MARK: Pages

TEST_F(EnumeratorTest, AListingOf4500ComesInPagesOf2000And2000And500) {
    auto ids = bigFolder(4500);
    FP::ItemIdentifier folder("F");
    std::vector<std::string> listed;
    std::vector<std::optional<std::string>> tokens;
    FP::Page page = FP::Page::initialSortedByName();
    std::vector<std::size_t> sizes;
    // Three requests are exactly enough: offsets 0, 2000 and 4000, where 4000 + 500 reaches the
    // end. The loop stops there even if a token still came back, and the comparison of the tokens
    // would then show it in third place.
    for (int request = 0; request < 3; ++request) {
        auto result = listPage(folder, page);
        ASSERT_FALSE(result.error);
        EXPECT_EQ(result.itemCalls, 1);
        sizes.push_back(result.ids.size());
        listed.insert(listed.end(), result.ids.begin(), result.ids.end());
        tokens.push_back(result.next ? std::optional<std::string>(result.next->bytes) : std::nullopt);
        if (!result.next) break;
        page = *result.next;
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2000, 2000, 500}));
    EXPECT_EQ(tokens, (std::vector<std::optional<std::string>>{"vm-offset:2000", "vm-offset:4000", std::nullopt}));
    EXPECT_EQ(listed, ids);  // node-id order, each item once
    EXPECT_EQ(pagingLines(), (std::vector<std::string>{"enumerateItems[F]: 4500 件を 2000 件ずつ（offset 0）",
                                                       "enumerateItems[F]: 4500 件を 2000 件ずつ（offset 2000）",
                                                       "enumerateItems[F]: 4500 件を 2000 件ずつ（offset 4000）"}));
    EXPECT_EQ(listingRequests(), 0u);  // after the full tree sync the database answers
}

TEST_F(EnumeratorTest, ThePageSizeIsTheObserversSuggestionWithinOneTo5000) {
    // A missing, zero or negative suggestion falls back to 2000. Positive ones are taken as they
    // are up to the limit, so 4999 stays and 10000 becomes 5000.
    const std::vector<std::pair<std::optional<std::int64_t>, std::int64_t>> sizes = {
        {std::nullopt, 2000}, {0, 2000}, {-3, 2000}, {1, 1}, {4999, 4999}, {5000, 5000}, {10000, 5000},
    };
    for (const auto& [suggested, size] : sizes) EXPECT_EQ(DriveEnumerator::boundedSize(suggested), size) << suggested.value_or(-999);

    // One file more than the largest page, so that the cap leaves a remainder and a next token
    // must appear.
    bigFolder(5001);
    auto capped = firstPage(FP::ItemIdentifier("F"), 10000);
    EXPECT_EQ(capped.ids.size(), 5000u);
    EXPECT_EQ(capped.next->bytes, "vm-offset:5000");
    auto zero = firstPage(FP::ItemIdentifier("F"), 0);
    EXPECT_EQ(zero.ids.size(), 2000u);
    EXPECT_EQ(zero.next->bytes, "vm-offset:2000");
    // Change batches follow the same rule.
    auto batches = changes(FP::ItemIdentifier("F"), "0", 10000);
    // F has a journal row of its own but is not a child of F, so the request covers the 5001 files
    // only.
    EXPECT_EQ(batches.updateBatches.size(), 2u);  // 5000 + 1
    EXPECT_EQ(batches.updateBatches.front().size(), 5000u);
}

TEST_F(EnumeratorTest, ExactlyOnePageHasNoNextPageAndNoPagingLine) {
    // As many files as the default page size: the first page ends at offset 2000, which is also
    // the total, so a token here would only lead to an empty page.
    bigFolder(2000);
    auto result = firstPage(FP::ItemIdentifier("F"));
    EXPECT_EQ(result.ids.size(), 2000u);
    EXPECT_FALSE(result.next);
    EXPECT_TRUE(pagingLines().empty());
}

TEST_F(EnumeratorTest, PageTokensThatDoNotReadStartAtTheBeginningAndOnesPastTheEndAreEmpty) {
    // An offset counts only if the whole rest after the prefix is a number that fits and is not
    // negative. A leading plus is accepted, while trailing letters, a foreign prefix or a number
    // too large for 64 bits give 0. The system's own initial pages have no such prefix and start
    // at 0 in the same way. Tokens are raw bytes, so one that is not valid UTF-8 must be handled
    // too.
    const std::vector<std::pair<std::string, std::int64_t>> offsets = {
        {"vm-offset:2000", 2000}, {"vm-offset:+7", 7}, {"vm-offset:", 0},  {"vm-offset:-5", 0}, {"vm-offset:abc", 0},
        {"vm-offset:12x", 0},     {"offset:30", 0},    {"", 0},            {"vm-offset:99999999999999999999", 0},
        {FP::Page::initialSortedByName().bytes, 0},    {FP::Page::initialSortedByDate().bytes, 0},
        {std::string("vm-offset:\xff"), 0},
    };
    for (const auto& [bytes, offset] : offsets) EXPECT_EQ(DriveEnumerator::pageOffset(FP::Page{bytes}), offset) << bytes;
    EXPECT_EQ(DriveEnumerator::pageToken(4000).bytes, "vm-offset:4000");

    auto ids = bigFolder(30);
    auto negative = listPage(FP::ItemIdentifier("F"), FP::Page{"vm-offset:-5"}, 10);
    EXPECT_EQ(negative.ids, std::vector<std::string>(ids.begin(), ids.begin() + 10));
    // Offset 31 lies beyond the 30 files. The request must still finish without an error and
    // without a next token, or the system would go on asking.
    auto beyond = listPage(FP::ItemIdentifier("F"), FP::Page{"vm-offset:31"});
    EXPECT_EQ(beyond.itemCalls, 1);  // an empty page is still reported
    EXPECT_TRUE(beyond.ids.empty());
    EXPECT_FALSE(beyond.next);
    EXPECT_FALSE(beyond.error);
}

// Pages of one listing read the database as it is when each is asked for: a change in between
// (by another connection) moves the positions, and a database made anew is read, not the old one.
TEST_F(EnumeratorTest, EachPageReadsTheDatabaseAsItIsNow) {
    auto ids = bigFolder(600);
    auto first = listPage(FP::ItemIdentifier("F"), FP::Page::initialSortedByName(), 100);
    EXPECT_EQ(first.ids, std::vector<std::string>(ids.begin(), ids.begin() + 100));
    removeNodes(std::vector<std::string>(ids.begin(), ids.begin() + 50));
    // With the first 50 files gone, offset 300 now points at what was position 350, so the page
    // holds the old positions 350 to 449. 550 files remain, so offset 400 follows. A list
    // remembered from the first page would have begun at 300.
    auto second = listPage(FP::ItemIdentifier("F"), FP::Page{"vm-offset:300"}, 100);
    EXPECT_EQ(second.ids, std::vector<std::string>(ids.begin() + 350, ids.begin() + 450));
    EXPECT_EQ(second.next->bytes, "vm-offset:400");

    // The retained connection is dropped before the files go, because an open handle can keep
    // reading a deleted file on POSIX systems. The -wal and -shm files belong to the old database
    // and go with it. Removing one that is not there is no error.
    DriveSharedState::dropRetainedConnectionForTesting();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(DriveSharedState::metadataStoreFile().string() + suffix);
    storeNodes({child("F", "base-x", NodeType::folder), child("only", "F")});
    DriveSharedState::setFullTreeSynced(true);
    EXPECT_EQ(firstPage(FP::ItemIdentifier("F")).ids, std::vector<std::string>{"only"});
}

TEST_F(EnumeratorTest, TheTrashIsEmptyAndHasNoChangesButFinishesAtTheCurrentSequence) {
    storeNodes({child("a", std::nullopt, NodeType::base), child("b", "a")});
    auto listed = firstPage(FP::ItemIdentifier::trashContainer());
    EXPECT_EQ(listed.itemCalls, 1);
    EXPECT_TRUE(listed.ids.empty());
    EXPECT_FALSE(listed.next);
    auto changed = changes(FP::ItemIdentifier::trashContainer(), "0");
    EXPECT_TRUE(changed.updateBatches.empty());
    EXPECT_TRUE(changed.deletionBatches.empty());
    // Two stored nodes make sequence 2. The trash reports neither of them, yet moves its anchor
    // on, so it does not fall behind the journal and expire.
    EXPECT_EQ(changed.anchor, "2");
}

// MARK: Sources

TEST_F(EnumeratorTest, BeforeTheFullTreeSyncTheRootAndFoldersComeFromTheServiceAndAreStored) {
    auto root = firstPage(FP::ItemIdentifier::rootContainer());
    ASSERT_FALSE(root.error);
    EXPECT_EQ(root.ids, std::vector<std::string>{"base-shared"});
    // The request counter is what tells the two sources apart: it rises by one for each listing
    // taken from the service and stands still when the database answers.
    EXPECT_EQ(listingRequests(), 1u);
    auto sales = firstPage(FP::ItemIdentifier("sales"));
    EXPECT_EQ(sales.ids, (std::vector<std::string>{"minutes", "quote", "y2026"}));
    EXPECT_EQ(listingRequests(), 2u);

    // Stored on the way, each with its journal row.
    auto db = store();
    EXPECT_EQ(db.node("base-shared")->name, "共有フォルダ");
    EXPECT_EQ(db.node("quote")->parentNodeId, "sales");
    std::set<std::string> journaled;
    auto entries = db.journalEntries(0).value();
    for (const auto& entry : entries) journaled.insert(entry.nodeId);
    // sales is not among them. It was listed as a container, but the listing that would contain
    // it, that of base-shared, was never requested. A listing stores the children it returns, not
    // the folder asked for.
    EXPECT_EQ(journaled, (std::set<std::string>{"base-shared", "minutes", "quote", "y2026"}));

    // The working set reads only the database, whatever it holds so far.
    auto workingSet = firstPage(FP::ItemIdentifier::workingSet());
    EXPECT_EQ(workingSet.ids, (std::vector<std::string>{"base-shared", "minutes", "quote", "y2026"}));
    EXPECT_EQ(listingRequests(), 2u);

    // Every page request asks again while the tree is not synced.
    firstPage(FP::ItemIdentifier("sales"));
    EXPECT_EQ(listingRequests(), 3u);
}

TEST_F(EnumeratorTest, AfterTheFullTreeSyncOnlyAFolderTheDatabaseLacksIsAskedFor) {
    // The seeded drive has no node called stale, and its sales folder holds other files. Getting
    // stale back therefore proves that the database answered, even where it differs from the
    // service.
    storeNodes({child("base-shared", std::nullopt, NodeType::base), child("sales", "base-shared", NodeType::folder),
                child("stale", "sales")});
    DriveSharedState::setFullTreeSynced(true);
    EXPECT_EQ(firstPage(FP::ItemIdentifier::rootContainer()).ids, std::vector<std::string>{"base-shared"});
    EXPECT_EQ(firstPage(FP::ItemIdentifier("sales")).ids, std::vector<std::string>{"stale"});
    EXPECT_EQ(listingRequests(), 0u);

    // y2026 is not stored: its listing comes from the service and is stored.
    EXPECT_EQ(firstPage(FP::ItemIdentifier("y2026")).ids, std::vector<std::string>{"plan"});
    EXPECT_EQ(listingRequests(), 1u);
    EXPECT_TRUE(store().node("plan"));
}

// MARK: Errors

TEST_F(EnumeratorTest, WithoutAClientNothingIsListedButChangesAreStillAnswered) {
    storeNodes({child("a", std::nullopt, NodeType::base)});
    DriveSharedState::setFullTreeSynced(true);
    // Signing out takes away what a client is built from, while the node rows stay. The listings
    // below fail although the database could have answered them.
    DriveSharedState::signOutCleanup();
    for (const auto& container : {FP::ItemIdentifier::rootContainer(), FP::ItemIdentifier::workingSet(), FP::ItemIdentifier("a")}) {
        auto result = firstPage(container);
        EXPECT_EQ(code(result.error), -1000) << container.rawValue();
        EXPECT_TRUE(result.ids.empty());
    }
    // Changes come from the journal alone, so they need neither a session nor a request to the
    // service.
    EXPECT_EQ(changes(FP::ItemIdentifier::workingSet(), "0").updated(), std::set<std::string>{"a"});
    EXPECT_EQ(listingRequests(), 0u);
}

TEST_F(EnumeratorTest, ARefusedSessionIsNotAuthenticatedAndOtherServiceFailuresPassUnchanged) {
    Emulator::Fault fault;
    fault.status = 500;
    fault.body = "{}";
    service->addFault("nodes/index-with-limit", fault);
    auto failed = firstPage(FP::ItemIdentifier("sales"));
    EXPECT_FALSE(failed.error);
    // The service's failure is no FP::Error, so error is empty and the original exception has to
    // arrive in rawError with its type intact.
    ASSERT_TRUE(failed.rawError);
    EXPECT_THROW(std::rethrow_exception(failed.rawError), DriveAPIError);

    service->expireAccessTokens();
    // Both kinds of token have to expire. With a valid refresh token the session could be renewed
    // and the listing would not be refused.
    service->expireRefreshTokens();
    EXPECT_EQ(code(firstPage(FP::ItemIdentifier::rootContainer()).error), -1000);
    // The mark is saved with the session. The working set reads only the database, so its -1000 in
    // the next check can come only from the missing client, not from another refused request.
    EXPECT_TRUE(DriveSharedState::isAuthExpired(*DriveSharedState::loadSession()));
    // The session is marked: no client is built any more.
    EXPECT_EQ(code(firstPage(FP::ItemIdentifier::workingSet()).error), -1000);
}

// Before the full tree sync, a listing of a folder that does not fit the folder (a node at the top
// level, a name that leaves the folder) fails the enumeration: the folder keeps what it held, nothing
// lands at the top level, and the log says why. The next answer that fits lists as before.
TEST_F(EnumeratorTest, AListingThatDoesNotFitTheFolderFailsAndTheFolderKeepsWhatItHeld) {
    // Listing the root first stores base-shared, so the top level has known content to compare
    // with after each refused answer.
    ASSERT_FALSE(firstPage(FP::ItemIdentifier::rootContainer()).error);
    const std::vector<std::string> held{"memo", "sales"};
    ASSERT_EQ(firstPage(FP::ItemIdentifier("base-shared")).ids, held);
    // Opens the store anew on each call and sorts the ids, so the comparison sees what was
    // committed and does not depend on the order of children().
    auto storedIds = [&](const std::optional<std::string>& parent) {
        std::vector<std::string> out;
        for (const auto& n : store().children(parent)) out.push_back(n.nodeId);
        std::sort(out.begin(), out.end());
        return out;
    };
    // The first node has a name that would leave the folder. The second looks harmless, but its
    // null parent would place it at the top level, not in base-shared. Both answers arrive with
    // status 200, so only the check of the content can refuse them.
    for (const char* body : {R"({"nodes": [{"nodeId": "../../etc", "nodeType": "file", "name": "../x", "parentNodeId": null}]})",
                             R"({"nodes": [{"nodeId": "phantom", "nodeType": "file", "name": "x.txt", "parentNodeId": null}]})"}) {
        SCOPED_TRACE(body);
        Emulator::Fault bad;
        bad.status = 200;
        bad.body = body;
        // The query is part of the match, so the fault hits the listing of this folder only.
        service->addFault("nodes/index-with-limit?id=base-shared&depth=1", bad);
        auto refused = firstPage(FP::ItemIdentifier("base-shared"));
        ASSERT_TRUE(refused.rawError);
        EXPECT_THROW(std::rethrow_exception(refused.rawError), DriveListingCheck::Refused);
        EXPECT_EQ(storedIds("base-shared"), held);
        EXPECT_EQ(storedIds(std::nullopt), std::vector<std::string>{"base-shared"});
    }
    auto said = messages();
    EXPECT_EQ(std::count_if(said.begin(), said.end(), [](const std::string& m) { return m.starts_with("listing: サービスの答えを受け付けず"); }),
              2);
    // The refused answers left nothing behind that blocks the folder: the next request reaches the
    // real listing again.
    EXPECT_EQ(firstPage(FP::ItemIdentifier("base-shared")).ids, held);
}

TEST_F(EnumeratorTest, ARestrictedDeviceIsUnreachableAndRecordsItsRestriction) {
    service->stopDevice(deviceToken);
    auto result = firstPage(FP::ItemIdentifier("sales"));
    // -1004 reports the service as unreachable, not the login as invalid (-1000). The reason is
    // kept apart from the error, in the stored restriction and the notice.
    EXPECT_EQ(code(result.error), -1004);
    auto restriction = DriveSharedState::loadDeviceRestriction();
    ASSERT_TRUE(restriction);
    EXPECT_EQ(restriction->status, DriveDeviceStatus::stopped);
    EXPECT_EQ(notices().back().first, "同期を一時停止しています: デバイス認証が必要です");
}

// MARK: Changes

TEST_F(EnumeratorTest, AnchorsThatCannotBeUsedExpireAndOnlyOutdatedOnesAreLogged) {
    storeNodes({child("a", std::nullopt, NodeType::base), child("b", "a")});  // sequences 1 and 2
    struct Case {
        std::string anchor;
        bool expires;
        bool logged;
    };
    // Text that is no number expires without a log line, and so does a number too large to read.
    // -1 and 3 do read but lie outside the journal's 0 to 2, so they expire and are logged. 0, +1
    // and 2 are usable, and 2 simply has nothing new to report.
    const std::vector<Case> cases = {
        {"", true, false},      {"abc", true, false}, {"5 ", true, false},   {" 5", true, false},
        {"+", true, false},     {"+1", false, false}, {"0", false, false},   {"2", false, false},
        {"-1", true, true},     {"3", true, true},    {"99999999999999999999", true, false},
    };
    for (const auto& c : cases) {
        // Log lines pile up over the loop, so each case is judged by how many it adds.
        auto before = expiryLines().size();
        auto result = changes(FP::ItemIdentifier::workingSet(), c.anchor);
        EXPECT_EQ(code(result.error), c.expires ? std::optional<int>(-1002) : std::nullopt) << c.anchor;
        EXPECT_EQ(expiryLines().size(), before + (c.logged ? 1 : 0)) << c.anchor;
        if (!c.expires) {
            EXPECT_EQ(result.anchor, "2") << c.anchor;
        }
    }
    EXPECT_EQ(expiryLines().front(), "enumerateChanges[working-set]: anchor -1 失効 → 再列挙");
    // A container id comes from the service: it cannot start a log line of its own.
    changes(FP::ItemIdentifier("a\nb"), "-1");
    EXPECT_EQ(expiryLines().back(), "enumerateChanges[a\\u{000A}b]: anchor -1 失効 → 再列挙");
    EXPECT_EQ(changes(FP::ItemIdentifier::workingSet(), "+1").updated(), std::set<std::string>{"b"});

    // Trimming the journal past an anchor expires it.
    {
        auto db = store();
        auto transaction = db.transaction();
        // The sequence rises from 2 to 5003. Trimming drops the oldest rows, so what followed
        // anchor 1 can no longer be told in full, while 5003 is the current end and stays usable.
        for (int i = 0; i < 5001; ++i) db.appendJournal("churn", std::nullopt, std::nullopt, false);
        db.trimJournal();
        transaction.commit();
    }
    EXPECT_EQ(code(changes(FP::ItemIdentifier::workingSet(), "1").error), -1002);
    EXPECT_FALSE(changes(FP::ItemIdentifier::workingSet(), "5003").error);
    EXPECT_EQ(currentAnchor(), "5003");
}

TEST_F(EnumeratorTest, ACreationThenADeletionFoldsIntoOneDeletion) {
    storeNodes({child("F", std::nullopt, NodeType::base)});
    auto anchor = currentAnchor();
    storeNodes({child("n", "F")});
    removeNodes({"n"});
    auto result = changes(FP::ItemIdentifier("F"), anchor);
    EXPECT_TRUE(result.updateBatches.empty());
    // The creation and the deletion both lie after the anchor. Only the final state counts, so n
    // is reported once as deleted, although the system may never have seen it.
    EXPECT_EQ(result.deletionBatches, (std::vector<std::vector<std::string>>{{"n"}}));
    EXPECT_EQ(result.anchor, currentAnchor());
    auto lines = messages();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& m) {
        return m == "enumerateChanges[F]: " + anchor + "→" + currentAnchor() + " update=0 delete=1";
    }));
}

TEST_F(EnumeratorTest, AMoveReachesBothFoldersAndTheWorkingSetButNotTheRootFromTheTopLevel) {
    storeNodes({child("A", "base", NodeType::folder), child("B", "base", NodeType::folder), child("n", "A"),
                child("top", std::nullopt, NodeType::base)});
    auto anchor = currentAnchor();
    // n moves from A to B, and top moves from the top level into B. The rows written here are the
    // only ones after the anchor.
    storeNodes({child("n", "B"), child("top", "B", NodeType::folder)});
    // The old folder gets n as an update, not as a deletion: the item still exists, and its new
    // parent tells the system where it went.
    EXPECT_EQ(changes(FP::ItemIdentifier("A"), anchor).updated(), std::set<std::string>{"n"});
    EXPECT_EQ(changes(FP::ItemIdentifier("B"), anchor).updated(), (std::set<std::string>{"n", "top"}));
    EXPECT_EQ(changes(FP::ItemIdentifier::workingSet(), anchor).updated(), (std::set<std::string>{"n", "top"}));
    // The root has lost top but reports nothing, not even a deletion, and still moves on to the
    // current sequence. The working set does report this move.
    auto rootChanges = changes(FP::ItemIdentifier::rootContainer(), anchor);
    EXPECT_TRUE(rootChanges.updateBatches.empty());
    EXPECT_TRUE(rootChanges.deletionBatches.empty());
    EXPECT_EQ(rootChanges.anchor, currentAnchor());
}

TEST_F(EnumeratorTest, AChangeWhoseNodeIsGoneOrUnreadableIsADeletionAndUpdatesComeInBatches) {
    storeNodes({child("F", std::nullopt, NodeType::base)});
    auto anchor = currentAnchor();
    std::vector<DriveNode> files;
    for (int i = 0; i < 5; ++i) files.push_back(child("f" + std::to_string(i), "F"));
    storeNodes(files);
    {
        auto db = store();
        db.deleteNode("f0");  // gone without a row of its own
        // The row stays in place with text that is no longer JSON, so f1 has a journal row and a
        // node row but cannot be turned into an item.
        auto s = db.prepare("UPDATE nodes SET json = '{broken' WHERE node_id = 'f1'");
        s.run();
    }
    // The batch size of 2 splits the three readable files into 2 + 1. The two deletions fit into a
    // single batch.
    auto result = changes(FP::ItemIdentifier::workingSet(), anchor, 2);
    EXPECT_EQ(result.updated(), (std::set<std::string>{"f2", "f3", "f4"}));
    EXPECT_EQ(result.deleted(), (std::set<std::string>{"f0", "f1"}));
    EXPECT_EQ(result.updateBatches.size(), 2u);  // 2 + 1
    EXPECT_EQ(result.deletionBatches.size(), 1u);
}

// A writer in another process commits a journal row between the two reads of a request: the row
// cannot be passed over, because both reads see one snapshot.
TEST_F(EnumeratorTest, ARowCommittedWhileChangesAreReadIsReportedByTheNextRequest) {
    // The helper writes the state directory's database: so does a process without an account.
    DriveSharedState::setCurrentAccount(std::nullopt);
    // The enumerator is built directly because the extension of this fixture belongs to the
    // account's domain, while this test works without an account.
    DriveEnumerator enumerator(FP::ItemIdentifier::workingSet());
    storeNodes({child("a", "shared-parent")});
    auto go = root / "go";
    writeFile(go, "go");
    int helperStatus = -1;
    // The hook runs inside enumerateChanges, between its two reads, and waits for the helper to
    // end, so the foreign commit falls exactly into that gap.
    DriveEnumerator::setJournalReadHookForTesting(
        [&] { helperStatus = runHelper({"store-write", go.string(), "1", "late"}); });
    auto first = std::make_shared<ChangeRecorder>();
    enumerator.enumerateChanges(first, FP::SyncAnchor{"0"});
    DriveEnumerator::setJournalReadHookForTesting(nullptr);
    ASSERT_EQ(helperStatus, 0);
    EXPECT_EQ(first->result.updated(), std::set<std::string>{"a"});
    // The anchor must stay at 1 although late-0 is already committed as sequence 2. An anchor of 2
    // without late-0 among the updates would lose that row for good, since the next request starts
    // after the anchor.
    EXPECT_EQ(first->result.anchor, "1");
    EXPECT_TRUE(store().node("late-0"));

    auto second = std::make_shared<ChangeRecorder>();
    // Continuing from the first answer's anchor picks up the row that was left out.
    enumerator.enumerateChanges(second, FP::SyncAnchor{*first->result.anchor});
    EXPECT_EQ(second->result.updated(), std::set<std::string>{"late-0"});
    EXPECT_EQ(second->result.anchor, "2");
}

TEST_F(EnumeratorTest, ARecreatedDatabaseExpiresAnchorsBeyondItsSequence) {
    storeNodes({child("a", std::nullopt, NodeType::base), child("b", "a"), child("c", "a")});
    auto anchor = currentAnchor();
    // The new database counts from 1 again, so the old anchor 3 lies beyond its end. The side
    // files are removed as well, because they can still hold rows of the old database.
    std::filesystem::remove(DriveSharedState::metadataStoreFile());
    DriveSharedState::dropRetainedConnectionForTesting();
    std::filesystem::remove(DriveSharedState::metadataStoreFile().string() + "-wal");
    std::filesystem::remove(DriveSharedState::metadataStoreFile().string() + "-shm");
    storeNodes({child("x", std::nullopt, NodeType::base)});
    EXPECT_EQ(currentAnchor(), "1");
    auto result = changes(FP::ItemIdentifier::workingSet(), anchor);
    // Taking anchor 3 as nothing new would hide x from the system. Expiry makes it list everything
    // again.
    EXPECT_EQ(code(result.error), -1002);
    EXPECT_EQ(expiryLines().back(), "enumerateChanges[working-set]: anchor 3 失効 → 再列挙");
}

}  // namespace
