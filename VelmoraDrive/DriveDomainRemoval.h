#pragma once
// The scan behind the unsent check that comes before every removal of a drive: which files of the
// drive's folder are on this machine, and whether each is known to be sent. The walk enters every
// folder except dataless ones, never follows a link, counts regular files only (not ".DS_Store",
// not dataless ones), and stops at a limit; what it cannot look at makes it incomplete, which errs
// on the side of keeping files. Blocking: run it on the worker pool.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace DriveDomainRemoval {

// One counted file: whether it is uploaded; none when that cannot be read.
struct MaterializedFile {
    std::optional<bool> isUploaded;
    bool operator==(const MaterializedFile&) const = default;
};

// What the drive says of one of its files or folders. Thread-safe.
class FileStates {
public:
    virtual ~FileStates() = default;
    // Whether the item's contents are not on this machine; none when it cannot be told.
    virtual std::optional<bool> isDataless(const std::filesystem::path& path) = 0;
    // Whether the service has the item's contents; none when it cannot be told.
    virtual std::optional<bool> isUploaded(const std::filesystem::path& path) = 0;
};

// The mounted drive's states, from its "user.velmora.dataless" and "user.velmora.uploaded" attributes.
std::shared_ptr<FileStates> mountedFileStates();

struct Listing {
    std::vector<std::filesystem::path> items;
    bool complete = true;
};

inline constexpr std::size_t scanLimit = 50000;

// The counted files of `folder`, in the walk's order; incomplete when the folder or a subfolder
// cannot be read, or once `limit` files are counted.
Listing listLocalFiles(const std::filesystem::path& folder, std::size_t limit, FileStates& states);
// The upload state of every item, read in parallel, in the items' order.
std::vector<MaterializedFile> uploadStates(const std::vector<std::filesystem::path>& items, FileStates& states);

}  // namespace DriveDomainRemoval
