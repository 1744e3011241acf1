#pragma once
// One domain seen as a file system, the way a mount serves it: paths relative to the drive's root
// ("/" or "" is the root, components separated by "/"). Reads come from the replica; a folder is
// enumerated through the extension the first time it is looked into, and a dataless file's contents
// are fetched when it is opened. Local changes (create, write, rename, move, trash, delete) are
// applied to the replica at once and sent to the extension in the background.
//
// Every failure is a std::system_error with an errno value: ENOENT, EEXIST, ENOTDIR, EISDIR,
// ENOTEMPTY, EINVAL, EPERM (the item's capabilities refuse the operation), EACCES (its flags refuse
// writing, or the domain is not authenticated), ENOLINK (the domain is disconnected), EINTR (the
// caller stopped the wait), EIO (anything else the extension answered). All members are thread-safe.
#include "Platform/FileProvider/Extension.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace FileProviderHost {

class DomainRuntime;

struct Entry {
    Platform::FileProvider::ItemIdentifier identifier = Platform::FileProvider::ItemIdentifier::rootContainer();
    std::string name;
    bool isDirectory = false;
    std::int64_t size = 0;
    std::optional<Platform::TimePoint> modified;
    std::optional<Platform::TimePoint> created;
    Platform::FileProvider::FileSystemFlags flags = Platform::FileProvider::FileSystemFlags::none;
    Platform::FileProvider::Capabilities capabilities = Platform::FileProvider::Capabilities::none;
    bool isDataless = false;  // a file whose contents are not on this machine
    bool isUploaded = true;   // nothing of the item waits to be sent
    std::vector<Platform::FileProvider::DecorationIdentifier> decorations;
    Platform::FileProvider::UserInfo userInfo;
};

struct OpenMode {
    bool write = false;
    bool truncate = false;  // with write: start from empty contents (no fetch)
    // The caller can read what it opens (not a write-only open): it knows the contents from then on.
    bool read = true;
    // A creation that found the name taken: the caller had looked and found it free, so whatever is
    // there came since, unseen by it.
    bool meantToCreate = false;
};

using FileHandle = std::uint64_t;

class DomainFileSystem {
public:
    explicit DomainFileSystem(std::shared_ptr<DomainRuntime> runtime) : runtime_(std::move(runtime)) {}

    Entry stat(std::string_view path, std::stop_token stop = {});
    // The item an open handle is on, wherever it is now (EBADF for a closed handle, ENOENT once the
    // item is gone).
    Entry stat(FileHandle handle);
    std::vector<Entry> list(std::string_view path, std::stop_token stop = {});

    // Opens a file; a dataless file's contents are fetched first (unless truncated for writing).
    FileHandle open(std::string_view path, OpenMode mode, const Platform::FileProvider::Request& request = {},
                    std::stop_token stop = {});
    // A new empty file, open for writing; EEXIST when the name is taken. Answers once the new item is
    // in the replica's file, unless `recorded` is false: then it answers before, so that the caller
    // can answer its own caller meanwhile, and calls flush(handle) after.
    FileHandle create(std::string_view path, std::stop_token stop = {}, bool recorded = true);
    std::string read(FileHandle handle, std::uint64_t offset, std::size_t size);
    // The same into the caller's buffer; answers the bytes read (fewer only at the end of the file).
    std::size_t read(FileHandle handle, std::uint64_t offset, char* buffer, std::size_t size);
    // Names the contents an open handle reads: the same between two opens only while nothing but this
    // file system changed them (contents that arrive from the other side get a new identity).
    std::string contentsIdentity(FileHandle handle);
    // Told the paths of items whose name, place, attributes or contents changed by something other
    // than these calls (the other side, a fetch that found another size), so a cache of what they
    // showed can be dropped. Called on any thread, never with the domain's lock held; one listener
    // at a time (none: nothing is told).
    void setChangeListener(std::function<void(std::vector<std::string> paths)> listener);
    // A write, a truncation and a flush answer once what the handle changed (its item's creation
    // included) is in the replica's file.
    void write(FileHandle handle, std::uint64_t offset, std::string_view bytes);
    // A write at the end of the contents the handle is on, as the drive holds them at that moment
    // (an O_APPEND write: whatever size the caller last saw, contents that came from the other side
    // since are never written over). Appends through any handles never overlap.
    void append(FileHandle handle, std::string_view bytes);
    void truncate(FileHandle handle, std::uint64_t size);
    void flush(FileHandle handle);
    // The last close of a written file sends it.
    void close(FileHandle handle);

    // Answers the new folder's attributes.
    Entry makeDirectory(std::string_view path, std::stop_token stop = {});
    enum class Replace : std::uint8_t { existing, never };
    // Moves and renames; an existing file (or empty folder) at `to` is replaced, as an atomic save
    // does, unless told never to (EEXIST then, decided in the same hold as the move).
    void rename(std::string_view from, std::string_view to, std::stop_token stop = {}, Replace replace = Replace::existing);
    void removeFile(std::string_view path, std::stop_token stop = {});
    // An empty folder only (ENOTEMPTY otherwise).
    void removeDirectory(std::string_view path, std::stop_token stop = {});
    void moveToTrash(std::string_view path, std::stop_token stop = {});

    // Whole-file helpers made of the calls above.
    std::string readFile(std::string_view path, const Platform::FileProvider::Request& request = {},
                         std::stop_token stop = {});
    // Creates the file or replaces its contents.
    void writeFile(std::string_view path, std::string_view bytes, std::stop_token stop = {});

private:
    std::shared_ptr<DomainRuntime> runtime_;
};

}  // namespace FileProviderHost
