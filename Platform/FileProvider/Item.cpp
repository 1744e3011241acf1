/*
 * Gives identifiers their text forms and backs the Item interface with a plain record. makeItem
 * wraps a record as a shared, constant Item, and ItemRecord::of goes the other way by asking any
 * Item for its fields. Identifiers likewise go out through encoded and come back through
 * fromEncoded.
 */
#include "Platform/FileProvider/Item.h"

namespace Platform::FileProvider {

namespace {

const std::string rootText = "root-container";
const std::string workingSetText = "working-set";
const std::string trashText = "trash-container";

// Answers from the record it took at construction; nothing changes r_ afterwards.
class RecordItem final : public Item {
public:
    explicit RecordItem(ItemRecord record) : r_(std::move(record)) {}
    ItemIdentifier itemIdentifier() const override { return r_.itemIdentifier; }
    ItemIdentifier parentItemIdentifier() const override { return r_.parentItemIdentifier; }
    std::string filename() const override { return r_.filename; }
    std::optional<UniformType> contentType() const override { return r_.contentType; }
    std::optional<std::int64_t> documentSize() const override { return r_.documentSize; }
    std::optional<TimePoint> creationDate() const override { return r_.creationDate; }
    std::optional<TimePoint> contentModificationDate() const override { return r_.contentModificationDate; }
    std::optional<ItemVersion> itemVersion() const override { return r_.itemVersion; }
    std::optional<FileSystemFlags> fileSystemFlags() const override { return r_.fileSystemFlags; }
    std::optional<Capabilities> capabilities() const override { return r_.capabilities; }
    std::optional<std::vector<DecorationIdentifier>> decorations() const override { return r_.decorations; }
    std::optional<UserInfo> userInfo() const override { return r_.userInfo; }
    std::exception_ptr uploadingError() const override { return r_.uploadingError; }

private:
    ItemRecord r_;
};

}  // namespace

// For an item the reference is to the identifier's own text, so it must not outlive the
// identifier; the containers' names are constants of this unit. The result does not tell the kind,
// which encoded keeps.
const std::string& ItemIdentifier::rawValue() const {
    switch (kind_) {
        case Kind::item: return text_;
        case Kind::rootContainer: return rootText;
        case Kind::workingSet: return workingSetText;
        case Kind::trashContainer: return trashText;
    }
    // Reached only when kind_ holds none of the four values.
    return text_;
}

// One letter for the kind, then the item's text: "r", "w", "t" or "i:<text>".
std::string ItemIdentifier::encoded() const {
    switch (kind_) {
        case Kind::item: return "i:" + text_;
        case Kind::rootContainer: return "r";
        case Kind::workingSet: return "w";
        case Kind::trashContainer: return "t";
    }
    return "i:" + text_;
}

// The prefix keeps an item whose text is "r" apart from the root: it is written "i:r", and the
// part after "i:" is taken as it stands, even when empty. Text in no known form, the empty text
// included, gives nullopt; substr(0, 2) accepts text shorter than two bytes.
std::optional<ItemIdentifier> ItemIdentifier::fromEncoded(std::string_view text) {
    if (text == "r") return rootContainer();
    if (text == "w") return workingSet();
    if (text == "t") return trashContainer();
    if (text.substr(0, 2) == "i:") return ItemIdentifier(std::string(text.substr(2)));
    return std::nullopt;
}

// The literal is in two parts because a hex escape takes in every hex digit that follows, and the
// "b" of "before" is one.
const std::string& ItemVersion::beforeFirstSyncComponent() {
    // 0xFF never occurs in UTF-8.
    static const std::string component = "\xFF" "before-first-sync";
    return component;
}

// Copies field by field, so a new field must be added here and in RecordItem as well, or it is
// lost on the way without an error.
ItemRecord ItemRecord::of(const Item& item) {
    ItemRecord r;
    r.itemIdentifier = item.itemIdentifier();
    r.parentItemIdentifier = item.parentItemIdentifier();
    r.filename = item.filename();
    r.contentType = item.contentType();
    r.documentSize = item.documentSize();
    r.creationDate = item.creationDate();
    r.contentModificationDate = item.contentModificationDate();
    r.itemVersion = item.itemVersion();
    r.fileSystemFlags = item.fileSystemFlags();
    r.capabilities = item.capabilities();
    r.decorations = item.decorations();
    r.userInfo = item.userInfo();
    r.uploadingError = item.uploadingError();
    return r;
}

std::shared_ptr<const Item> makeItem(ItemRecord record) { return std::make_shared<RecordItem>(std::move(record)); }

}  // namespace Platform::FileProvider
