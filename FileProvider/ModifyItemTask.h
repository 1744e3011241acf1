#pragma once
// The working state of one modification, shared by its steps (FileProviderExtensionModify.cpp and
// FileProviderExtensionContentUpdate.cpp), and the merge's result.
#include "FileProvider/FileProviderExtension.h"
#include "Platform/FileProvider/Extension.h"
#include "Platform/FileProvider/Item.h"
#include "Platform/FileProvider/Progress.h"
#include "Shared/DriveNode.h"

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

class DriveAPIClient;

struct FileProviderExtension::MergeResult {
    DriveNode node;
    bool shouldFetchContent = false;
    // Set when the target had changed on the service and the edit could be kept neither as a
    // conflict copy nor in the backup folder: nothing was merged.
    std::exception_ptr lost;
};

namespace ModifyItem {

struct State {
    Platform::FileProvider::ItemIdentifier identifier{""};
    Platform::FileProvider::ItemIdentifier parent = Platform::FileProvider::ItemIdentifier::rootContainer();
    std::string newName;  // NFC
    Platform::FileProvider::ItemFields fields = Platform::FileProvider::ItemFields::none;
    std::optional<std::filesystem::path> contents;
    Platform::FileProvider::ItemVersion baseVersion;
    // The version the host held of the item a save over the new name replaced, when it says so.
    std::optional<Platform::FileProvider::Request::Replaced> replaced;
    Platform::FileProvider::ItemPointer item;
    std::shared_ptr<DriveAPIClient> client;
    std::shared_ptr<Platform::FileProvider::Progress> progress;
    Platform::FileProvider::ItemChangeCompletion completion;
    DriveNode node;  // the working node
    std::optional<std::string> initialParentId;
    std::optional<std::string> initialServerTimestamp;
    bool resend = false;
    // Nodes went into the store that the system was not told of: a conflict copy, or the folder's
    // listing read again for a revert.
    bool storedUnannounced = false;

    bool has(Platform::FileProvider::ItemFields field) const { return Platform::FileProvider::contains(fields, field); }
    // The item's parent as a node id (nothing for the root, the trash or the working set).
    std::optional<std::string> parentNodeId() const {
        return parent.isItem() ? std::optional<std::string>(parent.rawValue()) : std::nullopt;
    }
    std::stop_token stop() const { return progress->stopToken(); }
};

// The failure ending: the log line, the failed upload row when contents were sent, the mapped error.
void fail(State& state, std::exception_ptr error);

// The failure ending of an edit that went nowhere (`lost` is what lost it): the system keeps the
// local edit and tries again; it is never answered with the service's version.
void failKeepingEdit(State& state, const std::exception_ptr& lost);

// The content update: true when it answered the framework itself (the task ends), false when the
// rename, move and success steps go on with the uploaded node as the working node.
bool updateContents(State& state);

}  // namespace ModifyItem
