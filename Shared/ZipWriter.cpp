#include "Shared/ZipWriter.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace ZipWriter {

namespace {

constexpr std::size_t blockSize = 1024 * 1024;

struct Descriptor {
    int fd;
    ~Descriptor() { ::close(fd); }  // a close error changes nothing about what was read
};

}  // namespace

std::uint32_t crc32(std::string_view bytes) {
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

std::uint32_t crc32(const std::filesystem::path& file) {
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

}  // namespace ZipWriter
