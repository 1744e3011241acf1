/*
 * Works out where a thumbnail is cached from the node, its content version and its side, so a new
 * version gets a new file. Asking for a path also creates the folder it lies in.
 */
#include "FileProvider/Thumbnails.h"

#include "Platform/Digest.h"
#include "Platform/Files.h"
#include "Platform/SafePath.h"
#include "Shared/DriveSharedStateAccounts.h"

namespace Thumbnails {

std::filesystem::path folder() {
    auto path = DriveSharedState::currentAccountDirectory() / "Thumbnails";
    Platform::Files::makePrivateDirectory(path);  // a failure shows when the file is written
    return path;
}

std::filesystem::path cacheFile(const std::string& nodeId, const std::string& contentVersion, int side) {
    const std::string key = nodeId + "-" + contentVersion + "-" + std::to_string(side);
    return Platform::SafePath::join(folder(), Platform::Digest::sha256Hex(key) + ".jpg");
}

}  // namespace Thumbnails
