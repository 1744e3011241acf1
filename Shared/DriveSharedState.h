#pragma once
// DriveSharedState: the static operations over the state the three programs share on disk.
// Further operations of this namespace are declared in the headers of their own areas:
// DriveSharedStateAccounts.h (accounts, per-account layout, the old layout's move),
// DriveSharedStateFiles.h (JSON state files, the state lock) and DriveSharedStateStore.h (the
// metadata database's opening, the legacy import, sync flags and notifications).
#include <filesystem>
#include <optional>
#include <string>

namespace DriveSharedState {

// The application group: names the shared container, the shared defaults suite and the keychain
// access group. Resolved once per process from the bundle's VMAppGroupId.
std::string appGroupIdentifier();
// "VelmoraDrive" in the group's container (or in Application Support when there is none; without
// any home, in this user's private temporary directory). Never throws.
std::filesystem::path baseDirectory();
// Where baseDirectory() is as the environment names it, without making or looking at anything:
// cheap enough to ask per item. Empty without any home.
std::filesystem::path baseDirectoryLocation();
// baseDirectory()/production, created on every lookup with mode 0700, as is the base directory;
// existing ones are closed to group and others (failures ignored). The directory that
// setStateDirectory gave instead, when one was given.
std::filesystem::path stateDirectory();
// The state directory of the process from now on (the application hands in the one it was given);
// nothing goes back to baseDirectory()/production.
void setStateDirectory(const std::optional<std::filesystem::path>& directory);

// Called by the uninstall before it deletes the base folder for the last time: from then on this
// process makes nothing in it again (no base, state or account folder, no log file, no run marker),
// or the next log line would bring the folder back. Log lines still reach the journal.
void retireBaseDirectory();
bool isBaseDirectoryRetired();

void resetAppGroupIdentifierForTesting();
void resetRetiredBaseDirectoryForTesting();

}  // namespace DriveSharedState
