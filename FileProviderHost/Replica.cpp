/*
 * Turns replica items into JSON records and back, and keeps them in a two-table SQLite database. A
 * written item passes through encode() into a blob filed under its encoded identifier; loadAll()
 * sends each blob through decode() and leaves out what cannot be read. The two must agree on key
 * names and shapes, so a field added to ReplicaItem is lost on reload unless both handle it. All
 * statements run on the one connection in Impl, so writes made inside batch() share its
 * transaction.
 */
#include "FileProviderHost/Replica.h"

#include "Shared/SQLite.h"

#include <nlohmann/json.hpp>

namespace FileProviderHost {

namespace {

using nlohmann::json;

// Byte strings (versions, anchors) are kept as hexadecimal text in JSON.
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned, because a byte from 0x80 up in a signed char would be negative and index before
    // the table. Byte 0xFF becomes "ff", while the raw byte would make dump() throw, as it is not
    // valid UTF-8.
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0x0F]);
    }
    return out;
}

// Reverses hex(): "4a" gives (4 << 4) | 10 = 74, the letter J. Characters other than 0-9 and a-f,
// capitals included, count as 0, and an odd last character is dropped.
std::string unhex(const std::string& text) {
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return 0;
    };
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<char>((value(text[i]) << 4) | value(text[i + 1])));
    }
    return out;
}

// Nanoseconds since the clock's epoch, or null for no date; dateFrom() turns null, like anything
// else that is not an integer, back into none.
json date(const std::optional<Platform::TimePoint>& t) {
    if (!t) return nullptr;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
}

std::optional<Platform::TimePoint> dateFrom(const json& j) {
    if (!j.is_number_integer()) return std::nullopt;
    return Platform::TimePoint(std::chrono::duration_cast<Platform::TimePoint::duration>(std::chrono::nanoseconds(j.get<std::int64_t>())));
}

// Optional fields are written only when set, so that decode() can tell an absent value from an
// empty one. The key and mergedKeys are left out, as they mean something only within one process:
// a decoded item has key 0.
json encode(const ReplicaItem& item) {
    json j;
    j["id"] = item.identifier.encoded();
    j["parent"] = item.parent.encoded();
    if (item.remoteParent) j["remoteParent"] = item.remoteParent->encoded();
    j["name"] = item.filename;
    j["folder"] = item.isFolder;
    if (item.contentType) j["type"] = *item.contentType;
    if (item.documentSize) j["size"] = *item.documentSize;
    j["created"] = date(item.creationDate);
    j["modified"] = date(item.contentModificationDate);
    if (item.version) j["version"] = {hex(item.version->contentVersion), hex(item.version->metadataVersion)};
    if (item.flags) j["flags"] = FP::rawValue(*item.flags);
    if (item.capabilities) j["caps"] = FP::rawValue(*item.capabilities);
    if (item.decorations) j["decorations"] = *item.decorations;
    if (item.userInfo) j["userInfo"] = *item.userInfo;
    if (item.contentFile) j["contentFile"] = *item.contentFile;
    j["synced"] = item.synced;
    if (item.createSent) j["createSent"] = true;
    j["deleted"] = item.deleted;
    j["trashed"] = item.trashed;
    j["dirty"] = FP::rawValue(item.dirty);
    if (item.baseVersion) j["baseVersion"] = {hex(item.baseVersion->contentVersion), hex(item.baseVersion->metadataVersion)};
    // Stored as its number, which makes the order of Hold's enumerators part of the format:
    // collision is 3, and a new enumerator placed before it would change what existing records
    // mean.
    j["hold"] = static_cast<int>(item.hold);
    j["holdDomain"] = item.holdDomain;
    j["holdCode"] = item.holdCode;
    j["attempts"] = item.attempts;
    j["retryAt"] = date(item.retryAt);
    if (item.after) j["after"] = item.after->encoded();
    if (item.formerPlace) j["formerPlace"] = {item.formerPlace->first.encoded(), item.formerPlace->second};
    if (item.knownContents) j["known"] = hex(*item.knownContents);
    if (item.writeOpen) j["writeOpen"] = true;
    // A folder that held nothing gets an empty array, which is not the same as no key: the first
    // reads back as an empty list, the second as none.
    if (item.heldBelow) {
        json held = json::array();
        for (const auto& h : *item.heldBelow) {
            held.push_back({h.identifier.encoded(), hex(h.version.contentVersion), hex(h.version.metadataVersion)});
        }
        j["heldBelow"] = std::move(held);
    }
    return j;
}

// Any shape but an array of two counts as no version. Two elements that are not both text throw,
// and decode() then gives up the whole item.
std::optional<FP::ItemVersion> versionFrom(const json& j) {
    if (!j.is_array() || j.size() != 2) return std::nullopt;
    return FP::ItemVersion{unhex(j[0].get<std::string>()), unhex(j[1].get<std::string>())};
}

std::optional<ReplicaItem> decode(const json& j) {
    try {
        auto id = FP::ItemIdentifier::fromEncoded(j.at("id").get<std::string>());
        auto parent = FP::ItemIdentifier::fromEncoded(j.at("parent").get<std::string>());
        if (!id || !parent) return std::nullopt;
        ReplicaItem item;
        item.identifier = *id;
        item.parent = *parent;
        // The contains() test has to come first here and below: operator[] on a const json
        // requires that the key exists.
        if (j.contains("remoteParent")) item.remoteParent = FP::ItemIdentifier::fromEncoded(j["remoteParent"].get<std::string>());
        item.filename = j.at("name").get<std::string>();
        item.isFolder = j.value("folder", false);
        if (j.contains("type")) item.contentType = j["type"].get<std::string>();
        if (j.contains("size")) item.documentSize = j["size"].get<std::int64_t>();
        item.creationDate = dateFrom(j.value("created", json()));
        item.contentModificationDate = dateFrom(j.value("modified", json()));
        if (j.contains("version")) item.version = versionFrom(j["version"]);
        if (j.contains("flags")) item.flags = static_cast<FP::FileSystemFlags>(j["flags"].get<std::uint32_t>());
        if (j.contains("caps")) item.capabilities = static_cast<FP::Capabilities>(j["caps"].get<std::uint32_t>());
        if (j.contains("decorations")) item.decorations = j["decorations"].get<std::vector<std::string>>();
        if (j.contains("userInfo")) item.userInfo = j["userInfo"].get<FP::UserInfo>();
        if (j.contains("contentFile")) item.contentFile = j["contentFile"].get<std::string>();
        item.synced = j.value("synced", false);
        item.createSent = j.value("createSent", false);
        item.deleted = j.value("deleted", false);
        item.trashed = j.value("trashed", false);
        item.dirty = static_cast<FP::ItemFields>(j.value("dirty", 0u));
        if (j.contains("baseVersion")) item.baseVersion = versionFrom(j["baseVersion"]);
        item.hold = static_cast<Hold>(j.value("hold", 0));
        item.holdDomain = j.value("holdDomain", "");
        item.holdCode = j.value("holdCode", 0);
        item.attempts = j.value("attempts", 0);
        item.retryAt = dateFrom(j.value("retryAt", json()));
        if (j.contains("after")) item.after = FP::ItemIdentifier::fromEncoded(j["after"].get<std::string>());
        if (j.contains("formerPlace")) {
            if (auto parent = FP::ItemIdentifier::fromEncoded(j["formerPlace"].at(0).get<std::string>())) {
                item.formerPlace.emplace(*parent, j["formerPlace"].at(1).get<std::string>());
            }
        }
        if (j.contains("known")) item.knownContents = unhex(j["known"].get<std::string>());
        item.writeOpen = j.value("writeOpen", false);
        if (j.contains("heldBelow")) {
            std::vector<FP::Request::Held> held;
            for (const auto& h : j["heldBelow"]) {
                auto identifier = FP::ItemIdentifier::fromEncoded(h.at(0).get<std::string>());
                // Drops just the entry whose identifier cannot be read; the rest of the list is
                // kept.
                if (!identifier) continue;
                held.push_back({*identifier, FP::ItemVersion{unhex(h.at(1).get<std::string>()), unhex(h.at(2).get<std::string>())}});
            }
            item.heldBelow = std::move(held);
        }
        return item;
    } catch (...) {
        // A missing id, parent or name and a value of the wrong type end here, so one damaged
        // record costs that item and not the load of the whole replica.
        return std::nullopt;
    }
}

}  // namespace

FP::ItemRecord ReplicaItem::record() const {
    FP::ItemRecord r;
    r.itemIdentifier = identifier;
    r.parentItemIdentifier = parent;
    r.filename = filename;
    if (contentType) r.contentType = FP::UniformType::fromIdentifier(*contentType);
    // Covers both an item without a stored type and one whose stored identifier yielded no type
    // above.
    if (!r.contentType) r.contentType = isFolder ? FP::UniformType::folder() : FP::UniformType::data();
    r.documentSize = documentSize;
    r.creationDate = creationDate;
    r.contentModificationDate = contentModificationDate;
    r.itemVersion = version;
    r.fileSystemFlags = flags;
    r.capabilities = capabilities;
    r.decorations = decorations;
    r.userInfo = userInfo;
    return r;
}

struct ReplicaStore::Impl {
    SQLite::Connection db;
    // Declared after the connection: its statements are finalized before the connection closes.
    SQLite::StatementCache statements;
    explicit Impl(const std::string& path) : db(path) {}
};

ReplicaStore::ReplicaStore(const std::filesystem::path& file) : impl_(std::make_unique<Impl>(file.string())) {
    // Runs at every opening, hence IF NOT EXISTS. With WAL, synchronous NORMAL may lose the latest
    // commits in a power cut but keeps the database consistent. The id column holds blobs, and
    // SQLite never finds a blob equal to text, so put() and remove() must both bind the id as a
    // blob.
    impl_->db.exec(
        "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
        "CREATE TABLE IF NOT EXISTS items (id BLOB PRIMARY KEY, record BLOB NOT NULL);"
        "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value BLOB);");
}

ReplicaStore::~ReplicaStore() = default;

// Rows come in no set order, so an item may precede its parent folder.
std::vector<ReplicaItem> ReplicaStore::loadAll() {
    std::vector<ReplicaItem> out;
    SQLite::Statement s(impl_->db.handle(), "SELECT record FROM items");
    while (s.step()) {
        auto bytes = s.blob(0);
        // The last argument turns exceptions off: malformed JSON comes back as a discarded value
        // and its row is skipped.
        auto j = json::parse(bytes.begin(), bytes.end(), nullptr, false);
        if (j.is_discarded()) continue;
        if (auto item = decode(j)) out.push_back(std::move(*item));
    }
    return out;
}

// Replaces the row with the same encoded identifier. An item that was given a new identifier
// therefore gets a second row, and the old one stays until remove() is called with the old
// identifier; batch() can make the two one step.
void ReplicaStore::put(const ReplicaItem& item) {
    auto s = impl_->statements.acquire(impl_->db.handle(), "INSERT OR REPLACE INTO items (id, record) VALUES (?, ?)");
    std::string id = item.identifier.encoded();
    std::string record = encode(item).dump();
    s.bindBlob(1, id).bindBlob(2, record);
    s.run();
}

void ReplicaStore::remove(const FP::ItemIdentifier& identifier) {
    auto s = impl_->statements.acquire(impl_->db.handle(), "DELETE FROM items WHERE id = ?");
    std::string id = identifier.encoded();
    s.bindBlob(1, id);
    s.run();
}

// None stands for a key without a row and for a stored NULL alike.
std::optional<std::string> ReplicaStore::meta(const std::string& key) {
    SQLite::Statement s(impl_->db.handle(), "SELECT value FROM meta WHERE key = ?");
    s.bind(1, key);
    if (!s.step() || s.isNull(0)) return std::nullopt;
    return std::string(s.blob(0));
}

// None is kept as a row holding NULL; the row is not deleted, but meta() answers the same for
// both.
void ReplicaStore::setMeta(const std::string& key, const std::optional<std::string>& value) {
    auto s = impl_->statements.acquire(impl_->db.handle(), "INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)");
    s.bind(1, key);
    if (value) {
        s.bindBlob(2, *value);
    } else {
        s.bindNull(2);
    }
    s.run();
}

// IMMEDIATE takes the write lock at the start, so a competing writer is met here and not halfway
// through the body. SQLite does not nest BEGIN, so a batch inside a batch fails.
void ReplicaStore::begin() { impl_->db.exec("BEGIN IMMEDIATE"); }
void ReplicaStore::commit() { impl_->db.exec("COMMIT"); }
// Errors are swallowed because SQLite may already have ended the transaction itself, which makes
// ROLLBACK fail, and because an exception from here would replace the one batch() is about to
// rethrow.
void ReplicaStore::rollback() {
    try {
        impl_->db.exec("ROLLBACK");
    } catch (...) {
    }
}

}  // namespace FileProviderHost
