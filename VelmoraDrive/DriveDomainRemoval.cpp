/*
 * Walks a drive folder for the regular files present on this machine, then asks for the upload
 * state of each. Both steps go through a FileStates, whose mounted version reads one-character
 * extended attributes, and an attribute that cannot be read stays unknown rather than becoming a
 * yes or no. The paths from listLocalFiles are meant to go into uploadStates, which answers by
 * position, so the two lists match index by index.
 */
#include "VelmoraDrive/DriveDomainRemoval.h"

#include <algorithm>
#include <sys/xattr.h>
#include <system_error>
#include <thread>

namespace DriveDomainRemoval {

namespace fs = std::filesystem;

namespace {

class MountedFileStates final : public FileStates {
public:
    std::optional<bool> isDataless(const fs::path& path) override { return flag(path, "user.velmora.dataless"); }
    std::optional<bool> isUploaded(const fs::path& path) override { return flag(path, "user.velmora.uploaded"); }

private:
    static std::optional<bool> flag(const fs::path& path, const char* name) {
        char value[2] = {};
        ssize_t n = ::lgetxattr(path.c_str(), name, value, sizeof value);
        // Exactly one byte, '0' or '1', counts as an answer. The buffer has room for two so that a
        // longer value such as "10" is noticed instead of being cut down to its first character.
        if (n != 1 || (value[0] != '0' && value[0] != '1')) return std::nullopt;
        return value[0] == '1';
    }
};

}  // namespace

std::shared_ptr<FileStates> mountedFileStates() { return std::make_shared<MountedFileStates>(); }

Listing listLocalFiles(const fs::path& folder, std::size_t limit, FileStates& states) {
    Listing listing;
    std::vector<fs::path> folders{folder};
    while (!folders.empty()) {
        fs::path current = std::move(folders.back());
        folders.pop_back();
        std::error_code ec;
        fs::directory_iterator it(current, ec);
        if (ec) {
            // An unreadable folder does not end the walk: the folders still on the stack are
            // visited, and only the flag records the gap.
            listing.complete = false;
            continue;
        }
        std::vector<fs::path> subfolders;
        for (fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) break;
            const fs::directory_entry& entry = *it;
            std::error_code statError;
            // Never through a link: the entry's own type.
            fs::file_status status = entry.symlink_status(statError);
            if (statError) continue;
            if (fs::is_directory(status)) {
                // An unknown state counts as present, so the folder is entered; skipping it could
                // hide unsent files.
                if (states.isDataless(entry.path()).value_or(false)) continue;
                subfolders.push_back(entry.path());
                continue;
            }
            if (!fs::is_regular_file(status)) continue;
            if (entry.path().filename() == ".DS_Store") continue;
            if (states.isDataless(entry.path()).value_or(false)) continue;
            listing.items.push_back(entry.path());
            // Reaching the limit reports incomplete even if nothing was left: with limit 3 and
            // exactly three files, the walk stops without looking further.
            if (listing.items.size() >= limit) {
                listing.complete = false;
                return listing;
            }
        }
        if (ec) listing.complete = false;
        // Depth first, in the listing's order.
        folders.insert(folders.end(), subfolders.rbegin(), subfolders.rend());
    }
    return listing;
}

std::vector<MaterializedFile> uploadStates(const std::vector<fs::path>& items, FileStates& states) {
    std::vector<MaterializedFile> files(items.size());
    const std::size_t workers = std::min<std::size_t>(4, items.size());
    if (workers <= 1) {
        for (std::size_t i = 0; i < items.size(); ++i) files[i].isUploaded = states.isUploaded(items[i]);
        return files;
    }
    // Each worker writes only its own slots.
    std::vector<std::jthread> threads;
    for (std::size_t w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
            // Worker w takes every workers-th item: with 10 items and 4 workers, worker 1 reads
            // items 1, 5 and 9.
            for (std::size_t i = w; i < items.size(); i += workers) files[i].isUploaded = states.isUploaded(items[i]);
        });
    }
    // Destroying a jthread joins it, so all slots are filled before files is returned.
    threads.clear();
    return files;
}

}  // namespace DriveDomainRemoval
