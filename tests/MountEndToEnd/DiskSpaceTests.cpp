// The drive and the room its contents take, through the real mount: a file larger than the runtime
// folder (a folder in memory) opens and reads whole, and a file that does not fit on the disk that
// holds the drive's contents answers "no space left" to the program, with a log line and a notice.
// Each test puts a small file system of its own in place, and skips itself where none can be mounted.
#include "tests/MountEndToEnd/MountEndToEndFixture.h"
#include "tests/support/SmallFileSystem.h"

#include "Shared/DriveLog.h"

#include <fstream>

namespace MountEndToEnd {
namespace {

class DiskSpaceTest : public MountEndToEndTest {
protected:
    void TearDown() override {
        // The drive's process lets go of the small file system first, and it goes before the test's folder.
        stopDomainProcess();
        small.reset();
        MountEndToEndTest::TearDown();
    }
    // A file of `size` random bytes in the shared folder on the service; its contents.
    std::string addServiceFile(const std::string& id, const std::string& name, std::size_t size) {
        std::string contents = Platform::Files::randomBytes(size);
        service->withDrive([&](Emulator::Drive& d) {
            d.add("shared", "file", name, contents, id);
            return 0;
        });
        return contents;
    }
    std::string driveLog() {
        std::string text;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(DriveLog::logsDirectory(), ec)) text += readFile(entry.path());
        return text;
    }
    static std::size_t occurrences(const std::string& text, const std::string& part) {
        std::size_t count = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
        return count;
    }

    std::unique_ptr<VelmoraTest::SmallFileSystem> small;
};

TEST_F(DiskSpaceTest, AFileLargerThanTheRuntimeFolderOpensAndReadsWhole) {
    // The runtime folder in memory of 1 MiB, as a tenth of a small machine's memory is for larger files.
    small = std::make_unique<VelmoraTest::SmallFileSystem>(root / "small-runtime", 1 << 20);
    if (!small->mounted()) GTEST_SKIP() << small->why();
    ::setenv("XDG_RUNTIME_DIR", small->folder().c_str(), 1);
    makeManager();
    const std::string contents = addServiceFile("BIG", "big.bin", 2 << 20);
    addDomain();

    writeFile(root / "expected.bin", contents);
    auto compared = run({"cmp", (drive / "共有フォルダ" / "big.bin").string(), (root / "expected.bin").string()});
    EXPECT_EQ(compared.status, 0) << compared.output;
    EXPECT_EQ(attribute(drive / "共有フォルダ" / "big.bin", FileProviderMount::ExtendedAttribute::dataless), "0");
}

TEST_F(DiskSpaceTest, AFileThatDoesNotFitOnTheDiskOfTheDrivesContentsAnswersNoSpaceWithALogLineAndANotice) {
    const fs::path hostFolder = manager->configuration().locations.hostDirectory(domain.identifier);
    small = std::make_unique<VelmoraTest::SmallFileSystem>(hostFolder, 1 << 20);
    if (!small->mounted()) GTEST_SKIP() << small->why();
    addServiceFile("BIG", "big.bin", 2 << 20);
    addDomain();
    const fs::path file = drive / "共有フォルダ" / "big.bin";

    auto read = VelmoraTest::runProgram({"cat", file.string()}, VelmoraTest::Output::standardOutputAndError);
    EXPECT_NE(read.status, 0);
    EXPECT_NE(read.output.find("No space left on device"), std::string::npos) << read.output;
    EXPECT_EQ(attribute(file, FileProviderMount::ExtendedAttribute::dataless), "1");
    EXPECT_EQ(occurrences(driveLog(), "fetchContents: 空き容量が足りず本体を保存できない（2097152 バイト）" +
                                          DriveLog::redactedName("big.bin")),
              1u);
    auto notices = DriveSharedState::openMetadataStore().notifications(false);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].title, "ディスクの空き容量が足りません。");
    EXPECT_EQ(notices[0].body,
              "big.bin（2.1 MB）は、ディスクの空き容量が足りないためダウンロードできません。空き容量を増やしてから、もう一度開いてください。");
    // Nothing is left of the download on that disk.
    const fs::path staging = hostFolder / "domains" / domain.identifier / "staging";
    EXPECT_TRUE(fs::is_empty(staging)) << staging;

    // What fits still opens.
    EXPECT_EQ(run({"cat", (drive / "共有フォルダ" / "a b.txt").string()}).output, "alpha");
}

}  // namespace
}  // namespace MountEndToEnd
