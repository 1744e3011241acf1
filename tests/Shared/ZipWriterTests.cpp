#include "Shared/ZipWriter.h"
#include "tests/support/TestEnvironment.h"

#include <system_error>

namespace {

class ZipWriterTest : public VelmoraTest::IsolatedTest {};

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

}  // namespace
