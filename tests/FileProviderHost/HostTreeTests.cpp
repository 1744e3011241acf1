// The replica stays a tree: a report of the extension that would make a loop or put a folder below a
// file is refused whole and asked for again, no walk of the tree runs the stack out, and a file a
// program holds open for writing when its item leaves this computer's view keeps what is written.
#include "HostTestSupport.h"

namespace {

using namespace HostTest;

class HostTreeTest : public HostTestBase {
protected:
    bool logged(const std::string& prefix) {
        for (const auto& entry : journal.entries()) {
            if (entry.message.find(prefix) != std::string::npos) return true;
        }
        return false;
    }
};

TEST_F(HostTreeTest, AReportThatWouldBreakTheTreeIsRefusedWholeAndTheNextOneIsTaken) {
    auto docs = extension->addRemote("", "Docs", true);
    auto t6 = extension->addRemote(docs, "t6", true);
    auto sub = extension->addRemote(t6, "sub", true);
    extension->addRemote(sub, "in-sub.txt", false, "x");
    auto a = extension->addRemote(docs, "a.txt", false, "a");
    auto sub3 = extension->addRemote(docs, "sub3", true);
    ASSERT_FALSE(add(domain));
    const std::vector<std::string> held{"a.txt", "sub3", "t6"};
    ASSERT_EQ(names("/Docs"), held);
    ASSERT_EQ(names("/Docs/t6/sub"), std::vector<std::string>{"in-sub.txt"});

    struct Case {
        std::string name;
        std::string moved;
        std::string under;
    };
    for (const auto& c : {Case{"a folder below its own sub-folder", t6, sub}, Case{"a folder below a file", sub3, a}}) {
        SCOPED_TRACE(c.name);
        auto newcomer = extension->addRemote(docs, "newcomer.txt", false, "new");
        extension->moveRemote(c.moved, c.under);
        signal();
        // Nothing of the report is taken: the folder stays where it was, the new file is not there yet.
        EXPECT_EQ(names("/Docs"), held);
        EXPECT_EQ(names("/Docs/t6/sub"), std::vector<std::string>{"in-sub.txt"});
        EXPECT_TRUE(logged("replica: 木の形を壊す報告は受け付けず、取得の失敗とする: "));

        // The extension answers as it should again: the next report is taken.
        extension->moveRemote(c.moved, docs);
        signal();
        EXPECT_EQ(names("/Docs"), (std::vector<std::string>{"a.txt", "newcomer.txt", "sub3", "t6"}));
        extension->deleteRemote(newcomer);
        signal();
        ASSERT_EQ(names("/Docs"), held);
    }
}

TEST_F(HostTreeTest, ADeepTreeIsTakenInAndGoesAgainWithoutRunningTheStackOut) {
    auto docs = extension->addRemote("", "Docs", true);
    std::string parent = docs;
    for (int depth = 0; depth < 1000; ++depth) parent = extension->addRemote(parent, "d", true);
    extension->addRemote(parent, "deepest.txt", false, "deep");
    ASSERT_FALSE(add(domain));
    signal();
    ASSERT_EQ(names("/Docs"), std::vector<std::string>{"d"});
    extension->deleteRemote(docs);
    signal();
    EXPECT_TRUE(names("/").empty());
}

TEST_F(HostTreeTest, AFileHeldOpenForWritingWhenItGoesOnTheOtherSideKeepsWhatIsWrittenThrough) {
    auto docs = extension->addRemote("", "Docs", true);
    const FileProviderHost::OpenMode writing{true, false};
    // Written through after the other side deleted it: sent as a new file, with all it holds.
    auto memo = extension->addRemote(docs, "memo.txt", false, "line one\n");
    ASSERT_FALSE(add(domain));
    ASSERT_EQ(fs()->readFile("/Docs/memo.txt"), "line one\n");
    auto handle = fs()->open("/Docs/memo.txt", writing);
    extension->deleteRemote(memo);
    signal();
    fs()->append(handle, "line two\n");
    fs()->close(handle);
    settle();
    auto kept = extension->childNamed(docs, "memo.txt");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->contents, "line one\nline two\n");
    EXPECT_EQ(fs()->readFile("/Docs/memo.txt"), "line one\nline two\n");

    // Closed without a write: it goes, as the other side deleted it, and nothing is sent.
    auto idle = extension->addRemote(docs, "idle.txt", false, "idle");
    signal();
    ASSERT_EQ(fs()->readFile("/Docs/idle.txt"), "idle");
    handle = fs()->open("/Docs/idle.txt", writing);
    extension->deleteRemote(idle);
    signal();
    fs()->close(handle);
    settle();
    EXPECT_EQ(names("/Docs"), std::vector<std::string>{"memo.txt"});
    EXPECT_FALSE(extension->childNamed(docs, "idle.txt"));
    EXPECT_TRUE(pendingItems().empty());
}

}  // namespace
