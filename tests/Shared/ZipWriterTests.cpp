#include "Shared/ZipWriter.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/ZipReaders.h"

#include <random>
#include <system_error>

namespace {

namespace fs = std::filesystem;
namespace Zip = VelmoraTest::ZipReaders;

class ZipWriterTest : public VelmoraTest::IsolatedTest {
protected:
    fs::path store(const std::string& bytes, const std::string& name = "archive.zip") {
        auto path = root / name;
        writeFile(path, bytes);
        return path;
    }

    static std::string randomBytes(std::size_t count, unsigned seed = 7) {
        std::mt19937 generator(seed);
        std::string out(count, '\0');
        for (auto& c : out) c = static_cast<char>(generator() & 0xFF);
        return out;
    }

    static std::string logLines(std::size_t count) {
        std::string out;
        for (std::size_t i = 0; i < count; ++i)
            out += "[2026-12-15 09:41:07.123] [app] [info] 同期: ポーリング完了 (" + std::to_string(i % 17) + " 件)\n";
        return out;
    }
};

TEST_F(ZipWriterTest, ChecksumsOfFiles) {
    const std::vector<std::pair<std::string, std::uint32_t>> cases = {
        {"", 0x00000000},
        {"123456789", 0xCBF43926},  // the CRC-32/ISO-HDLC check value
        {"The quick brown fox jumps over the lazy dog", 0x414FA339},
    };
    for (const auto& [content, expected] : cases) {
        const auto file = root / "f.bin";
        writeFile(file, content);
        EXPECT_EQ(ZipWriter::crc32(file), expected) << content;
        EXPECT_EQ(ZipWriter::crc32(std::string_view(content)), expected) << content;
    }

    // Several read blocks: the register carries across them.
    std::string big(2 * 1024 * 1024 + 12345, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 31) ^ (i >> 13));
    writeFile(root / "big.bin", big);
    EXPECT_EQ(ZipWriter::crc32(root / "big.bin"), ZipWriter::crc32(std::string_view(big)));
}

TEST_F(ZipWriterTest, OpenAndReadFailuresThrow) {
    EXPECT_THROW(ZipWriter::crc32(root / "missing.bin"), std::system_error);
    EXPECT_THROW(ZipWriter::crc32(root), std::system_error);  // a folder opens but cannot be read
}

TEST_F(ZipWriterTest, AnArchiveWithoutEntriesIsExactlyTheEndRecord) {
    const std::string archive = ZipWriter{}.archiveData();
    EXPECT_EQ(archive, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    auto read = Zip::pythonRead(store(archive));
    EXPECT_TRUE(read["entries"].empty());
    EXPECT_TRUE(read["bad"].is_null());
}

// One archive of every kind of entry, read back by our own reader, unzip, zipinfo and Python.
TEST_F(ZipWriterTest, RealReadersAcceptEveryKindOfEntry) {
    struct Case {
        std::string name;
        std::string data;
        std::uint16_t method;
    };
    const std::vector<Case> cases = {
        {"empty.txt", "", 0},
        {"one.txt", "x", 0},
        {"short.txt", "abc", 0},                      // deflating would not make it shorter
        {"random.bin", randomBytes(5000), 0},         // already compressed bytes
        {"2026-12-15_000.log", logLines(2000), 8},    // repeated log lines shrink
        {"ログ/日本語のファイル.txt", "日本語の中身\n", 0},
        {"diagnostics/2026-12-15_094107.json", R"({"crashDiagnostics":[{"signal":11}]})" + std::string(400, ' '), 8},
    };
    const auto modified = localTime(2026, 12, 15, 9, 41, 8);
    ZipWriter writer;
    for (const auto& c : cases) writer.entries.push_back({c.name, c.data, modified});
    const std::string archive = writer.archiveData();
    const auto path = store(archive);

    auto own = Zip::readArchive(archive);
    ASSERT_EQ(own.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(own[i].name, cases[i].name);
        EXPECT_TRUE(own[i].data == cases[i].data);
        EXPECT_EQ(own[i].method, cases[i].method);
        EXPECT_EQ(own[i].crc, ZipWriter::crc32(cases[i].data));
        EXPECT_EQ(own[i].versionNeeded, 20);  // stored entries too
        EXPECT_EQ(own[i].versionMadeBy, 20);
        EXPECT_EQ(own[i].flags, 0x0800);
        EXPECT_EQ(own[i].externalAttributes, 0u);
    }

    auto tested = Zip::unzipTest(path);
    EXPECT_EQ(tested.status, 0) << tested.output;
    EXPECT_NE(tested.output.find("No errors detected"), std::string::npos) << tested.output;

    // zipinfo lists every entry. (Info-ZIP reads names of entries made on MS-DOS through the DOS code
    // page despite flag bit 11, so it shows the Japanese name garbled; Python honours the flag.)
    auto info = Zip::zipinfo(path);
    EXPECT_EQ(info.status, 0) << info.output;
    EXPECT_NE(info.output.find("number of entries: 7"), std::string::npos) << info.output;
    for (const auto& c : cases) {
        if (c.name.find("ログ") == std::string::npos) {
            EXPECT_NE(info.output.find(c.name), std::string::npos) << c.name << "\n" << info.output;
        }
    }
    EXPECT_NE(info.output.find("20261215.094108"), std::string::npos) << info.output;  // the local time, as written

    auto python = Zip::pythonRead(path);
    EXPECT_TRUE(python["bad"].is_null());
    ASSERT_EQ(python["entries"].size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& entry = python["entries"][i];
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(entry["name"], cases[i].name);  // decoded as UTF-8 because of flag bit 11
        EXPECT_EQ(entry["size"], cases[i].data.size());
        EXPECT_EQ(entry["crc"], ZipWriter::crc32(cases[i].data));
        EXPECT_EQ(entry["method"], cases[i].method);
        EXPECT_EQ(entry["versionNeeded"], 20);
        EXPECT_EQ(entry["dateTime"], nlohmann::json({2026, 12, 15, 9, 41, 8}));
        EXPECT_EQ(entry["data"], Zip::hex(cases[i].data));
    }

    // No folder entries: unpacking makes "diagnostics/" and "ログ/" from the names alone.
    auto unpacked = Zip::unzipInto(path, root / "out");
    EXPECT_EQ(unpacked.status, 0) << unpacked.output;
    EXPECT_EQ(readFile(root / "out" / "diagnostics" / "2026-12-15_094107.json"), cases[6].data);
}

// DOS times are local wall-clock times in two-second steps, with the year held to 1980...2107.
TEST_F(ZipWriterTest, DOSTimesFollowTheLocalCalendar) {
    struct Case {
        Platform::TimePoint modified;
        std::vector<int> expected;  // as Python reads it: year, month, day, hour, minute, second
    };
    const std::vector<Case> cases = {
        {localTime(2025, 3, 4, 10, 15, 59), {2025, 3, 4, 10, 15, 58}},  // an odd second goes down
        {localTime(2025, 3, 4, 10, 15, 58, 999), {2025, 3, 4, 10, 15, 58}},
        {localTime(1975, 6, 7, 8, 9, 10), {1980, 6, 7, 8, 9, 10}},      // before 1980: the year is 1980
        {localTime(2150, 11, 30, 23, 59, 59), {2107, 11, 30, 23, 59, 58}},
        {localTime(1980, 1, 1, 0, 0, 0), {1980, 1, 1, 0, 0, 0}},
    };
    ZipWriter writer;
    for (std::size_t i = 0; i < cases.size(); ++i)
        writer.entries.push_back({"f" + std::to_string(i), "data", cases[i].modified});
    // 2025-03-04 01:15:59 UTC is 10:15:59 in Tokyo: the local time is written, not UTC.
    EXPECT_EQ(ZipWriter::dosDateTime(Platform::fromUnixSeconds(1741050959)),
              (ZipWriter::DOSDateTime{10 * 2048 + 15 * 32 + 29, (2025 - 1980) * 512 + 3 * 32 + 4}));

    auto python = Zip::pythonRead(store(writer.archiveData()), false);
    ASSERT_EQ(python["entries"].size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(python["entries"][i]["dateTime"], nlohmann::json(cases[i].expected)) << i;
}

// The compression rule at its edge: deflated only when at least one byte shorter.
TEST_F(ZipWriterTest, DeflatesOnlyWhatShrinksByAtLeastOneByte) {
    // A compressible run followed by random bytes: every longer run shrinks the deflated form's
    // distance to the input by about a byte, so some run length lands exactly on each side.
    const std::string tail = randomBytes(300, 11);
    bool sawOneShorter = false, sawSameLength = false;
    for (std::size_t run = 1; run < 400 && !(sawOneShorter && sawSameLength); ++run) {
        const std::string data = std::string(run, 'a') + tail;
        std::string deflated(data.size() + 64, '\0');
        z_stream stream{};
        ASSERT_EQ(deflateInit2(&stream, 5, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        stream.avail_in = static_cast<uInt>(data.size());
        stream.next_out = reinterpret_cast<Bytef*>(deflated.data());
        stream.avail_out = static_cast<uInt>(deflated.size());
        ASSERT_EQ(::deflate(&stream, Z_FINISH), Z_STREAM_END);
        const std::size_t size = stream.total_out;
        deflateEnd(&stream);

        auto written = ZipWriter::deflate(data);
        if (size == data.size() - 1) {
            sawOneShorter = true;
            EXPECT_EQ(written.method, 8);
            EXPECT_EQ(written.bytes.size(), data.size() - 1);
        } else if (size == data.size()) {
            sawSameLength = true;
            EXPECT_EQ(written.method, 0);
            EXPECT_TRUE(written.bytes == data);
        }
    }
    EXPECT_TRUE(sawOneShorter);
    EXPECT_TRUE(sawSameLength);
}

TEST_F(ZipWriterTest, ArchivesPastTheFormatsFieldsAreRefused) {
    ZipWriter tooMany;
    tooMany.entries.resize(65536, ZipWriter::Entry{"e", "", {}});
    EXPECT_THROW(tooMany.archiveData(), ZipWriter::LimitError);

    ZipWriter longName;
    longName.entries.push_back({std::string(65536, 'n'), "x", {}});
    EXPECT_THROW(longName.archiveData(), ZipWriter::LimitError);

    // The largest of each is still written, and read back whole.
    ZipWriter::Stream most;
    for (int i = 0; i < 65535; ++i) most.add("e", "", {});
    ZipWriter::Stream one;
    one.add("first", "1", {});
    EXPECT_THROW(one.append(std::move(most)), ZipWriter::LimitError);  // 65536 together
    EXPECT_EQ(one.entryCount(), 1u);
    EXPECT_EQ(most.entryCount(), 65535u);
    EXPECT_THROW(most.add("e", "", {}), ZipWriter::LimitError);
    const auto archive = std::move(most).finish();
    EXPECT_EQ(Zip::readArchive(archive).size(), 65535u);
    auto tested = Zip::unzipTest(store(archive));
    EXPECT_EQ(tested.status, 0) << tested.output.substr(tested.output.size() - std::min<std::size_t>(tested.output.size(), 2000));

    ZipWriter longest;
    longest.entries.push_back({std::string(65535, 'n'), "x", {}});
    const auto longestArchive = longest.archiveData();
    ASSERT_EQ(Zip::readArchive(longestArchive).size(), 1u);
    auto python = Zip::pythonRead(store(longestArchive, "longest.zip"));
    ASSERT_EQ(python["entries"].size(), 1u);
    EXPECT_EQ(python["entries"][0]["name"], std::string(65535, 'n'));
}

}  // namespace
