#include "Platform/Files.h"

#include "Platform/Environment.h"
#include "Platform/SafePath.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace Platform::Files {

namespace {
[[noreturn]] void throwErrno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

void writeAll(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("write");
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}
}  // namespace

std::string randomBytes(std::size_t count) {
    std::string out(count, '\0');
    std::size_t filled = 0;
    while (filled < count) {
        ssize_t n = getrandom(out.data() + filled, count - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("getrandom");
        }
        filled += static_cast<std::size_t>(n);
    }
    return out;
}

std::string randomUUID() {
    std::string bytes = randomBytes(16);
    bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);  // variant 10
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        auto byte = static_cast<unsigned char>(bytes[i]);
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

std::string randomHex(std::size_t bytes) {
    static const char* digits = "0123456789abcdef";
    std::string raw = randomBytes(bytes), out;
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

void writeAtomically(const fs::path& path, std::string_view bytes, mode_t mode) {
    fs::path tmp = path.parent_path() / ("." + path.filename().string() + "." + randomHex(6) + ".tmp");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throwErrno("open " + tmp.filename().string());
    try {
        writeAll(fd, bytes);
        if (mode != 0600 && ::fchmod(fd, mode) != 0) throwErrno("fchmod");
        if (::fsync(fd) != 0) throwErrno("fsync");
        if (::close(fd) != 0) {
            fd = -1;
            throwErrno("close");
        }
        fd = -1;
        if (::rename(tmp.c_str(), path.c_str()) != 0) throwErrno("rename");
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
}

std::int64_t copyRange(int source, std::int64_t& offset, std::int64_t length, int target, const char* what) {
    std::int64_t copied = 0;
    bool inKernel = true;
    std::vector<char> buffer;
    while (copied < length) {
        const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(length - copied, 1 << 30));
        if (inKernel) {
            loff_t from = offset;
            ssize_t n = ::copy_file_range(source, &from, target, nullptr, wanted, 0);
            if (n >= 0) {
                if (n == 0) break;
                offset += n;
                copied += n;
                continue;
            }
            if (errno == EINTR) continue;
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EPERM) throwErrno(what);
            inKernel = false;  // not between these two files: copy through a buffer
        }
        if (buffer.empty()) buffer.resize(1 << 20);
        ssize_t n = ::pread(source, buffer.data(), std::min(wanted, buffer.size()), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throwErrno(what);
        if (n == 0) break;
        writeAll(target, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        offset += n;
        copied += n;
    }
    return copied;
}

void copyFile(const fs::path& from, const fs::path& to) {
    int source = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) throwErrno("open " + from.filename().string());
    int target = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (target < 0) {
        const int error = errno;
        ::close(source);
        throw std::system_error(error, std::generic_category(), "open " + to.filename().string());
    }
    try {
        std::int64_t offset = 0;
        copyRange(source, offset, INT64_MAX, target, "copy");
        if (::close(target) != 0) {
            target = -1;
            throwErrno("close");
        }
        target = -1;
    } catch (...) {
        if (target >= 0) ::close(target);
        ::close(source);
        ::unlink(to.c_str());
        throw;
    }
    ::close(source);
}

std::optional<std::string> readAll(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // Read straight into the result, sized by the file: no buffer on the stack, whose pages a new
    // thread would fault in for a file of a few bytes. One byte more shows the end in one read.
    struct stat info {};
    std::size_t room = ::fstat(fd, &info) == 0 && info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : 4096;
    std::string out;
    std::size_t used = 0;
    for (;;) {
        if (used == out.size()) out.resize(std::max(room, out.size() * 2));
        ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(used);
    return out;
}

FileLock::FileLock(const fs::path& path) { fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); }

FileLock::~FileLock() {
    unlock();
    if (fd_ >= 0) ::close(fd_);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_), locked_(other.locked_) {
    other.fd_ = -1;
    other.locked_ = false;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        unlock();
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        locked_ = other.locked_;
        other.fd_ = -1;
        other.locked_ = false;
    }
    return *this;
}

bool FileLock::lock() {
    if (fd_ < 0) return false;
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) return false;
    }
    locked_ = true;
    return true;
}

bool FileLock::tryLock() {
    if (fd_ < 0) return false;
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return false;
    }
    locked_ = true;
    return true;
}

void FileLock::unlock() {
    if (fd_ >= 0 && locked_) ::flock(fd_, LOCK_UN);
    locked_ = false;
}

namespace {
// A directory is private when it is a real directory (not a link), ours, and closed to others.
bool isPrivateDirectory(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}
}  // namespace

bool makePrivateDirectory(const fs::path& dir) noexcept {
    if (dir.empty()) return false;
    struct stat st {};
    bool made = false;
    // Looked at first: the state directories are asked for on every log line, and are there nearly always.
    if (::stat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) return false;
        made = ::mkdir(dir.c_str(), 0700) == 0;
        if (!made && errno == ENOENT) {
            std::error_code ec;
            try {
                fs::create_directories(dir.parent_path(), ec);
            } catch (...) {
                return false;
            }
            made = ::mkdir(dir.c_str(), 0700) == 0;
        }
        if (!made && errno != EEXIST) return false;
        if (::stat(dir.c_str(), &st) != 0) return false;
    }
    if (!S_ISDIR(st.st_mode)) return false;
    // A directory made before its state was private (or under an odd umask) is set to 0700 now.
    // Another user's directory is left as it is: changing it is not ours to do.
    if (st.st_uid == ::geteuid() && (made || (st.st_mode & 077) != 0)) ::chmod(dir.c_str(), 0700);
    return true;
}

void makePrivateFile(const fs::path& file, bool create) noexcept {
    // By path, never through a descriptor of our own: closing one would drop every POSIX lock this
    // process holds on the file, such as the locks of a database connection that has it open.
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        if (errno == ENOENT && create) ::mknod(file.c_str(), S_IFREG | 0600, 0);
        return;
    }
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) ::chmod(file.c_str(), st.st_mode & 0600);
}

fs::path privateTemporaryDirectory() {
    static std::mutex m;
    static std::optional<fs::path> made;  // the mkdtemp fallback, kept for the process
    std::lock_guard lock(m);
    if (auto runtime = Environment::runtimeDirectory()) {
        fs::path dir = *runtime / "velmora-drive";
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throwErrno("mkdir");
        if (isPrivateDirectory(dir)) return dir;
    }
    if (made && isPrivateDirectory(*made)) return *made;
    // mkdtemp makes a fresh private directory even in a shared one. A TMPDIR that is relative or
    // cannot be used gives way to /tmp.
    std::vector<std::string> bases;
    if (auto tmp = Environment::variable("TMPDIR"); tmp && fs::path(*tmp).is_absolute()) bases.push_back(*tmp);
    bases.emplace_back("/tmp");
    for (const auto& base : bases) {
        std::string tmpl = base + "/velmora-drive-XXXXXX";
        if (::mkdtemp(tmpl.data()) != nullptr) {
            made = fs::path(tmpl);
            return *made;
        }
    }
    throwErrno("mkdtemp");
}

namespace {
std::mutex stagingMutex;
std::optional<fs::path> staging;

std::optional<fs::path> stagingDirectorySet() {
    std::lock_guard lock(stagingMutex);
    return staging;
}
}  // namespace

fs::path stagingDirectory() {
    std::optional<fs::path> given = stagingDirectorySet();
    if (!given) return privateTemporaryDirectory();
    if (::mkdir(given->c_str(), 0700) != 0 && errno != EEXIST) throwErrno("mkdir");
    if (!isPrivateDirectory(*given)) throw std::system_error(EACCES, std::generic_category(), "the staging directory is not private");
    return *given;
}

void setStagingDirectory(std::optional<fs::path> directory) {
    std::lock_guard lock(stagingMutex);
    staging = std::move(directory);
}

TemporaryFile::TemporaryFile(std::string_view prefix) {
    fs::path dir = privateTemporaryDirectory();
    for (int attempt = 0; attempt < 16; ++attempt) {
        fs::path candidate = dir / (std::string(prefix) + "-" + randomHex(8));
        fd_ = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            path_ = candidate;
            return;
        }
        if (errno != EEXIST) throwErrno("open temporary file");
    }
    throwErrno("open temporary file");
}

TemporaryFile TemporaryFile::named(std::string_view name) {
    if (!SafePath::isSafeComponent(name)) throw std::system_error(EINVAL, std::generic_category(), "temporary file name");
    fs::path candidate = stagingDirectory() / std::string(name);
    int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throwErrno("open temporary file");
    return TemporaryFile(std::move(candidate), fd);
}

TemporaryFile::~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);  // the file goes anyway: what a failing close could say no longer matters
    if (!path_.empty()) ::unlink(path_.c_str());
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
    other.path_.clear();
    other.fd_ = -1;
}

void TemporaryFile::write(std::string_view bytes) {
    if (fd_ < 0) throw std::system_error(EBADF, std::generic_category(), "temporary file closed");
    writeAll(fd_, bytes);
}

void TemporaryFile::closeFile() {
    if (fd_ < 0) return;
    const int fd = std::exchange(fd_, -1);
    // A close that fails may mean written bytes never reached the file (an I/O error or a full disk
    // reported late). The descriptor is gone either way; EINTR leaves the data in place on Linux.
    if (::close(fd) != 0 && errno != EINTR) throwErrno("close temporary file");
}

}  // namespace Platform::Files
