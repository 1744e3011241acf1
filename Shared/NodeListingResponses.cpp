/*
 * Reads and writes the service's replies that list nodes, changed ids or a page of changes. A node
 * listing given as text or as a file is read by a streaming parser whose events NodesReplyReader
 * collects into nodes; the other replies go through a JSON tree. A file is first scanned by
 * ReplyOutline, which counts the nodes and sees whether the list was cut short. That can end the
 * work there; otherwise the parser reads the file again from the start. The reader delivers its
 * result once, after a successful parse.
 */
#include "Shared/NodeListingResponses.h"

#include <array>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string_view>

using namespace JSONCoding;

namespace {

ordered_json nodeList(const std::vector<DriveNode>& nodes) {
    ordered_json out = ordered_json::array();
    for (const auto& n : nodes) out.push_back(n.toJSON());
    return out;
}


// Reads a folder listing straight from the text into DriveNode values, without building the JSON
// tree first: a listing of a whole drive holds 100,000 nodes and more, and the tree costs more
// than the reading. The rules are those of DriveNode::fromJSON: required texts, null means absent,
// a wrong type fails the whole reply, unknown keys are skipped, and of a key given twice the last
// value counts (so a value is only judged once its object has ended).
class NodesReplyReader {
public:
    // The parser calls these handlers in document order. Returning false stops it and makes
    // sax_parse return false, which the callers report as invalid JSON; a value of the wrong type
    // therefore returns true and is recorded, to be judged later.
    bool null() { return scalar(Raw(Raw::null)); }
    bool boolean(bool v) {
        Raw r(Raw::boolean);
        r.b = v;
        return scalar(std::move(r));
    }
    bool number_integer(std::int64_t v) {
        Raw r(Raw::integer);
        r.i = v;
        return scalar(std::move(r));
    }
    // The parser reports whole numbers without a minus sign here, so even 5 arrives unsigned, and
    // only negative ones reach number_integer.
    bool number_unsigned(std::uint64_t v) {
        Raw r(Raw::unsignedInteger);
        r.u = v;
        return scalar(std::move(r));
    }
    bool number_float(double v, const std::string&) {
        Raw r(Raw::floating);
        r.d = v;
        return scalar(std::move(r));
    }
    bool string(std::string& v) {
        Raw r(Raw::text);
        r.s = std::move(v);
        return scalar(std::move(r));
    }
    bool binary(json::binary_t&) { return scalar(Raw(Raw::composite)); }
    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(std::string& k) {
        if (skip_ > 0) return true;
        switch (stack_.back()) {
        case Frame::top: pending_ = k == "nodes" ? 0 : k == "exceedsLimit" ? 1 : -1; break;
        case Frame::node: pending_ = fieldIndex(k); break;
        case Frame::fileProtected: pending_ = k == "userId" ? 0 : k == "userName" ? 1 : -1; break;
        case Frame::nodes: break;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    // Room for this many nodes at once, so the list is not copied from buffer to buffer as it grows.
    void reserve(std::size_t nodes) { nodes_.reserve(nodes); }

    // Call once, after the whole reply has been parsed: it moves the nodes out. List errors are
    // thrown only here because a later "nodes" key may have replaced a bad list. A "nodes" of null
    // counts as missing.
    NodesResponse result() {
        if (nodesState_ == ListState::missing) throw DecodingError("missing nodes");
        if (nodesState_ == ListState::wrong) throw DecodingError(nodesError_);
        NodesResponse out;
        out.nodes = std::move(nodes_);
        out.exceedsLimit = optionalBool(exceedsLimit_, "exceedsLimit");
        return out;
    }

private:
    // One value as the parser reported it, held until its object ends. Only the member that fits
    // kind has meaning; object and composite carry no content. A composite is a container or
    // binary value where a plain one, or for fileProtected an object, was expected.
    struct Raw {
        enum Kind : unsigned char { absent, null, text, integer, unsignedInteger, floating, boolean, object, composite };
        explicit Raw(Kind k = absent) : kind(k) {}
        Kind kind;
        bool b = false;
        std::int64_t i = 0;
        std::uint64_t u = 0;
        double d = 0;
        std::string s;
    };
    enum class Frame { top, nodes, node, fileProtected };
    enum class ListState { missing, list, wrong };

    // The 23 keys of DriveNode, in declaration order (fileProtected is 20).
    static int fieldIndex(const std::string& k) {
        // The position here is the slot in fields_ and the index makeNode reads, so a new or moved
        // key must be changed in both places, along with the array sizes and fileProtectedIndex.
        static const std::array<std::string_view, 23> names = {
            "nodeId",          "nodeType",       "name",           "parentDirectory", "parentNodeId",
            "creationTime",    "lastAccessTime", "lastWriteTime",  "changeTime",      "size",
            "allocationSize",  "attributes",     "serverTimestamp", "driveTimestamp", "driveId",
            "isTemporaryFile", "viewPermission", "editPermission", "adminPermission", "virusScanStatus",
            "fileProtected",   "hash",           "promotedFromParentNodeId"};
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == k) return static_cast<int>(i);
        return -1;
    }
    static constexpr int fileProtectedIndex = 20;

    bool scalar(Raw&& raw) {
        if (skip_ > 0) return true;
        if (stack_.empty()) return false;  // the reply is not an object
        switch (stack_.back()) {
        case Frame::top:
            if (pending_ == 0) {
                // Set directly, not through listIsWrong, because a second "nodes" replaces the
                // first: after the bad list [5], a null leaves the state at missing.
                nodesState_ = raw.kind == Raw::null ? ListState::missing : ListState::wrong;
                nodesError_ = "nodes is not a list";
            } else if (pending_ == 1) {
                exceedsLimit_ = std::move(raw);
            }
            break;
        case Frame::nodes: listIsWrong("a node is not an object"); break;
        case Frame::node:
            if (pending_ >= 0) fields_[static_cast<std::size_t>(pending_)] = std::move(raw);
            break;
        case Frame::fileProtected:
            if (pending_ >= 0) protectedBy_[static_cast<std::size_t>(pending_)] = std::move(raw);
            break;
        }
        return true;
    }

    // stack_ gets a frame for the containers that are read; for the others skip_ counts the open
    // brackets instead. With an unknown key holding [[1]], skip_ goes 1, 2, 1, 0, and reading
    // resumes at the next key.
    bool open(bool isObject) {
        if (skip_ > 0) {
            ++skip_;
            return true;
        }
        if (stack_.empty()) {
            if (!isObject) return false;
            stack_.push_back(Frame::top);
            return true;
        }
        switch (stack_.back()) {
        case Frame::top:
            if (pending_ == 0 && !isObject) {
                // A repeated "nodes" starts over: the nodes of the earlier list are dropped and
                // its error is forgotten.
                nodes_.clear();
                nodesState_ = ListState::list;
                stack_.push_back(Frame::nodes);
                return true;
            }
            if (pending_ == 0) listIsWrong("nodes is not a list");
            if (pending_ == 1) exceedsLimit_ = Raw(Raw::composite);
            break;
        case Frame::nodes:
            if (isObject) {
                // The slots are shared by all nodes, so without this a node lacking "size" would
                // take the size of the node before it.
                fields_.fill(Raw());
                protectedBy_.fill(Raw());
                stack_.push_back(Frame::node);
                return true;
            }
            listIsWrong("a node is not an object");
            break;
        case Frame::node:
            if (pending_ == fileProtectedIndex && isObject) {
                // Marks the slot as present; the two values go to protectedBy_, emptied so that a
                // repeated fileProtected keeps nothing of the first.
                fields_[fileProtectedIndex] = Raw(Raw::object);
                protectedBy_.fill(Raw());
                stack_.push_back(Frame::fileProtected);
                return true;
            }
            // Recording the wrong type instead of failing now lets a later value for the same key
            // replace it.
            if (pending_ >= 0) fields_[static_cast<std::size_t>(pending_)] = Raw(Raw::composite);
            break;
        case Frame::fileProtected:
            if (pending_ >= 0) protectedBy_[static_cast<std::size_t>(pending_)] = Raw(Raw::composite);
            break;
        }
        skip_ = 1;  // a value nobody reads: passed over whole
        return true;
    }

    // Leaves the innermost container. A node is built only while its list is still good, so after
    // the first bad node the rest of that list is parsed but not built.
    bool close() {
        if (skip_ > 0) {
            --skip_;
            return true;
        }
        Frame frame = stack_.back();
        stack_.pop_back();
        if (frame == Frame::node && nodesState_ == ListState::list) {
            // A bad node marks the list instead of ending the parse, so a later "nodes" can still
            // replace the list, and broken JSON further on is reported as such.
            try {
                nodes_.push_back(makeNode());
            } catch (const DecodingError& error) {
                listIsWrong(error.what());
            }
        }
        return true;
    }

    void listIsWrong(std::string message) {
        if (nodesState_ == ListState::wrong) return;
        nodesState_ = ListState::wrong;
        nodesError_ = std::move(message);
    }

    // Moves the text out of its slot, so each slot can be read only once per node; opening the
    // next node resets them.
    static std::optional<std::string> optionalText(Raw& raw, const char* key) {
        if (raw.kind == Raw::absent || raw.kind == Raw::null) return std::nullopt;
        if (raw.kind != Raw::text) throw DecodingError(std::string(key) + " is not a string");
        return std::move(raw.s);
    }
    static std::string requiredText(Raw& raw, const char* key) {
        auto text = optionalText(raw, key);
        if (!text) throw DecodingError(std::string("missing ") + key);
        return std::move(*text);
    }
    static std::optional<std::int64_t> optionalInteger(const Raw& raw, const char* key) {
        switch (raw.kind) {
        case Raw::absent:
        case Raw::null: return std::nullopt;
        case Raw::integer: return raw.i;
        // int64Value holds the rule on range and whole numbers: 9223372036854775808 arrives as
        // unsigned but does not fit the result.
        case Raw::unsignedInteger: return int64Value(json(raw.u), key);
        case Raw::floating: return int64Value(json(raw.d), key);
        default: throw DecodingError(std::string(key) + " is not a number");
        }
    }
    static std::optional<bool> optionalBool(const Raw& raw, const char* key) {
        if (raw.kind == Raw::absent || raw.kind == Raw::null) return std::nullopt;
        if (raw.kind != Raw::boolean) throw DecodingError(std::string(key) + " is not a boolean");
        return raw.b;
    }

    DriveNode makeNode() {
        auto& f = fields_;
        DriveNode n;
        n.nodeId = requiredText(f[0], "nodeId");
        n.nodeType = nodeTypeDecoding(requiredText(f[1], "nodeType"));
        n.name = requiredText(f[2], "name");
        n.parentDirectory = optionalText(f[3], "parentDirectory");
        n.parentNodeId = optionalText(f[4], "parentNodeId");
        n.creationTime = optionalText(f[5], "creationTime");
        n.lastAccessTime = optionalText(f[6], "lastAccessTime");
        n.lastWriteTime = optionalText(f[7], "lastWriteTime");
        n.changeTime = optionalText(f[8], "changeTime");
        n.size = optionalInteger(f[9], "size");
        n.allocationSize = optionalInteger(f[10], "allocationSize");
        n.attributes = optionalInteger(f[11], "attributes");
        n.serverTimestamp = optionalText(f[12], "serverTimestamp");
        n.driveTimestamp = optionalInteger(f[13], "driveTimestamp");
        n.driveId = optionalText(f[14], "driveId");
        n.isTemporaryFile = optionalBool(f[15], "isTemporaryFile");
        n.viewPermission = optionalBool(f[16], "viewPermission");
        n.editPermission = optionalBool(f[17], "editPermission");
        n.adminPermission = optionalBool(f[18], "adminPermission");
        n.virusScanStatus = optionalInteger(f[19], "virusScanStatus");
        const Raw& fp = f[fileProtectedIndex];
        if (fp.kind == Raw::object) {
            n.fileProtected = FileProtected{optionalInteger(protectedBy_[0], "userId"),
                                            optionalText(protectedBy_[1], "userName")};
        } else if (fp.kind != Raw::absent && fp.kind != Raw::null) {
            throw DecodingError("expected an object for fileProtected");
        }
        n.hash = optionalText(f[21], "hash");
        n.promotedFromParentNodeId = optionalText(f[22], "promotedFromParentNodeId");
        return n;
    }

    std::vector<Frame> stack_;
    int pending_ = -1;  // which known key the next value belongs to; -1: one to skip
    // Depth inside a passed-over container; while it is above 0, keys and values are ignored and
    // stack_ stays as it is.
    std::size_t skip_ = 0;
    std::array<Raw, 23> fields_;
    std::array<Raw, 2> protectedBy_;
    std::vector<DriveNode> nodes_;
    ListState nodesState_ = ListState::missing;
    std::string nodesError_;
    Raw exceedsLimit_;
};

}  // namespace

NodesResponse NodesResponse::fromJSON(const json& j) {
    requireObject(j, "nodes reply");
    return {requiredArray(j, "nodes", DriveNode::fromJSON), optionalBool(j, "exceedsLimit")};
}

NodesResponse NodesResponse::decode(const std::string& bytes) {
    NodesReplyReader reader;
    if (!json::sax_parse(bytes, &reader)) throw DecodingError("the data is not valid JSON");
    return reader.result();
}

namespace {

// What a reply holds at its top level, read byte by byte without decoding anything: how many objects
// its list of nodes holds, and whether it says the service cut it short. Only a reply whose texts and
// brackets all close, with one object at the top and nothing after it, whose top-level keys are
// written plainly (an escaped "exceedsLimi\u0074" is the same key) and whose "exceedsLimit" is a
// bare literal, is outlined `trusted`; whatever else is left to the decoder to judge.
class ReplyOutline {
public:
    // May be called with the reply split into blocks at any byte: open texts, escapes, keys and
    // literals carry over in the fields. Once broken_ is set, further bytes are ignored.
    void feed(std::string_view bytes) {
        for (std::size_t i = 0; i < bytes.size() && !broken_;) {
            if (inString_) {
                i = readString(bytes, i);
                continue;
            }
            const char c = bytes[i++];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                // White space ends a literal, so in "exceedsLimit": tr ue the u arrives where only
                // a comma is allowed and breaks the outline.
                endLiteral();
                continue;
            }
            // Catches bytes after the closing brace and a start other than an opening brace. It
            // also ensures that stack_ is not empty when a bracket closes below.
            if (ended_ || (stack_.empty() && c != '{')) {
                broken_ = true;
            } else if (c == '"') {
                inString_ = true;
                readingKey_ = stack_.size() == 1 && top_ == Top::key;
                if (readingKey_) key_.clear();
                if (stack_.size() == 1 && !readingKey_) valueStarts(c);
            } else if (c == '{' || c == '[') {
                if (stack_.size() == 1) valueStarts(c);
                // Depth 2 with a list on top is directly inside "nodes". An object within a node,
                // such as fileProtected, opens at depth 3 and is not counted.
                if (c == '{' && stack_.size() == 2 && stack_.back() == '[' && field_ == Field::nodes) ++nodeObjects_;
                if (stack_.size() >= maxDepth) broken_ = true;
                stack_.push_back(c);
            } else if (c == '}' || c == ']') {
                // In {"exceedsLimit":true} the brace is what ends the literal, so its value must
                // be taken before the check below asks for afterValue.
                endLiteral();
                if (stack_.back() != (c == '}' ? '{' : '[')) {
                    broken_ = true;
                    continue;
                }
                // The object may end after a value or when empty, but not after a comma, as in
                // {"a":1,}.
                if (stack_.size() == 1 && !(top_ == Top::afterValue || (top_ == Top::key && !afterComma_)))
                    broken_ = true;
                stack_.pop_back();
                if (stack_.empty()) ended_ = true;
                if (stack_.size() == 1) top_ = Top::afterValue;
            } else if (stack_.size() == 1) {
                topLevel(c);
            }
        }
    }

    bool trusted() const { return ended_ && !broken_; }
    // The reply's last "nodes" is a list and its last "exceedsLimit" is true.
    bool cut() const { return trusted() && nodesIsList_ && exceedsLimit_; }
    // The objects in the reply's last list of nodes (counted also when the outline is not trusted).
    std::size_t nodeObjects() const { return nodeObjects_; }

private:
    enum class Top { key, colon, value, literal, afterValue };
    enum class Field { other, nodes, exceedsLimit };
    static constexpr std::size_t maxDepth = 512;

    // Consumes text up to a quote, a backslash or the block's end and returns where to go on. The
    // flag escaped_ makes the byte after a backslash pass unread even when it opens the next
    // block, so \" does not end the text.
    std::size_t readString(std::string_view bytes, std::size_t i) {
        if (escaped_) {
            escaped_ = false;
            return i + 1;
        }
        std::size_t end = i;
        while (end < bytes.size() && bytes[end] != '"' && bytes[end] != '\\') ++end;
        // Long keys need not be kept whole: once key_ has 32 bytes or more it cannot equal a known
        // key, the longest of which has 12.
        if (readingKey_ && key_.size() < 32) key_.append(bytes.substr(i, end - i));
        if (end == bytes.size()) return end;
        if (bytes[end] == '\\') {
            escaped_ = true;
            if (readingKey_) broken_ = true;  // an escaped key may spell a known one
            return end + 1;
        }
        inString_ = false;
        if (readingKey_) {
            readingKey_ = false;
            field_ = key_ == "nodes" ? Field::nodes : key_ == "exceedsLimit" ? Field::exceedsLimit : Field::other;
            top_ = Top::colon;
        } else if (stack_.size() == 1) {
            top_ = Top::afterValue;
        }
        return end + 1;
    }

    // The first byte of a value of the top-level object.
    void valueStarts(char c) {
        if (top_ != Top::value) {
            broken_ = true;
            return;
        }
        if (field_ == Field::nodes) {
            nodesIsList_ = c == '[';
            // The count starts again for a repeated "nodes", matching the reader, which keeps the
            // last list.
            if (nodesIsList_) nodeObjects_ = 0;
        } else if (field_ == Field::exceedsLimit) {
            broken_ = true;  // not a literal: the decoder says what it is
        }
        top_ = Top::afterValue;  // a text or a container: its end brings the outline back here
    }

    // Structure between the members of the top-level object, and the bare literals of its values.
    void topLevel(char c) {
        switch (top_) {
        case Top::colon:
            if (c != ':') broken_ = true;
            top_ = Top::value;
            afterComma_ = false;
            return;
        case Top::afterValue:
            if (c != ',') broken_ = true;
            top_ = Top::key;
            afterComma_ = true;
            return;
        case Top::value:
            if (c == ',' || c == ':') {
                broken_ = true;
                return;
            }
            literal_.clear();
            top_ = Top::literal;
            if (field_ == Field::nodes) nodesIsList_ = false;
            [[fallthrough]];
        case Top::literal:
            if (c == ':') broken_ = true;
            if (c == ',') {
                endLiteral();
                // The comma both ends the literal and separates the members; endLiteral has set
                // afterValue, so this second call goes no deeper.
                topLevel(c);
                return;
            }
            if (literal_.size() < 8) literal_ += c;
            return;
        case Top::key: broken_ = true; return;
        }
    }

    // Does nothing unless a top-level literal is open, so it can be called at any space or closing
    // bracket. Only the exact text true sets exceedsLimit_; a later false clears it.
    void endLiteral() {
        if (stack_.size() != 1 || top_ != Top::literal) return;
        if (field_ == Field::exceedsLimit) exceedsLimit_ = literal_ == "true";
        top_ = Top::afterValue;
    }

    std::vector<char> stack_;
    bool inString_ = false, escaped_ = false, readingKey_ = false;
    bool ended_ = false, broken_ = false, afterComma_ = false;
    Top top_ = Top::key;
    Field field_ = Field::other;
    std::string key_, literal_;
    bool nodesIsList_ = false, exceedsLimit_ = false;
    std::size_t nodeObjects_ = 0;
};

ReplyOutline outlineOf(std::ifstream& in) {
    // Small enough to come from the heap as it is: a folder listed level by level reads one reply
    // per folder, and a buffer mapped, cleared and unmapped for each costs more than the reading.
    constexpr std::size_t blockSize = 64 << 10;
    const auto block = std::make_unique_for_overwrite<char[]>(blockSize);
    ReplyOutline outline;
    // A read that comes up short puts the stream in a failed state, but gcount still tells how
    // many bytes arrived, and these are fed before the loop ends.
    while (in) {
        in.read(block.get(), static_cast<std::streamsize>(blockSize));
        const auto count = static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0));
        if (count == 0) break;
        outline.feed(std::string_view(block.get(), count));
    }
    return outline;
}

}  // namespace

NodesResponse NodesResponse::decodeFile(const std::filesystem::path& file, CutNodes cutNodes) {
    // Caps the reservation by the file's size, so a long run of tiny objects does not reserve a
    // huge buffer: 4,000,000 bytes allow for at most 100,000 nodes, however many objects were
    // counted.
    static constexpr std::uintmax_t smallestNodeBytes = 40;
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    std::ifstream in(file, std::ios::binary);
    if (error || !in) throw DecodingError("the reply cannot be read");
    const ReplyOutline outline = outlineOf(in);
    // A caller that drops cut lists gets an empty list with exceedsLimit true, and no node is
    // decoded. An outline that is not trusted goes on to the full parse.
    if (cutNodes == CutNodes::dropped && outline.cut()) return NodesResponse{{}, true};
    NodesReplyReader reader;
    // Room for the nodes it can hold, with a little to spare, so the few nodes listed before a
    // sub-listing fit in too.
    const auto bound =
        static_cast<std::size_t>(std::min<std::uintmax_t>(outline.nodeObjects(), size / smallestNodeBytes));
    // With a bound of 6,400 nodes this reserves 6,400 + 100 + 16 = 6,516. It is only a hint: the
    // list still grows if more come.
    reader.reserve(bound + bound / 64 + 16);
    // The first pass ran to the end and left the stream failed; seekg would fail without clearing
    // that.
    in.clear();
    in.seekg(0);
    if (!json::sax_parse(in, &reader)) throw DecodingError("the data is not valid JSON");
    return reader.result();
}

// An empty list is still written, because reading requires the "nodes" key.
ordered_json NodesResponse::toJSON() const {
    ordered_json out = ordered_json::object();
    out["nodes"] = nodeList(nodes);
    put(out, "exceedsLimit", exceedsLimit);
    return out;
}

std::string NodesResponse::encode() const { return dump(toJSON()); }

UpdatedNodesResponse UpdatedNodesResponse::fromJSON(const json& j) {
    requireObject(j, "updated nodes reply");
    return {optionalStringArray(j, "nodeIds"), optionalBool(j, "exceedsLimit")};
}

UpdatedNodesResponse UpdatedNodesResponse::decode(const std::string& bytes) { return fromJSON(parse(bytes)); }

ordered_json UpdatedNodesResponse::toJSON() const {
    ordered_json out = ordered_json::object();
    put(out, "nodeIds", nodeIds);
    put(out, "exceedsLimit", exceedsLimit);
    return out;
}

std::string UpdatedNodesResponse::encode() const { return dump(toJSON()); }

// Only nextCursor is required. A bad change anywhere throws, so a caller never gets the cursor
// together with part of the changes.
SyncChangesResponse SyncChangesResponse::fromJSON(const json& j) {
    requireObject(j, "changes reply");
    SyncChangesResponse r;
    r.changes = optionalArray(j, "changes", DriveNode::fromJSON);
    r.deletions = optionalStringArray(j, "deletions");
    r.nextCursor = requiredString(j, "nextCursor");
    r.hasMore = optionalBool(j, "hasMore");
    return r;
}

SyncChangesResponse SyncChangesResponse::decode(const std::string& bytes) { return fromJSON(parse(bytes)); }

// Absent lists are left out and empty ones are written as [], so reading the text gives the same
// state back.
ordered_json SyncChangesResponse::toJSON() const {
    ordered_json out = ordered_json::object();
    if (changes) out["changes"] = nodeList(*changes);
    put(out, "deletions", deletions);
    out["nextCursor"] = nextCursor;
    put(out, "hasMore", hasMore);
    return out;
}

std::string SyncChangesResponse::encode() const { return dump(toJSON()); }
