/*
 * Gives callers paths and handles to work with, while the shared DomainRuntime holds the state and
 * does the work behind each forwarded call. The two whole-file helpers are built from this class's
 * own open, create, read, write and close. They keep their handle in a HandleGuard, so an
 * exception between open and close does not leave it open.
 */
#include "FileProviderHost/DomainFileSystem.h"

#include "FileProviderHost/DomainRuntime.h"

#include <system_error>

namespace FileProviderHost {

namespace {

// Closes a handle on every path of a whole-file helper.
class HandleGuard {
public:
    // Takes over a handle that is already open; the file system must outlive the guard, which
    // keeps a reference.
    HandleGuard(DomainFileSystem& fs, FileHandle handle) : fs_(fs), handle_(handle) {}
    ~HandleGuard() {
        // Reached with open_ set when an exception is unwinding the helper. A second exception
        // leaving a destructor would end the process, so a failed close is swallowed here.
        if (open_) {
            try {
                fs_.close(handle_);
            } catch (...) {
            }
        }
    }
    void close() {
        // Cleared before the call: if close throws, the caller gets the error and the destructor
        // does not close the same handle twice.
        open_ = false;
        fs_.close(handle_);
    }
    FileHandle handle() const { return handle_; }

private:
    DomainFileSystem& fs_;
    FileHandle handle_;
    bool open_ = true;
};

}  // namespace

Entry DomainFileSystem::stat(std::string_view path, std::stop_token stop) { return runtime_->stat(path, stop); }
Entry DomainFileSystem::stat(FileHandle handle) { return runtime_->stat(handle); }
std::vector<Entry> DomainFileSystem::list(std::string_view path, std::stop_token stop) { return runtime_->list(path, stop); }
FileHandle DomainFileSystem::open(std::string_view path, OpenMode mode, const Platform::FileProvider::Request& request,
                                  std::stop_token stop) {
    return runtime_->open(path, mode, request, stop);
}
FileHandle DomainFileSystem::create(std::string_view path, std::stop_token stop, bool recorded) {
    return runtime_->create(path, stop, recorded);
}
std::string DomainFileSystem::read(FileHandle handle, std::uint64_t offset, std::size_t size) {
    return runtime_->read(handle, offset, size);
}
std::size_t DomainFileSystem::read(FileHandle handle, std::uint64_t offset, char* buffer, std::size_t size) {
    return runtime_->read(handle, offset, buffer, size);
}
std::string DomainFileSystem::contentsIdentity(FileHandle handle) { return runtime_->contentsIdentity(handle); }
void DomainFileSystem::setChangeListener(std::function<void(std::vector<std::string>)> listener) {
    runtime_->setChangeListener(std::move(listener));
}
void DomainFileSystem::write(FileHandle handle, std::uint64_t offset, std::string_view bytes) {
    runtime_->write(handle, offset, bytes);
}
void DomainFileSystem::append(FileHandle handle, std::string_view bytes) { runtime_->append(handle, bytes); }
void DomainFileSystem::truncate(FileHandle handle, std::uint64_t size) { runtime_->truncate(handle, size); }
void DomainFileSystem::flush(FileHandle handle) { runtime_->flush(handle); }
void DomainFileSystem::close(FileHandle handle) { runtime_->close(handle); }
Entry DomainFileSystem::makeDirectory(std::string_view path, std::stop_token stop) { return runtime_->makeDirectory(path, stop); }
void DomainFileSystem::rename(std::string_view from, std::string_view to, std::stop_token stop, Replace replace) {
    runtime_->rename(from, to, stop, replace == Replace::existing);
}
void DomainFileSystem::removeFile(std::string_view path, std::stop_token stop) { runtime_->removeFile(path, stop); }
void DomainFileSystem::removeDirectory(std::string_view path, std::stop_token stop) {
    runtime_->removeDirectory(path, stop);
}
void DomainFileSystem::moveToTrash(std::string_view path, std::stop_token stop) { runtime_->moveToTrash(path, stop); }

std::string DomainFileSystem::readFile(std::string_view path, const Platform::FileProvider::Request& request,
                                       std::stop_token stop) {
    HandleGuard guard(*this, open(path, OpenMode{}, request, stop));
    std::string out;
    constexpr std::size_t chunk = 1 << 20;
    // The bytes gathered so far are the next offset, and a part shorter than 1 MiB marks the end.
    // A file of 2.5 MiB takes three reads; one of exactly 1 MiB takes two, the second empty.
    for (;;) {
        std::string part = read(guard.handle(), out.size(), chunk);
        out += part;
        if (part.size() < chunk) break;
    }
    guard.close();
    return out;
}

void DomainFileSystem::writeFile(std::string_view path, std::string_view bytes, std::stop_token stop) {
    FileHandle handle = 0;
    try {
        // Write and truncate: the old contents are not fetched, as they are about to be replaced.
        handle = open(path, OpenMode{true, true}, {}, stop);
    } catch (const std::system_error& e) {
        // A missing file alone leads to create; any other failure, such as a refused permission,
        // goes to the caller.
        if (e.code().value() != ENOENT) throw;
        handle = create(path, stop);
    }
    HandleGuard guard(*this, handle);
    write(handle, 0, bytes);
    // Closed by hand because the destructor would hide an error from this close.
    guard.close();
}

}  // namespace FileProviderHost
