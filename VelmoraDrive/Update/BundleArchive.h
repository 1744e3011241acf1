#pragma once
// The release archive: a gzip-compressed tar with "VelmoraDrive.app/" at its top.
#include <cstdint>
#include <filesystem>

namespace BundleArchive {

inline constexpr std::uint64_t maximumBytes = std::uint64_t(1) << 30;  // the files' sizes together
inline constexpr std::uint64_t maximumEntries = 20000;

// Extracts into `folder` (an existing, empty folder) with libarchive's secure flags and our own
// checks: only folders, regular files and relative symlinks that stay inside their top folder; no
// hard links, devices or FIFOs; no setuid, setgid or sticky bits; no owners restored; within the
// caps. A refused entry throws DriveUpdater::UpdateError::badArchive naming it; what was written
// stays for the caller to remove.
void extract(const std::filesystem::path& archive, const std::filesystem::path& folder);

// Writes the bundle as the archive, its entries below "VelmoraDrive.app/", owned by nobody in
// particular (uid and gid 0, no names).
void write(const std::filesystem::path& bundle, const std::filesystem::path& archive);

}  // namespace BundleArchive
