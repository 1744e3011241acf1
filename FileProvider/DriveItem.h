#pragma once
// DriveItem: the File Provider item of one stored node, or the root container. Every property is
// derived on demand from the node; items are immutable and may be read from any thread.
#include "Platform/FileProvider/Item.h"
#include "Shared/DriveNode.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class DriveItem final : public Platform::FileProvider::Item {
public:
    // Decoration identifiers; the extensions' declarations give them their look.
    static const std::string protectedByMeDecoration;
    static const std::string protectedByOtherDecoration;
    // User-info keys read by the protect and unprotect actions' activation rules.
    static constexpr const char* canProtectKey = "vmCanProtect";
    static constexpr const char* canUnprotectKey = "vmCanUnprotect";

    explicit DriveItem(DriveNode node) : node_(std::move(node)) {}
    // The root container's one item.
    static std::shared_ptr<const DriveItem> root();

    const std::optional<DriveNode>& node() const { return node_; }

    // UTF-8 of the node's hash when present (even empty), else of its serverTimestamp, else "v0";
    // "v0" for no node.
    static std::string contentVersionData(const std::optional<DriveNode>& node);
    // The signed-in user's id (the session's, else the selected account's), looked up at most once
    // every 5 seconds.
    static std::optional<std::int64_t> currentUserId();
    static void resetCachesForTesting();

    Platform::FileProvider::ItemIdentifier itemIdentifier() const override;
    Platform::FileProvider::ItemIdentifier parentItemIdentifier() const override;
    std::string filename() const override;
    std::optional<Platform::FileProvider::UniformType> contentType() const override;
    std::optional<std::int64_t> documentSize() const override;
    std::optional<Platform::TimePoint> creationDate() const override;
    std::optional<Platform::TimePoint> contentModificationDate() const override;
    std::optional<Platform::FileProvider::ItemVersion> itemVersion() const override;
    std::optional<Platform::FileProvider::FileSystemFlags> fileSystemFlags() const override;
    std::optional<Platform::FileProvider::Capabilities> capabilities() const override;
    std::optional<std::vector<Platform::FileProvider::DecorationIdentifier>> decorations() const override;
    std::optional<Platform::FileProvider::UserInfo> userInfo() const override;

private:
    DriveItem() = default;
    bool isEditable() const;
    // A file protected by the current user; false when either id is unknown.
    bool isProtectedByCurrentUser() const;

    std::optional<DriveNode> node_;
};
