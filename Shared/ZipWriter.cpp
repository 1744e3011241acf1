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
// input; answers whether it was kept. On false `out` is left as it was. The output room grows in
// steps as zlib fills it, so only about the compressed size is ever touched.
bool appendDeflated(std::string& out, std::string_view data) {
    constexpr std::size_t step = 256 * 1024;
    const std::size_t start = out.size();
    // One byte more room than a kept result may take: zlib cannot finish a stream into a buffer it
    // has filled exactly, so a stream of exactly size − 1 bytes needs the spare byte to end.
    const std::size_t capacity = data.size();
    z_stream stream{};
    if (deflateInit2(&stream, deflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    auto* input = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    std::size_t inputLeft = data.size(), produced = 0;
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
            produced = out.size() - start;
            if (produced >= capacity) break;  // full, and the stream has not ended: it does not fit
            // zlib holds no pointer into the room once it is full, so the string may move here.
            out.resize(start + produced + std::min(step, capacity - produced));
            stream.next_out = reinterpret_cast<Bytef*>(out.data() + start + produced);
            stream.avail_out = static_cast<uInt>(out.size() - start - produced);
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
    Stream stream;
    for (const Entry& entry : entries) stream.add(entry.name, entry.data, entry.modified);
    return std::move(stream).finish();
}

// ---- Stream ----

void ZipWriter::Stream::add(std::string_view name, std::string_view data, Platform::TimePoint modified) {
    if (headers_.size() >= maxEntries) throw LimitError("zip archive: more than 65535 entries");
    if (name.size() > maxNameBytes) throw LimitError("zip archive: an entry name longer than 65535 bytes");
    requireField(data.size(), "an entry's size");
    const std::uint64_t offset = records_.size();
    requireField(offset, "an entry's offset");
    const std::uint32_t crc = crc32(data);
    const DOSDateTime stamp = dosDateTime(modified);
    const auto nameLength = static_cast<std::uint16_t>(name.size());

    std::string& out = records_;
    put32(out, localHeaderSignature);
    put16(out, version20);
    put16(out, utf8NameFlag);
    const std::size_t methodAt = out.size();
    put16(out, 0);
    put16(out, stamp.time);
    put16(out, stamp.date);
    put32(out, crc);
    const std::size_t compressedSizeAt = out.size();
    put32(out, 0);
    put32(out, static_cast<std::uint32_t>(data.size()));
    put16(out, nameLength);
    put16(out, 0);
    out += name;
    const std::size_t dataAt = out.size();
    const std::uint16_t method = appendWritten(out, data);
    const auto compressedSize = static_cast<std::uint32_t>(out.size() - dataAt);
    set16(out, methodAt, method);
    set32(out, compressedSizeAt, compressedSize);

    headers_.push_back(central_.size());
    put32(central_, centralHeaderSignature);
    put16(central_, version20);
    put16(central_, version20);
    put16(central_, utf8NameFlag);
    put16(central_, method);
    put16(central_, stamp.time);
    put16(central_, stamp.date);
    put32(central_, crc);
    put32(central_, compressedSize);
    put32(central_, static_cast<std::uint32_t>(data.size()));
    put16(central_, nameLength);
    put16(central_, 0);  // extra field length
    put16(central_, 0);  // file comment length
    put16(central_, 0);  // disk number start
    put16(central_, 0);  // internal attributes
    put32(central_, 0);  // external attributes
    put32(central_, static_cast<std::uint32_t>(offset));
    central_ += name;
}

void ZipWriter::Stream::append(Stream&& other) {
    if (headers_.size() + other.headers_.size() > maxEntries) throw LimitError("zip archive: more than 65535 entries");
    const std::uint64_t shift = records_.size();
    auto offsetAt = [&](std::size_t header) {
        std::uint64_t offset = 0;
        for (int i = 3; i >= 0; --i) offset = (offset << 8) | static_cast<unsigned char>(other.central_[header + 42 + static_cast<std::size_t>(i)]);
        return offset;
    };
    // The other stream's offsets count from its own start; they move behind this stream's records.
    if (!other.headers_.empty()) requireField(offsetAt(other.headers_.back()) + shift, "an entry's offset");
    for (std::size_t header : other.headers_) set32(other.central_, header + 42, static_cast<std::uint32_t>(offsetAt(header) + shift));
    for (std::size_t header : other.headers_) headers_.push_back(central_.size() + header);
    records_ += other.records_;
    central_ += other.central_;
    other = Stream();
}

std::string ZipWriter::Stream::finish() && {
    const std::uint64_t centralOffset = records_.size();
    requireField(centralOffset, "the central directory's offset");
    requireField(central_.size(), "the central directory's size");
    std::string archive = std::move(records_);
    archive.reserve(archive.size() + central_.size() + endRecordSize);
    archive += central_;
    put32(archive, endRecordSignature);
    put16(archive, 0);
    put16(archive, 0);
    put16(archive, static_cast<std::uint16_t>(headers_.size()));
    put16(archive, static_cast<std::uint16_t>(headers_.size()));
    put32(archive, static_cast<std::uint32_t>(central_.size()));
    put32(archive, static_cast<std::uint32_t>(centralOffset));
    put16(archive, 0);
    *this = Stream();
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
