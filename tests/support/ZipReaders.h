#pragma once
// Real ZIP readers over an archive on disk: Info-ZIP's `unzip -t` and `zipinfo`, and Python's
// zipfile module (names, sizes, CRCs, DOS times, flags, contents). Tests check our archives with
// them as well as with their own reading of the bytes.
#include "Platform/Process.h"
#include "tests/support/TestEnvironment.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <zlib.h>

namespace VelmoraTest::ZipReaders {

struct ToolRun {
    int status = -1;
    std::string output;  // stdout and stderr together
};

// Runs a program with its arguments, its output captured in a file beside the archive.
inline ToolRun run(const std::filesystem::path& workFolder, const std::vector<std::string>& command) {
    const auto output = workFolder / "tool-output.txt";
    std::vector<std::string> arguments = {"-c", "out=\"$1\"; shift; exec \"$@\" > \"$out\" 2>&1", "sh", output.string()};
    arguments.insert(arguments.end(), command.begin(), command.end());
    ToolRun result;
    result.status = Platform::Process::run("/bin/sh", arguments);
    std::ifstream in(output, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    result.output = text.str();
    return result;
}

inline ToolRun unzipTest(const std::filesystem::path& archive) {
    return run(archive.parent_path(), {"/usr/bin/unzip", "-t", archive.string()});
}

// `zipinfo` in its long form: one line per entry with version, method, size, date and name.
inline ToolRun zipinfo(const std::filesystem::path& archive) {
    return run(archive.parent_path(), {"/usr/bin/zipinfo", "-l", "-T", archive.string()});
}

inline ToolRun unzipInto(const std::filesystem::path& archive, const std::filesystem::path& folder) {
    return run(archive.parent_path(), {"/usr/bin/unzip", "-q", "-o", archive.string(), "-d", folder.string()});
}

// What Python's zipfile reads: {"bad": first entry with a wrong CRC or null, "entries": [{"name",
// "size", "compressedSize", "crc", "dateTime": [y, m, d, h, mi, s], "flags", "method",
// "versionNeeded", "data" (hex, when withData)}]}.
inline nlohmann::json pythonRead(const std::filesystem::path& archive, bool withData = true) {
    static const char* script = R"(
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    entries = []
    for i in z.infolist():
        e = {"name": i.filename, "size": i.file_size, "compressedSize": i.compress_size, "crc": i.CRC,
             "dateTime": list(i.date_time), "flags": i.flag_bits, "method": i.compress_type,
             "versionNeeded": i.extract_version}
        if sys.argv[2] == "1":
            e["data"] = z.read(i).hex()
        entries.append(e)
    json.dump({"bad": z.testzip(), "entries": entries}, sys.stdout)
)";
    auto result = run(archive.parent_path(), {"/usr/bin/python3", "-c", script, archive.string(), withData ? "1" : "0"});
    EXPECT_EQ(result.status, 0) << result.output;
    auto parsed = nlohmann::json::parse(result.output, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << result.output;
    return parsed.is_discarded() ? nlohmann::json::object() : parsed;
}

inline std::string hex(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0x0F];
    }
    return out;
}

// Our own strict reading of the bytes: every field of the local header, the central directory
// header and the end record, checked against each other and against the layout the writer promises
// (entries back to back from offset 0, then the directory, then a 22-byte end record).
struct Entry {
    std::uint16_t versionMadeBy = 0, versionNeeded = 0, flags = 0, method = 0, time = 0, date = 0;
    std::uint32_t crc = 0, compressedSize = 0, size = 0, offset = 0, externalAttributes = 0;
    std::string name;
    std::string data;  // uncompressed
};

namespace detail {
inline std::uint32_t get(const std::string& bytes, std::size_t at, int width) {
    std::uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(i)));
    return value;
}
inline std::string inflateRaw(const std::string& compressed, std::size_t size) {
    std::string out(size, '\0');
    z_stream stream{};
    EXPECT_EQ(inflateInit2(&stream, -MAX_WBITS), Z_OK);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(stream.total_out, size);
    EXPECT_EQ(stream.avail_in, 0u) << "bytes after the end of the deflate stream";
    inflateEnd(&stream);
    return out;
}
}  // namespace detail

inline std::vector<Entry> readArchive(const std::string& bytes) {
    using detail::get;
    std::vector<Entry> entries;
    if (bytes.size() < 22) {
        ADD_FAILURE() << "shorter than an end record";
        return entries;
    }
    const std::size_t end = bytes.size() - 22;
    EXPECT_EQ(get(bytes, end, 4), 0x06054b50u);
    EXPECT_EQ(get(bytes, end + 4, 2), 0u);
    EXPECT_EQ(get(bytes, end + 6, 2), 0u);
    const std::uint32_t count = get(bytes, end + 8, 2);
    EXPECT_EQ(get(bytes, end + 10, 2), count);
    const std::uint32_t directorySize = get(bytes, end + 12, 4), directoryOffset = get(bytes, end + 16, 4);
    EXPECT_EQ(get(bytes, end + 20, 2), 0u);
    EXPECT_EQ(std::size_t(directoryOffset) + directorySize, end);

    std::size_t at = directoryOffset, local = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        Entry e;
        EXPECT_EQ(get(bytes, at, 4), 0x02014b50u);
        e.versionMadeBy = static_cast<std::uint16_t>(get(bytes, at + 4, 2));
        e.versionNeeded = static_cast<std::uint16_t>(get(bytes, at + 6, 2));
        e.flags = static_cast<std::uint16_t>(get(bytes, at + 8, 2));
        e.method = static_cast<std::uint16_t>(get(bytes, at + 10, 2));
        e.time = static_cast<std::uint16_t>(get(bytes, at + 12, 2));
        e.date = static_cast<std::uint16_t>(get(bytes, at + 14, 2));
        e.crc = get(bytes, at + 16, 4);
        e.compressedSize = get(bytes, at + 20, 4);
        e.size = get(bytes, at + 24, 4);
        const std::uint32_t nameLength = get(bytes, at + 28, 2);
        EXPECT_EQ(get(bytes, at + 30, 2), 0u);  // extra field
        EXPECT_EQ(get(bytes, at + 32, 2), 0u);  // comment
        EXPECT_EQ(get(bytes, at + 34, 2), 0u);  // disk
        EXPECT_EQ(get(bytes, at + 36, 2), 0u);  // internal attributes
        e.externalAttributes = get(bytes, at + 38, 4);
        e.offset = get(bytes, at + 42, 4);
        e.name = bytes.substr(at + 46, nameLength);
        at += 46 + nameLength;

        // The local header repeats the directory's fields, and follows the previous entry directly.
        EXPECT_EQ(e.offset, local);
        EXPECT_EQ(get(bytes, local, 4), 0x04034b50u);
        EXPECT_EQ(get(bytes, local + 4, 2), e.versionNeeded);
        EXPECT_EQ(get(bytes, local + 6, 2), e.flags);
        EXPECT_EQ(get(bytes, local + 8, 2), e.method);
        EXPECT_EQ(get(bytes, local + 10, 2), e.time);
        EXPECT_EQ(get(bytes, local + 12, 2), e.date);
        EXPECT_EQ(get(bytes, local + 14, 4), e.crc);
        EXPECT_EQ(get(bytes, local + 18, 4), e.compressedSize);
        EXPECT_EQ(get(bytes, local + 22, 4), e.size);
        EXPECT_EQ(get(bytes, local + 26, 2), nameLength);
        EXPECT_EQ(get(bytes, local + 28, 2), 0u);
        EXPECT_EQ(bytes.substr(local + 30, nameLength), e.name);
        const std::string written = bytes.substr(local + 30 + nameLength, e.compressedSize);
        EXPECT_TRUE(e.method == 0 || e.method == 8) << e.method;
        if (e.method == 0) {
            EXPECT_EQ(e.compressedSize, e.size);
            e.data = written;
        } else {
            EXPECT_LT(e.compressedSize, e.size);
            e.data = detail::inflateRaw(written, e.size);
        }
        EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())), e.crc);
        local += 30 + nameLength + e.compressedSize;
        entries.push_back(std::move(e));
    }
    EXPECT_EQ(local, directoryOffset);
    EXPECT_EQ(at, end);
    return entries;
}

}  // namespace VelmoraTest::ZipReaders
