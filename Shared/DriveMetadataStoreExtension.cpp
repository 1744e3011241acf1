// The bookkeeping tables only the File Provider extension writes, and the paged reading of one
// container that its enumerator lists from.
#include "Shared/DriveMetadataStore.h"

#include "Platform/Unicode.h"

#include <algorithm>

namespace {

double unixSeconds(Platform::TimePoint t) { return Platform::toUnixSeconds(t); }

}  // namespace

// MARK: Own changes

std::optional<DriveMetadataStore::OwnChildChange> DriveMetadataStore::ownChildChange(const std::string& parentNodeId) {
    // A row whose cached timestamp is NULL counts as no change at all. Should several rows come
    // back, the last one with a cached timestamp is the answer.
    auto s = statement("SELECT cached_server_timestamp, server_timestamp FROM own_child_changes WHERE parent_node_id = ?");
    s.bind(1, parentNodeId);
    std::optional<OwnChildChange> found;
    while (s.step()) {
        if (s.isNull(0)) continue;
        // The cached timestamp is read as plain text, which is why NULL was skipped above. The
        // server timestamp may be NULL and then stays absent in the result.
        found = OwnChildChange{s.text(0), s.optionalText(1)};
    }
    return found;
}

void DriveMetadataStore::deleteOwnChildChange(const std::string& parentNodeId) {
    auto s = statement("DELETE FROM own_child_changes WHERE parent_node_id = ?");
    s.bind(1, parentNodeId);
    s.run();
}

// One row is kept per folder: a second move of the same folder replaces both the timestamp and the
// time of the first.
void DriveMetadataStore::recordOwnFolderMove(const std::string& folderNodeId, const std::string& serverTimestamp,
                                             Platform::TimePoint at) {
    auto s = statement(
        "INSERT INTO own_folder_moves(folder_node_id, server_timestamp, at) VALUES(?, ?, ?) "
        "ON CONFLICT(folder_node_id) DO UPDATE SET server_timestamp = excluded.server_timestamp, at = excluded.at");
    s.bind(1, folderNodeId).bind(2, serverTimestamp).bind(3, unixSeconds(at));
    s.run();
}

// MARK: Own uploads

std::optional<DriveMetadataStore::OwnUploadRow> DriveMetadataStore::ownUpload(const std::string& itemKey) {
    // One statement, so the identity and what its sendings sent are read as one.
    auto s = statement(
        "SELECT u.node_id, u.announced_at, u.parent_node_id, c.size, c.hash FROM own_uploads u "
        "LEFT JOIN own_upload_contents c ON c.item_key = u.item_key WHERE u.item_key = ? ORDER BY c.rowid");
    // The left join gives one row for each sent contents, or a single row with NULL size and hash
    // when nothing has been sent yet. Ordering by rowid returns the contents in the order they
    // were inserted.
    s.bind(1, itemKey);
    std::optional<OwnUploadRow> found;
    while (s.step()) {
        // The identity columns repeat on each joined row, so they are taken from the first one
        // only.
        if (!found) {
            // announced_at is an integer count of nanoseconds, the unit saveOwnUpload writes. The
            // cast to the clock's own duration drops what a coarser clock cannot hold: with
            // microsecond ticks, 1500 ns would become 1 µs.
            found = OwnUploadRow{s.text(0),
                                 Platform::TimePoint(std::chrono::duration_cast<Platform::TimePoint::duration>(
                                     std::chrono::nanoseconds(s.int64(1)))),
                                 s.optionalText(2),
                                 {}};
        }
        // A NULL size marks the row the join makes up when there are no contents, and sent then
        // stays empty.
        if (!s.isNull(3)) found->sent.push_back({s.int64(3), s.text(4)});
    }
    return found;
}

// Replaces the whole record: the identity is upserted, then the stored contents are cleared and
// written again from row.sent. No transaction is opened here, so the steps are applied as one only
// inside a transaction the caller holds.
void DriveMetadataStore::saveOwnUpload(const std::string& itemKey, const OwnUploadRow& row) {
    {
        auto s = statement(
            "INSERT INTO own_uploads(item_key, node_id, announced_at, at, parent_node_id) VALUES(?, ?, ?, ?, ?) "
            "ON CONFLICT(item_key) DO UPDATE SET node_id = excluded.node_id, announced_at = excluded.announced_at, "
            "at = excluded.at, parent_node_id = excluded.parent_node_id");
        const auto announced = std::chrono::duration_cast<std::chrono::nanoseconds>(row.announcedAt.time_since_epoch());
        s.bind(1, itemKey).bind(2, row.nodeId).bind(3, static_cast<std::int64_t>(announced.count()));
        // This column takes the time of saving, in seconds, and is separate from the announced
        // time bound above in nanoseconds.
        s.bind(4, unixSeconds(Platform::clock().now())).bind(5, row.parentNodeId);
        s.run();
    }
    // Without this delete, contents missing from row.sent would survive, because the insert below
    // only adds.
    auto s = statement("DELETE FROM own_upload_contents WHERE item_key = ?");
    s.bind(1, itemKey);
    s.run();
    for (const auto& contents : row.sent) addOwnUploadContents(itemKey, contents);
}

// Contents that would break a uniqueness constraint are skipped without an error, and the row
// already there keeps its rowid, hence its place in the list ownUpload returns.
void DriveMetadataStore::addOwnUploadContents(const std::string& itemKey, const OwnUploadContents& contents) {
    auto s = statement("INSERT OR IGNORE INTO own_upload_contents(item_key, size, hash) VALUES(?, ?, ?)");
    s.bind(1, itemKey).bind(2, contents.size).bind(3, contents.hash);
    s.run();
}

void DriveMetadataStore::deleteOwnUpload(const std::string& itemKey) {
    // The contents go before the identity. holdsOwnSending looks at the contents table alone, so
    // contents left without their identity row would still be matched there.
    for (const char* sql : {"DELETE FROM own_upload_contents WHERE item_key = ?", "DELETE FROM own_uploads WHERE item_key = ?"}) {
        auto s = statement(sql);
        s.bind(1, itemKey);
        s.run();
    }
}

// MARK: Recently used, local times, re-save marks

void DriveMetadataStore::markRecentlyUsed(const std::string& nodeId, double atUnixSeconds) {
    {
        auto s = statement(
            "INSERT INTO recently_used(node_id, at) VALUES(?, ?) ON CONFLICT(node_id) DO UPDATE SET at = excluded.at");
        s.bind(1, nodeId).bind(2, atUnixSeconds);
        s.run();
    }
    // Each mark also prunes the table for all nodes, measured from the time passed in and not from
    // the clock. The comparison is strict: with a lifetime of 100 and a mark at 1000, a row at 899
    // goes and one at 900 stays.
    auto s = statement("DELETE FROM recently_used WHERE at < ?");
    s.bind(1, atUnixSeconds - recentlyUsedLifetime);
    s.run();
}

bool DriveMetadataStore::holdsOwnSending(const DriveNode& node) {
    // Without both a size and a hash there is nothing to compare, and the answer is false.
    if (!node.size || !node.hash) return false;
    // By the bytes alone: a save through a temporary name goes over a node its row does not name. The
    // same bytes written elsewhere would lose nothing of anybody's either.
    auto s = statement("SELECT 1 FROM own_upload_contents WHERE size = ? AND lower(hash) = lower(?) LIMIT 1");
    // Both hashes are lowered in the query, so "AB12" and "ab12" match.
    s.bind(1, *node.size).bind(2, *node.hash);
    return s.step();
}

void DriveMetadataStore::forgetRecentlyUsed(const std::string& nodeId) {
    auto s = statement("DELETE FROM recently_used WHERE node_id = ?");
    s.bind(1, nodeId);
    s.run();
}

void DriveMetadataStore::saveLocalTimes(const LocalTimes& times, const std::string& nodeId) {
    {
        auto s = statement(
            "INSERT INTO local_times(node_id, server_timestamp, modified, created, at) VALUES(?, ?, ?, ?, ?) "
            "ON CONFLICT(node_id) DO UPDATE SET server_timestamp=excluded.server_timestamp, "
            "modified=excluded.modified, created=excluded.created, at=excluded.at");
        // A date that is absent stays empty here, and the upsert takes every column from the new
        // values, so a date saved earlier for the node is not kept.
        std::optional<double> modified, created;
        if (times.modified) modified = unixSeconds(*times.modified);
        if (times.created) created = unixSeconds(*times.created);
        s.bind(1, nodeId).bind(2, times.serverTimestamp).bind(3, modified).bind(4, created);
        s.bind(5, unixSeconds(Platform::clock().now()));
        s.run();
    }
    // Only the oldest beyond the limit go, found through the index on the time: every upload saves
    // its dates, and ordering the whole table each time made each upload slower than the last.
    auto s = statement(
        "DELETE FROM local_times WHERE node_id IN (SELECT node_id FROM local_times ORDER BY at ASC "
        "LIMIT max(0, (SELECT COUNT(*) FROM local_times) - ?))");
    // SQLite reads a negative LIMIT as no limit, so without max(0, ...) a table below the limit
    // would be emptied. With a limit of 100, 103 rows lose the oldest 3, while 40 rows give max(0,
    // -60) = 0 and lose none. The row just saved is already part of the count.
    s.bind(1, localTimesLimit);
    s.run();
}

void DriveMetadataStore::markResaved(const std::string& nodeId, double atUnixSeconds) {
    auto s = statement("INSERT INTO resaved(node_id, at) VALUES(?, ?) ON CONFLICT(node_id) DO UPDATE SET at = excluded.at");
    s.bind(1, nodeId).bind(2, atUnixSeconds);
    s.run();
}

// A mark can be used once: the call that finds it recent enough removes it and returns true, and
// the next call returns false until markResaved runs again.
bool DriveMetadataStore::consumeResaved(const std::string& nodeId, double sinceUnixSeconds) {
    std::optional<double> at;
    {
        auto s = statement("SELECT at FROM resaved WHERE node_id = ?");
        s.bind(1, nodeId);
        while (s.step()) at = s.optionalReal(0);
    }
    // A mark exactly at the given time still counts. An older one gives false but stays in the
    // table, so a later call with an earlier time could still consume it.
    if (!at || *at < sinceUnixSeconds) return false;
    auto s = statement("DELETE FROM resaved WHERE node_id = ?");
    s.bind(1, nodeId);
    s.run();
    return true;
}

// MARK: Pending deletions

void DriveMetadataStore::recordPendingDelete(const DriveNode& node, double atUnixSeconds,
                                             const std::optional<std::set<std::string>>& heldBelow) {
    auto s = statement(
        "INSERT INTO pending_delete(node_id, name, parent_node_id, json, at) VALUES(?, ?, ?, ?, ?) "
        "ON CONFLICT(node_id) DO UPDATE SET name=excluded.name, parent_node_id=excluded.parent_node_id, "
        "json=excluded.json, at=excluded.at");
    // The name column holds the NFC form because both takePendingDelete overloads search by it; a
    // name given in decomposed form then finds the same row. The JSON keeps the name as the node
    // spells it.
    s.bind(1, node.nodeId)
        .bind(2, Platform::Unicode::nfc(node.name))
        .bind(3, node.parentNodeId)
        .bindBlob(4, node.encode())
        .bind(5, atUnixSeconds);
    s.run();
    if (!node.isContainer()) return;
    // What this device knew below the folder is fixed in the same transaction as the row, before
    // the subtree leaves the store: the deletion is later sent only for that.
    auto known = subtree(node.nodeId);
    // Returning before the clear below keeps what an earlier call recorded for this folder.
    // Recording the deletion again once the subtree has left the store therefore does not wipe the
    // known set.
    if (known.empty()) return;
    if (heldBelow) {
        // With a held set, only the folder itself and the ids in that set remain. An empty set
        // leaves just the folder, whereas no set at all keeps the whole subtree.
        std::erase_if(known, [&](const DriveNode& below) { return below.nodeId != node.nodeId && !heldBelow->contains(below.nodeId); });
    }
    {
        // The known rows are replaced and not merged, so nodes from an earlier recording that are
        // no longer below the folder drop out.
        auto clear = statement("DELETE FROM pending_delete_known WHERE node_id = ?");
        clear.bind(1, node.nodeId);
        clear.run();
    }
    auto insert = statement("INSERT OR REPLACE INTO pending_delete_known(node_id, known_node_id, json) VALUES(?, ?, ?)");
    for (const auto& below : known) {
        insert.bind(1, node.nodeId).bind(2, below.nodeId).bindBlob(3, below.encode());
        insert.run();
        // The statement is prepared once and used for each node, and it must be reset before it
        // can be bound and run again.
        insert.reset();
    }
}

std::optional<DriveNode> DriveMetadataStore::takePendingDelete(const std::string& name,
                                                               const std::optional<std::string>& parentNodeId) {
    std::string composed = Platform::Unicode::nfc(name);
    std::optional<std::string> nodeId;
    std::optional<DriveNode> node;
    {
        // In SQL, "= NULL" matches no row, so an absent parent needs its own IS NULL form, which
        // has one placeholder fewer. If several rows share the name and parent, LIMIT 1 without an
        // order leaves open which is taken.
        auto s = parentNodeId
                     ? statement("SELECT node_id, json FROM pending_delete WHERE name = ? AND parent_node_id = ? LIMIT 1")
                     : statement("SELECT node_id, json FROM pending_delete WHERE name = ? AND parent_node_id IS NULL LIMIT 1");
        s.bind(1, composed);
        if (parentNodeId) s.bind(2, *parentNodeId);
        if (s.step()) {
            // The id is kept apart from the node because the row is removed even when its JSON
            // cannot be decoded; the caller then gets nothing, and the row is gone.
            nodeId = s.text(0);
            node = decodeNode(s, 1);
        }
    }
    if (!nodeId) return std::nullopt;
    removePendingDeleteRow(*nodeId);
    return node;
}

std::optional<DriveNode> DriveMetadataStore::takePendingDelete(const std::string& name,
                                                               const std::optional<std::string>& parentNodeId,
                                                               bool container) {
    std::string composed = Platform::Unicode::nfc(name);
    std::optional<DriveNode> node;
    std::string nodeId;
    {
        auto s = parentNodeId
                     ? statement("SELECT node_id, json FROM pending_delete WHERE name = ? AND parent_node_id = ?")
                     : statement("SELECT node_id, json FROM pending_delete WHERE name = ? AND parent_node_id IS NULL");
        s.bind(1, composed);
        if (parentNodeId) s.bind(2, *parentNodeId);
        // Rows of the other kind, and rows that cannot be decoded, are passed over and stay in the
        // table. With a file and a folder of the same name both pending, asking for the container
        // takes only the folder.
        while (s.step()) {
            auto candidate = decodeNode(s, 1);
            if (candidate && candidate->isContainer() == container) {
                nodeId = s.text(0);
                node = std::move(candidate);
                break;
            }
        }
    }
    // Only the matching row is removed, after the scope above has ended the reading statement.
    if (node) removePendingDeleteRow(nodeId);
    return node;
}

// MARK: Paged reading

std::int64_t DriveMetadataStore::countNodes(const Container& container) {
    // When all is set, the parent id is ignored. Otherwise an absent parent id means the nodes at
    // the top, not every node.
    auto s = container.all ? statement("SELECT COUNT(*) FROM nodes")
             : container.parentNodeId ? statement("SELECT COUNT(*) FROM nodes WHERE parent_node_id = ?")
                                      : statement("SELECT COUNT(*) FROM nodes WHERE parent_node_id IS NULL");
    if (!container.all && container.parentNodeId) s.bind(1, *container.parentNodeId);
    std::int64_t count = 0;
    while (s.step()) count = s.int64(0);
    return count;
}

std::vector<DriveNode> DriveMetadataStore::nodesPage(const Container& container, std::int64_t offset, std::int64_t limit) {
    // Each form walks an index in node-id order (the primary key, or nodes_parent), so rows before
    // the offset are stepped over without their JSON being read.
    auto s = container.all ? statement("SELECT json FROM nodes ORDER BY node_id LIMIT ? OFFSET ?")
             : container.parentNodeId
                 ? statement("SELECT json FROM nodes WHERE parent_node_id = ? ORDER BY node_id LIMIT ? OFFSET ?")
                 : statement("SELECT json FROM nodes WHERE parent_node_id IS NULL ORDER BY node_id LIMIT ? OFFSET ?");
    // The parent placeholder exists in only one of the three forms, so the numbers run on: limit
    // and offset are 2 and 3 with a parent id, and 1 and 2 without.
    int index = 1;
    if (!container.all && container.parentNodeId) s.bind(index++, *container.parentNodeId);
    s.bind(index++, limit);
    s.bind(index, offset);
    // Only the number handed to readNodes is clamped; the LIMIT in the query is the caller's own
    // value.
    return readNodes(s, static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 0, 5000)));
}

// Walks the ids once and notes every stride-th one, so that visitPage can start near an offset.
// Five rows with a stride of 2 give marks at rows 0, 2 and 4 and a count of 5. The order must stay
// the same as in visitPage.
DriveMetadataStore::Positions DriveMetadataStore::positions(const Container& container, std::int64_t stride) {
    auto s = container.all ? statement("SELECT node_id FROM nodes ORDER BY node_id")
             : container.parentNodeId ? statement("SELECT node_id FROM nodes WHERE parent_node_id = ? ORDER BY node_id")
                                      : statement("SELECT node_id FROM nodes WHERE parent_node_id IS NULL ORDER BY node_id");
    if (!container.all && container.parentNodeId) s.bind(1, *container.parentNodeId);
    Positions found;
    // A stride of zero or less becomes 1, since it divides here and again in visitPage.
    found.stride = std::max<std::int64_t>(stride, 1);
    while (s.step()) {
        if (found.count % found.stride == 0) found.marks.push_back(s.text(0));
        ++found.count;
    }
    return found;
}

std::vector<DriveNode> DriveMetadataStore::nodesPage(const Container& container, const Positions& positions,
                                                     std::int64_t offset, std::int64_t limit) {
    // Rows that cannot be decoded are left out, so a page may be shorter than the limit before the
    // end is reached.
    std::vector<DriveNode> nodes;
    visitPage(container, positions, offset, limit, [&](DriveNode&& node) { nodes.push_back(std::move(node)); });
    return nodes;
}

void DriveMetadataStore::visitPage(const Container& container, const Positions& positions, std::int64_t offset,
                                   std::int64_t limit, const std::function<void(DriveNode&&)>& visit) {
    if (offset < 0 || offset >= positions.count) return;
    // Rounds down to the nearest mark at or before the offset. With a stride of 100, offset 250
    // uses mark 2, the id of row 200, and the query then steps over the remaining 50 rows.
    auto mark = static_cast<std::size_t>(offset / positions.stride);
    if (mark >= positions.marks.size()) return;
    auto s = container.all
                 ? statement("SELECT json FROM nodes WHERE node_id >= ? ORDER BY node_id LIMIT ? OFFSET ?")
             : container.parentNodeId
                 ? statement("SELECT json FROM nodes WHERE parent_node_id = ? AND node_id >= ? ORDER BY node_id LIMIT ? OFFSET ?")
                 : statement("SELECT json FROM nodes WHERE parent_node_id IS NULL AND node_id >= ? ORDER BY node_id LIMIT ? OFFSET ?");
    int index = 1;
    if (!container.all && container.parentNodeId) s.bind(index++, *container.parentNodeId);
    // The page starts from a remembered id, so rows added or removed before that id since
    // positions was built do not shift it. Changes between the mark and the offset do.
    s.bind(index++, positions.marks[mark]);
    s.bind(index++, limit);
    s.bind(index, offset - static_cast<std::int64_t>(mark) * positions.stride);
    // Nodes are handed over one by one while the statement is still being read, so the page is
    // never held as a whole here. An undecodable row is skipped but has used up one of the limit.
    while (s.step()) {
        if (auto node = decodeNode(s, 0)) visit(std::move(*node));
    }
}

std::int64_t DriveMetadataStore::dataVersion() {
    // SQLite changes this value when another connection has changed the database, not for writes
    // through this one. Only values read on the same connection can be compared with each other.
    auto s = statement("PRAGMA data_version");
    std::int64_t version = 0;
    while (s.step()) version = s.int64(0);
    return version;
}
