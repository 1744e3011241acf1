/*
 * Decides whether a file may be protected or unprotected, from its type, its directory, its
 * present protection and the permissions it carries.
 */
#include "Platform/Unicode.h"
#include "Shared/DriveNode.h"

namespace {
const std::string& sharedFolderPrefix() {
    static const std::string prefix = Platform::Unicode::nfc("/共有フォルダ");
    return prefix;
}
}  // namespace

bool DriveNode::isUnderSharedFolder() const {
    // Both sides are brought to NFC because compare() works on bytes, where composed and
    // decomposed kana differ.
    std::string directory = Platform::Unicode::nfc(parentDirectory.value_or(""));
    return directory.compare(0, sharedFolderPrefix().size(), sharedFolderPrefix()) == 0;
}

bool DriveNode::canProtect() const {
    return nodeType == NodeType::file && isUnderSharedFolder() && !fileProtected &&
           (adminPermission.value_or(false) || editPermission.value_or(false));
}

bool DriveNode::canUnprotect(std::optional<std::int64_t> currentUserId) const {
    if (nodeType != NodeType::file || !isUnderSharedFolder() || !fileProtected) return false;
    if (!currentUserId) return true;
    // A matching user id suffices here, without admin permission.
    if (fileProtected->userId && *fileProtected->userId == *currentUserId) return true;
    return adminPermission.value_or(false);
}
