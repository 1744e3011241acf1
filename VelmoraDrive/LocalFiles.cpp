/*
 * Reads regular files through plain POSIX calls, behind the LocalFiles interface that the factory
 * at the end hands out. Inspecting and copying both refuse a symbolic link as the last part of the
 * path. Inspecting gives an empty result on failure, while copying throws std::system_error built
 * from errno. A small guard owns each descriptor, so an exception on the way out still closes it.
 */
#include "VelmoraDrive/LocalFiles.h"

#include "Shared/ZipWriter.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Closes now, so a failing close is seen.
    void close() {
        // The member is cleared before the close, so the destructor cannot close the same number
        // again after another thread has reused it.
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "cannot close the copy");
    }

private:
    int fd_;
};

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

class MountedLocalFiles final : public LocalFiles {
public:
    std::optional<State> inspect(const fs::path& path) override {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        char value = 0;
        // There is room for one byte: a missing attribute or a longer value makes the call return
        // -1, and the file then counts as not dataless.
        ssize_t n = ::lgetxattr(path.c_str(), datalessAttribute, &value, sizeof value);
        return State{n > 0 && value == '1'};
    }

    std::uint32_t crc32(const fs::path& path) override { return ZipWriter::crc32(path); }

    void copy(const fs::path& path, const fs::path& destination) override {
        // Never through a link put where the file was: only the file itself is copied.
        Descriptor in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (in.get() < 0) fail("cannot open the file");
        // O_EXCL makes an existing destination an error, so nothing is overwritten.
        Descriptor out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (out.get() < 0) fail("cannot create the copy");
        std::vector<char> buffer(1 << 20);
        for (;;) {
            ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                fail("cannot read the file");
            }
            if (n == 0) break;
            // A write may take less than it was given: of 1000 bytes read, a write of 600 leaves
            // the next one to start at offset 600 with 400 to go.
            for (ssize_t written = 0; written < n;) {
                ssize_t w = ::write(out.get(), buffer.data() + written, static_cast<std::size_t>(n - written));
                if (w < 0) {
                    if (errno == EINTR) continue;
                    fail("cannot write the copy");
                }
                written += w;
            }
        }
        out.close();
    }
};

}  // namespace

std::shared_ptr<LocalFiles> makeMountedLocalFiles() { return std::make_shared<MountedLocalFiles>(); }
