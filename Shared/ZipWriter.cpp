#include "Shared/ZipWriter.h"

#include "Platform/LocalTime.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>
#include <zlib.h>

namespace {

constexpr std::size_t blockSize = 1024 * 1024;
// The level of the raw deflate: fast, and close to the ratio of the default level on log text.
constexpr int deflateLevel = 5;

constexpr std::uint32_t localHeaderSignature = 0x04034b50;
constexpr std::uint32_t centralHeaderSignature = 0x02014b50;
constexpr std::uint32_t endRecordSignature = 0x06054b50;
constexpr std::size_t localHeaderSize = 30;
constexpr std::size_t centralHeaderSize = 46;
constexpr std::size_t endRecordSize = 22;
constexpr std::uint16_t version20 = 20;
constexpr std::uint16_t utf8NameFlag = 0x0800;

struct Descriptor {
    int fd;
    ~Descriptor() { ::close(fd); }  // a close error changes nothing about what was read
};

void put16(std::string& out, std::uint16_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>(value >> 8);
}

void put32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
}

void set32(std::string& out, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

void set16(std::string& out, std::size_t at, std::uint16_t value) {
    out[at] = static_cast<char>(value & 0xFF);
    out[at + 1] = static_cast<char>(value >> 8);
}

void requireField(std::uint64_t value, const char* what) {
    if (value > ZipWriter::maxFieldValue) throw ZipWriter::LimitError(std::string("zip archive: ") + what + " does not fit 32 bits");
}

// Deflates `data` onto the end of `out` and keeps it when it is at least one byte shorter than the
// input; answers whether it was kept. On false `out` is left as it was.
bool appendDeflated(std::string& out, std::string_view data) {
    const std::size_t start = out.size();
    // One byte more room than a kept result may take: zlib cannot finish a stream into a buffer it
    // has filled exactly, so a stream of exactly size − 1 bytes needs the spare byte to end.
    const std::size_t capacity = data.size();
    z_stream stream{};
    if (deflateInit2(&stream, deflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    out.resize(start + capacity);
    auto* input = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    auto* output = reinterpret_cast<Bytef*>(out.data() + start);
    std::size_t inputLeft = data.size(), outputLeft = capacity;
    int status = Z_OK;
    while (status == Z_OK) {
        // zlib counts in 32 bits; larger buffers go in slices.
        if (stream.avail_in == 0 && inputLeft > 0) {
            stream.next_in = input;
            stream.avail_in = static_cast<uInt>(std::min<std::size_t>(inputLeft, UINT_MAX));
            input += stream.avail_in;
            inputLeft -= stream.avail_in;
        }
        if (stream.avail_out == 0) {
            if (outputLeft == 0) break;  // full, and the stream has not ended: it does not fit
            stream.next_out = output;
            stream.avail_out = static_cast<uInt>(std::min<std::size_t>(outputLeft, UINT_MAX));
            output += stream.avail_out;
            outputLeft -= stream.avail_out;
        }
        status = ::deflate(&stream, inputLeft == 0 ? Z_FINISH : Z_NO_FLUSH);
    }
    const auto written = static_cast<std::size_t>(stream.total_out);
    deflateEnd(&stream);
    if (status != Z_STREAM_END || written >= data.size()) {
        out.resize(start);
        return false;
    }
    out.resize(start + written);
    return true;
}

// Appends the written form of one entry's data; answers the method.
std::uint16_t appendWritten(std::string& out, std::string_view data) {
    if (data.size() > 1 && appendDeflated(out, data)) return 8;
    out.append(data);
    return 0;
}

}  // namespace

std::string ZipWriter::archiveData() const {
    if (entries.size() > maxEntries) throw LimitError("zip archive: more than 65535 entries");
    std::size_t bound = endRecordSize;
    for (const Entry& entry : entries) {
        if (entry.name.size() > maxNameBytes) throw LimitError("zip archive: an entry name longer than 65535 bytes");
        requireField(entry.data.size(), "an entry's size");
        bound += localHeaderSize + centralHeaderSize + 2 * entry.name.size() + entry.data.size();
    }
    // Room for every entry stored: compression then never moves what is already written.
    std::string archive;
    archive.reserve(bound);
    std::string central;

    for (const Entry& entry : entries) {
        const std::uint64_t offset = archive.size();
        requireField(offset, "an entry's offset");
        const std::uint32_t crc = crc32(entry.data);
        const DOSDateTime stamp = dosDateTime(entry.modified);
        const auto nameLength = static_cast<std::uint16_t>(entry.name.size());

        put32(archive, localHeaderSignature);
        put16(archive, version20);
        put16(archive, utf8NameFlag);
        const std::size_t methodAt = archive.size();
        put16(archive, 0);
        put16(archive, stamp.time);
        put16(archive, stamp.date);
        put32(archive, crc);
        const std::size_t compressedSizeAt = archive.size();
        put32(archive, 0);
        put32(archive, static_cast<std::uint32_t>(entry.data.size()));
        put16(archive, nameLength);
        put16(archive, 0);
        archive += entry.name;
        const std::size_t dataAt = archive.size();
        const std::uint16_t method = appendWritten(archive, entry.data);
        const auto compressedSize = static_cast<std::uint32_t>(archive.size() - dataAt);
        set16(archive, methodAt, method);
        set32(archive, compressedSizeAt, compressedSize);

        put32(central, centralHeaderSignature);
        put16(central, version20);
        put16(central, version20);
        put16(central, utf8NameFlag);
        put16(central, method);
        put16(central, stamp.time);
        put16(central, stamp.date);
        put32(central, crc);
        put32(central, compressedSize);
        put32(central, static_cast<std::uint32_t>(entry.data.size()));
        put16(central, nameLength);
        put16(central, 0);  // extra field length
        put16(central, 0);  // file comment length
        put16(central, 0);  // disk number start
        put16(central, 0);  // internal attributes
        put32(central, 0);  // external attributes
        put32(central, static_cast<std::uint32_t>(offset));
        central += entry.name;
    }

    const std::uint64_t centralOffset = archive.size();
    requireField(centralOffset, "the central directory's offset");
    requireField(central.size(), "the central directory's size");
    archive += central;
    put32(archive, endRecordSignature);
    put16(archive, 0);
    put16(archive, 0);
    put16(archive, static_cast<std::uint16_t>(entries.size()));
    put16(archive, static_cast<std::uint16_t>(entries.size()));
    put32(archive, static_cast<std::uint32_t>(central.size()));
    put32(archive, static_cast<std::uint32_t>(centralOffset));
    put16(archive, 0);
    archive.shrink_to_fit();
    return archive;
}

ZipWriter::Written ZipWriter::deflate(std::string_view data) {
    Written written;
    written.method = appendWritten(written.bytes, data);
    return written;
}

ZipWriter::DOSDateTime ZipWriter::dosDateTime(Platform::TimePoint modified) {
    auto parts = Platform::LocalTime::components(modified).value_or(Platform::LocalTime::Components{1980, 1, 1, 0, 0, 0});
    const int year = std::clamp(parts.year, 1980, 2107);
    DOSDateTime out;
    out.time = static_cast<std::uint16_t>(parts.hour * 2048 + parts.minute * 32 + parts.second / 2);
    out.date = static_cast<std::uint16_t>((year - 1980) * 512 + parts.month * 32 + parts.day);
    return out;
}

std::uint32_t ZipWriter::crc32(std::string_view bytes) {
    uLong crc = ::crc32(0L, Z_NULL, 0);
    const auto* data = reinterpret_cast<const Bytef*>(bytes.data());
    std::size_t left = bytes.size();
    while (left > 0) {
        const auto n = static_cast<uInt>(std::min<std::size_t>(left, blockSize));
        crc = ::crc32(crc, data, n);
        data += n;
        left -= n;
    }
    return static_cast<std::uint32_t>(crc);
}

std::uint32_t ZipWriter::crc32(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open the file");
    Descriptor guard{fd};
    std::vector<unsigned char> buffer(blockSize);
    uLong crc = ::crc32(0L, Z_NULL, 0);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "cannot read the file");
        }
        if (n == 0) break;
        crc = ::crc32(crc, buffer.data(), static_cast<uInt>(n));
    }
    return static_cast<std::uint32_t>(crc);
}
