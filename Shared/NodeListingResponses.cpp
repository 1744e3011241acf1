#include "Shared/NodeListingResponses.h"

#include <array>
#include <cstdint>
#include <fstream>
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

    NodesResponse result() {
        if (nodesState_ == ListState::missing) throw DecodingError("missing nodes");
        if (nodesState_ == ListState::wrong) throw DecodingError(nodesError_);
        NodesResponse out;
        out.nodes = std::move(nodes_);
        out.exceedsLimit = optionalBool(exceedsLimit_, "exceedsLimit");
        return out;
    }

private:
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
                fields_.fill(Raw());
                protectedBy_.fill(Raw());
                stack_.push_back(Frame::node);
                return true;
            }
            listIsWrong("a node is not an object");
            break;
        case Frame::node:
            if (pending_ == fileProtectedIndex && isObject) {
                fields_[fileProtectedIndex] = Raw(Raw::object);
                protectedBy_.fill(Raw());
                stack_.push_back(Frame::fileProtected);
                return true;
            }
            if (pending_ >= 0) fields_[static_cast<std::size_t>(pending_)] = Raw(Raw::composite);
            break;
        case Frame::fileProtected:
            if (pending_ >= 0) protectedBy_[static_cast<std::size_t>(pending_)] = Raw(Raw::composite);
            break;
        }
        skip_ = 1;  // a value nobody reads: passed over whole
        return true;
    }

    bool close() {
        if (skip_ > 0) {
            --skip_;
            return true;
        }
        Frame frame = stack_.back();
        stack_.pop_back();
        if (frame == Frame::node && nodesState_ == ListState::list) {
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

// How many nodes a reply in a file holds at most: the "nodeId" keys in it (a key inside a text is
// escaped, so it never matches), but no more than the file has room for, whatever it holds.
std::size_t nodeCountBound(std::ifstream& in, std::uintmax_t fileSize) {
    static constexpr std::string_view key = "\"nodeId\"";
    static constexpr std::uintmax_t smallestNodeBytes = 40;
    std::vector<char> block(1 << 20);
    std::string carry;
    std::size_t count = 0;
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        std::string_view read(block.data(), static_cast<std::size_t>(in.gcount()));
        if (read.empty()) break;
        std::string window = carry + std::string(read.substr(0, std::min(read.size(), key.size() - 1)));
        for (std::size_t at = window.find(key); at != std::string::npos; at = window.find(key, at + 1)) ++count;
        for (std::size_t at = read.find(key); at != std::string_view::npos; at = read.find(key, at + 1)) ++count;
        carry = std::string(read.substr(read.size() - std::min(read.size(), key.size() - 1)));
    }
    return static_cast<std::size_t>(std::min<std::uintmax_t>(count, fileSize / smallestNodeBytes));
}

}  // namespace

NodesResponse NodesResponse::decodeFile(const std::filesystem::path& file) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    std::ifstream in(file, std::ios::binary);
    if (error || !in) throw DecodingError("the reply cannot be read");
    NodesReplyReader reader;
    // With a little room to spare, so the few nodes listed before a sub-listing fit in too.
    const std::size_t bound = nodeCountBound(in, size);
    reader.reserve(bound + bound / 64 + 16);
    in.clear();
    in.seekg(0);
    if (!json::sax_parse(in, &reader)) throw DecodingError("the data is not valid JSON");
    return reader.result();
}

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

ordered_json SyncChangesResponse::toJSON() const {
    ordered_json out = ordered_json::object();
    if (changes) out["changes"] = nodeList(*changes);
    put(out, "deletions", deletions);
    out["nextCursor"] = nextCursor;
    put(out, "hasMore", hasMore);
    return out;
}

std::string SyncChangesResponse::encode() const { return dump(toJSON()); }
