#pragma once
// ZipWriter: one ZIP archive in memory from an ordered list of named byte buffers, and the CRC-32
// of ZIP, gzip and PNG (CRC-32/ISO-HDLC) of a buffer or of a file.
//
// Every archive has the same shape: per entry a local header, the name and the data (stored, or
// raw deflate when that is at least one byte shorter), then the central directory and its end
// record. Names are flagged UTF-8; there are no data descriptors, extra fields, comments or ZIP64
// records, so an archive past the format's 16- and 32-bit fields is refused, never truncated.
#include "Platform/Clock.h"

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct ZipWriter {
    struct Entry {
        std::string name;  // the path inside the archive, "/" between folders, UTF-8
        std::string data;  // the uncompressed contents
        Platform::TimePoint modified;
    };

    // The archive would need a field wider than the format has (too many entries, a name too long,
    // a size or an offset of 4 GiB or more).
    struct LimitError : std::length_error {
        using std::length_error::length_error;
    };

    static constexpr std::size_t maxEntries = 0xFFFF;
    static constexpr std::size_t maxNameBytes = 0xFFFF;
    static constexpr std::uint64_t maxFieldValue = 0xFFFFFFFF;

    std::vector<Entry> entries;

    // The whole archive. Throws LimitError before answering anything when the entries do not fit
    // the format; any other input gives an archive.
    std::string archiveData() const;

    // The same archive built one entry at a time, for callers that do not hold every entry at once:
    // add() compresses an entry as it comes, so its bytes may be dropped right after. Every add and
    // append checks the limits (LimitError) before it changes anything.
    class Stream {
    public:
        void add(std::string_view name, std::string_view data, Platform::TimePoint modified);
        // The other stream's entries after this one's (the other is left empty).
        void append(Stream&& other);
        std::size_t entryCount() const { return headers_.size(); }
        // The whole archive; the stream is left empty.
        std::string finish() &&;

    private:
        std::string records_;               // local headers, names and data
        std::string central_;               // central directory headers and names
        std::vector<std::size_t> headers_;  // where each central header starts
    };

    static std::uint32_t crc32(std::string_view bytes);
    static std::uint32_t crc32(const std::string& bytes) { return crc32(std::string_view(bytes)); }
    // The CRC-32 of a file's contents, read in 1 MiB blocks so a file of any size is never held whole.
    // Throws std::system_error when the file cannot be opened or read.
    static std::uint32_t crc32(const std::filesystem::path& file);

    // The written form of one entry's data: 0 (stored, the bytes unchanged) or 8 (raw deflate).
    struct Written {
        std::uint16_t method = 0;
        std::string bytes;
    };
    static Written deflate(std::string_view data);

    // The local date and time in MS-DOS form: two-second resolution, years clamped to 1980...2107.
    struct DOSDateTime {
        std::uint16_t time = 0;
        std::uint16_t date = 0;
        bool operator==(const DOSDateTime&) const = default;
    };
    static DOSDateTime dosDateTime(Platform::TimePoint modified);
};
