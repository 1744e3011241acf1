#pragma once
// The runtime's inner records, shared by its source files.
#include "FileProviderHost/DomainRuntime.h"

#include <system_error>
#include <unistd.h>

namespace FileProviderHost {

struct DomainRuntime::Operation {
    enum class Kind : std::uint8_t { create, modify, remove };
    std::uint64_t id = 0;
    Kind kind = Kind::create;
    bool trash = false;
    FP::ItemFields fields = FP::ItemFields::none;
    std::optional<std::filesystem::path> snapshot;
    std::shared_ptr<FP::Progress> progress;
    // The name and folder the item had when it was sent: a refusal of that name says nothing of a
    // name given meanwhile.
    std::string filename;
    FP::ItemIdentifier parent = FP::ItemIdentifier::rootContainer();
    // The count of changes recorded once it was decided: it leaves once the replica's file holds
    // that many.
    std::uint64_t decidedAt = 0;
};

struct DomainRuntime::OpenFile {
    ItemKey key = 0;
    int fd = -1;
    bool writable = false;
    // Changed the contents (created them, emptied them at open, wrote or truncated): a write under
    // way until the handle closes.
    bool wrote = false;
    // The local file the handle reads (a new one each time contents arrive from the other side).
    std::string contents;
    // The count of changes recorded when the handle last changed its item: a write, a truncation or a
    // flush answers once the replica's file holds that many.
    std::uint64_t recorded = 0;
    // The same file opened again for appending, once the handle appends (see DomainRuntime::append).
    int appendFd = -1;
    OpenFile() = default;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
        if (appendFd >= 0) ::close(appendFd);
    }
};

struct DomainRuntime::Fetch {
    bool done = false;
    std::exception_ptr error;
    std::shared_ptr<FP::Progress> progress;
};

struct DomainRuntime::Listing {
    bool done = false;
    std::exception_ptr error;
    std::uint64_t startSequence = 0;
};

[[noreturn]] inline void fail(int code, const char* what) { throw std::system_error(code, std::generic_category(), what); }

// A file system call answers success only once its change is in the replica's file: a restart must
// find what the caller was told is done.
inline void failUnlessSaved(bool saved) {
    if (!saved) fail(EIO, "the change could not be written to the replica's file");
}

// The errno a file system caller sees for an answer of the extension.
int errnoFor(const std::exception_ptr& error);

// The kind of a new local item, from its name.
std::optional<std::string> typeFor(std::string_view name, bool isFolder);

}  // namespace FileProviderHost
