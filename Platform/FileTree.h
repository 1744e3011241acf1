#pragma once
// Whole trees of files: removing one and moving one, without ever following a symbolic link and
// without ever replacing what lies at the destination. Used where the program clears its own
// folders and hands files over to the user's folders.
#include <filesystem>
#include <functional>
#include <system_error>

namespace Platform::FileTree {

// Removes the entry and, for a directory, everything in it. A symbolic link is removed, never its
// target, and a directory is entered only through O_NOFOLLOW, so one swapped for a link meanwhile is
// not entered either. Goes on past entries it cannot remove and answers the first error; a missing
// entry is no error.
std::error_code removeTree(const std::filesystem::path& path) noexcept;

// Moves `from` to `to`, never replacing anything at `to` (then: errc::file_exists, and the caller
// picks another name). A rename with RENAME_NOREPLACE; where the file system lacks that flag, a hard
// link then an unlink for files and links, a fresh empty directory renamed over for directories;
// across file systems a copy into new entries (created exclusively, mode and times kept, links copied
// as links), then the source removed. A copy that fails is removed again and the source stays. Once
// the copy is complete, failing to remove all of the source still answers success: what is left of
// the source lies where it was.
std::error_code moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) noexcept;

// The rename that moveNoReplace calls, with the contract of renameat2(AT_FDCWD, from, AT_FDCWD, to,
// flags): 0, or -1 with errno set. Tests replace it to play a file system without the flag (EINVAL),
// another file system (EXDEV) or a writer racing the move; an empty function restores the system call.
using RenameCall = std::function<int(const char* from, const char* to, unsigned flags)>;
void setRenameForTesting(RenameCall call);
int systemRename(const char* from, const char* to, unsigned flags) noexcept;

}  // namespace Platform::FileTree
