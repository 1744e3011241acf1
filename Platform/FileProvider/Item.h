#pragma once
// The file provider's items and their value types: identifiers, versions, fields, capabilities,
// file system flags, decorations and user info, and the item interface both sides speak.
#include "Platform/Clock.h"
#include "Platform/FileProvider/Bitmask.h"
#include "Platform/FileProvider/UniformType.h"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Platform::FileProvider {

// An item's identifier. An item's own identifier is any text its extension chooses (a node id);
// the root container, the working set and the trash are identifiers of their own kind, so no text
// can ever equal one of them.
class ItemIdentifier {
public:
    enum class Kind : std::uint8_t { item, rootContainer, workingSet, trashContainer };

    explicit ItemIdentifier(std::string text) : kind_(Kind::item), text_(std::move(text)) {}
    static ItemIdentifier rootContainer() { return ItemIdentifier(Kind::rootContainer); }
    static ItemIdentifier workingSet() { return ItemIdentifier(Kind::workingSet); }
    static ItemIdentifier trashContainer() { return ItemIdentifier(Kind::trashContainer); }

    Kind kind() const { return kind_; }
    bool isItem() const { return kind_ == Kind::item; }
    bool isRootContainer() const { return kind_ == Kind::rootContainer; }
    bool isWorkingSet() const { return kind_ == Kind::workingSet; }
    bool isTrashContainer() const { return kind_ == Kind::trashContainer; }

    // The text for log lines and for comparing an item's identifier with a node id: the item's own
    // text, or "root-container", "working-set" or "trash-container".
    const std::string& rawValue() const;
    // A text that keeps the kind, for storing and sending an identifier; fromEncoded reads it back.
    std::string encoded() const;
    static std::optional<ItemIdentifier> fromEncoded(std::string_view text);

    bool operator==(const ItemIdentifier&) const = default;
    auto operator<=>(const ItemIdentifier&) const = default;

private:
    explicit ItemIdentifier(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::string text_;
};

struct ItemIdentifierHash {
    std::size_t operator()(const ItemIdentifier& id) const {
        return std::hash<std::string>()(id.rawValue()) ^ static_cast<std::size_t>(id.kind());
    }
};

// An item's version in two components of opaque bytes: its contents and its metadata.
struct ItemVersion {
    std::string contentVersion;
    std::string metadataVersion;

    // The content version of an item that was never synced. It is not empty and is not valid UTF-8,
    // so no content version made from a text (a hash, a time stamp, even an empty hash) equals it.
    static const std::string& beforeFirstSyncComponent();

    bool operator==(const ItemVersion&) const = default;
};

// The properties of an item that a change concerns.
enum class ItemFields : std::uint32_t {
    none = 0,
    contents = 1,
    filename = 2,
    parentItemIdentifier = 4,
    lastUsedDate = 8,
    contentModificationDate = 16,
    creationDate = 32,
};
VELMORA_BITMASK_OPERATORS(ItemFields)

// What the user may do with an item.
enum class Capabilities : std::uint32_t {
    none = 0,
    reading = 1,      // read a file; list a folder
    writing = 2,      // change a file's contents; add items to a folder
    reparenting = 4,  // move to another folder
    renaming = 8,
    trashing = 16,
    deleting = 32,
    evicting = 64,
    excludingFromSync = 128,
};
VELMORA_BITMASK_OPERATORS(Capabilities)

enum class FileSystemFlags : std::uint32_t {
    none = 0,
    userExecutable = 1,
    userReadable = 2,
    userWritable = 4,
};
VELMORA_BITMASK_OPERATORS(FileSystemFlags)

// A decoration the file manager draws on an item (a badge), named by a reverse-DNS identifier.
using DecorationIdentifier = std::string;
// An item's user info as the file manager's action rules read it.
using UserInfo = std::map<std::string, bool>;

// An item as the extension describes it and the host shows it. The identifier, the parent and the
// name are always given; every other property is optional: an item that does not answer gives
// nothing. Items are immutable and may be read from any thread.
class Item {
public:
    virtual ~Item() = default;
    virtual ItemIdentifier itemIdentifier() const = 0;
    virtual ItemIdentifier parentItemIdentifier() const = 0;
    virtual std::string filename() const = 0;
    virtual std::optional<UniformType> contentType() const { return std::nullopt; }
    virtual std::optional<std::int64_t> documentSize() const { return std::nullopt; }
    virtual std::optional<TimePoint> creationDate() const { return std::nullopt; }
    virtual std::optional<TimePoint> contentModificationDate() const { return std::nullopt; }
    virtual std::optional<ItemVersion> itemVersion() const { return std::nullopt; }
    virtual std::optional<FileSystemFlags> fileSystemFlags() const { return std::nullopt; }
    virtual std::optional<Capabilities> capabilities() const { return std::nullopt; }
    virtual std::optional<std::vector<DecorationIdentifier>> decorations() const { return std::nullopt; }
    virtual std::optional<UserInfo> userInfo() const { return std::nullopt; }
    // Why the item's change is not being sent (a pending item only); none while it can be.
    virtual std::exception_ptr uploadingError() const { return nullptr; }
};

// Every property of an item as plain values: what the host hands the extension as a template and
// what a simple extension answers with.
struct ItemRecord {
    ItemIdentifier itemIdentifier = ItemIdentifier::rootContainer();
    ItemIdentifier parentItemIdentifier = ItemIdentifier::rootContainer();
    std::string filename;
    std::optional<UniformType> contentType;
    std::optional<std::int64_t> documentSize;
    std::optional<TimePoint> creationDate;
    std::optional<TimePoint> contentModificationDate;
    std::optional<ItemVersion> itemVersion;
    std::optional<FileSystemFlags> fileSystemFlags;
    std::optional<Capabilities> capabilities;
    std::optional<std::vector<DecorationIdentifier>> decorations;
    std::optional<UserInfo> userInfo;
    std::exception_ptr uploadingError;

    // The answers of any item, read once.
    static ItemRecord of(const Item& item);
    bool isFolder() const { return contentType && *contentType == UniformType::folder(); }
    bool operator==(const ItemRecord&) const = default;
};

// An item that answers a record's values.
std::shared_ptr<const Item> makeItem(ItemRecord record);

}  // namespace Platform::FileProvider
