#pragma once
// This computer's own upload of an item's contents, known on the service whatever becomes of its
// answers. Its identity is what the announcement carries and the service keeps on the node: the id
// a new file's node takes and the instant given as the node's times and drive time stamp, beside
// this installation's drive id. The service leaves those on a node somebody else writes, so beside
// them are kept the bytes each sending sent (their size and CRC-32, as the service reports them): a
// node is this operation's only while it holds bytes one of its sendings sent. All of it is saved
// before a sending's first request goes out, and every sending of the same operation carries the
// identity until the operation has its result. So when an answer comes late or never (a commit the
// service made, its answer lost), the retry, also by a provider started again, finds what the
// earlier sending left: a node that holds these contents is the result as it stands, one that holds
// older contents of this operation has these sent over it, and one written since by somebody else
// is another's version. This computer's own is neither taken for another's nor sent again in full,
// and another computer's file of the same name and size never carries this identity.
#include "Shared/DriveAPIClient.h"
#include "Shared/DriveMetadataStore.h"
#include "Shared/DriveNode.h"

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

class OwnUpload {
public:
    // What a sending sent, as the service reports it of the node it makes.
    using Contents = DriveMetadataStore::OwnUploadContents;

    // The item's saved identity (an earlier sending's), else a new one saved now with the folder this
    // sending goes to. Throws the store's error when it cannot be read or saved: a sending that could
    // not be known again after a lost answer does not go out.
    OwnUpload(std::string itemKey, const DriveNode& parent);

    // The identity an earlier sending of the item saved; nothing when none did, and nothing is saved
    // then. Throws the store's error.
    static std::optional<OwnUpload> saved(std::string itemKey);

    // The key of the conflict copy an operation on the item makes: an identity of its own, beside the
    // item's upload, kept under a key the same operation finds again on its retry.
    static std::string copyKey(const std::string& itemKey);

    // The file's size and its CRC-32 in upper-case hexadecimal. Throws the file's error.
    static Contents contentsOf(const std::filesystem::path& file);
    // Whether the node holds these bytes: their size, and their CRC-32 in either case.
    static bool holds(const DriveNode& node, const Contents& contents);

    // Whether an earlier sending of this operation made the node what it is: it carries this
    // identity and holds bytes a sending of this operation sent. An identity saved before the bytes
    // were kept makes no node its own.
    bool made(const DriveNode& node) const;

    // Sends the file as this operation's upload: as the new contents of `existing`, else as a new
    // file of `parent`. What an earlier sending left on the service is taken as it is when it holds
    // these contents, else these go over it. Throws what the upload throws, a conflict with a node
    // this operation did not make included, and the file's or the store's error before anything goes
    // out when its bytes cannot be read or saved.
    std::optional<DriveNode> send(DriveAPIClient& client, const std::filesystem::path& file, const DriveNode& parent,
                                  std::optional<DriveNode> existing, const DriveAPIClient::ProgressReport& report,
                                  std::stop_token stop);

    // Sends the file as this operation's conflict copy, a new file of `parent` named after the file.
    // The copy an earlier sending made is the copy, whatever name it took, when it holds these very
    // contents in the version it made. A copy that holds anything else (written since, or an edit
    // made since) is never sent over: these contents go as a copy of their own, under a new
    // identity. Throws what the upload throws; another item holding the name is a conflict naming
    // that item.
    std::optional<DriveNode> sendCopy(DriveAPIClient& client, const std::filesystem::path& file, const DriveNode& parent,
                                      std::stop_token stop);

    // What an earlier sending of a new file left in the folder it went to: nothing when it made no
    // node there (or the folder is gone), else the node and whether it still holds what this
    // operation made. Throws what the listing throws.
    struct Left {
        DriveNode node;
        bool unchanged = false;
    };
    std::optional<Left> leftOnService(DriveAPIClient& client, std::stop_token stop) const;

    // The operation has its result: its identity is no longer kept. Never fails.
    void finish() const;

private:
    OwnUpload(std::string itemKey, DriveMetadataStore::OwnUploadRow row);
    // Saves the file's bytes with the identity as what this sending sends, before its first request.
    Contents sending(const std::filesystem::path& file);
    // A new identity, saved in place of the earlier one, for a sending of `sent` that is no retry of
    // its sendings.
    void renew(const DriveNode& parent, const Contents& sent);

    // The node an earlier sending of a new file made in the parent, found by its id before that id
    // is announced again; a conflict when somebody has written it since.
    std::optional<DriveNode> madeEarlier(DriveAPIClient& client, const DriveNode& parent, std::stop_token stop) const;

    std::string key_;
    DriveAPIClient::UploadIdentity identity_;
    std::optional<std::string> parentNodeId_;  // where the first sending went
    std::vector<Contents> sent_;               // by the sendings of this identity, this one's included
    bool resumed_ = false;
};
