#pragma once
// File primitives: atomic writes, whole-file reads, advisory locks, private temporary and staged files.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>

namespace Platform::Files {

// Writes the bytes to a new file beside `path` (created 0600 with O_EXCL), flushes it and renames
// it over `path`, so readers see the old or the new content, never a part. Throws
// std::system_error; the temporary file is removed on every failing path.
void writeAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

// Copies up to `length` bytes of `source` from `offset` (advanced past them) to `target` at its own
// position, in the kernel where the two files allow it; answers how many, fewer only at the end of
// `source`. Throws std::system_error with the system's own error (ENOSPC: the disk is full).
std::int64_t copyRange(int source, std::int64_t& offset, std::int64_t length, int target, const char* what);
// Copies the file at `from` to a new file at `to` (created 0600 with O_EXCL). Throws
// std::system_error with the system's own error, where std::filesystem reports a copy cut short by
// a full disk as EIO; a copy that fails leaves nothing at `to`.
void copyFile(const std::filesystem::path& from, const std::filesystem::path& to);

// The whole content of a file, or nothing when it cannot be read.
std::optional<std::string> readAll(const std::filesystem::path& path);

// An advisory flock on a lock file (opened O_CLOEXEC, created 0600). Released by unlock() or
// the destructor.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;

    bool isOpen() const { return fd_ >= 0; }
    bool lock();     // blocks until held; false when the file is not open or flock fails
    bool tryLock();  // false when another holder has it
    void unlock();
    bool isLocked() const { return locked_; }

private:
    int fd_ = -1;
    bool locked_ = false;
};

// Makes `dir` a directory only its owner may use: created 0700 (missing parents with the usual
// mode) or, when it exists and belongs to this user, its group and other access removed. Answers
// whether it is a directory now. Never throws.
bool makePrivateDirectory(const std::filesystem::path& dir) noexcept;

// Makes `file` readable and writable by its owner only: created empty with mode 0600 when missing
// (and `create`), else, when it belongs to this user, its group and other access removed. Opens no
// descriptor, so it is safe on a file that a database connection of this process holds open.
// Never throws; whoever opens the file next reports what is wrong with it.
void makePrivateFile(const std::filesystem::path& file, bool create = true) noexcept;

// This user's private temporary directory (mode 0700): under $XDG_RUNTIME_DIR when there is one,
// else made once per process with mkdtemp in $TMPDIR (when absolute), else in /tmp. Throws
// std::system_error when none can be made.
std::filesystem::path privateTemporaryDirectory();

// Where this process stages large files on their way to another folder (downloads, upload
// snapshots, chunk bodies): the folder it was given, on the file system where such files end up,
// made 0700 when missing (its parent must exist); else the private temporary directory. Throws
// std::system_error when the folder given cannot be made or is not private to this user.
std::filesystem::path stagingDirectory();
// Sets the folder for the whole process (none: the private temporary directory again).
void setStagingDirectory(std::optional<std::filesystem::path> directory);

// A file created 0600 with O_EXCL in the private temporary directory, removed when destroyed.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string_view prefix = "tmp");
    // A file of exactly this name (a safe single component) in the staging directory, created 0600
    // with O_EXCL; throws std::system_error when it exists or cannot be made.
    static TemporaryFile named(std::string_view name);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    TemporaryFile(TemporaryFile&& other) noexcept;

    const std::filesystem::path& path() const { return path_; }
    int fd() const { return fd_; }
    void write(std::string_view bytes);  // appends; throws std::system_error
    // Closes the descriptor, keeps the file until destruction; throws std::system_error when the
    // close fails (the file's content cannot be trusted then).
    void closeFile();

private:
    TemporaryFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

    std::filesystem::path path_;
    int fd_ = -1;
};

// Random bytes from the system's generator.
std::string randomBytes(std::size_t count);
// A random (version 4) UUID in canonical upper-case text form.
std::string randomUUID();
std::string randomHex(std::size_t bytes);

}  // namespace Platform::Files
