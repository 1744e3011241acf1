#pragma once
// DriveNodeService: the few service calls the store-side operations make (the deferred deletions and
// the adoption of a version an own folder move produced). Each hook blocks, takes a stop token and
// throws what the service client throws (DriveAPIError, a transport or decoding failure).
#include "Shared/DriveNode.h"

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

class DriveAPIClient;

struct DriveNodeService {
    // The client's own listings and deletion; the client must outlive the hooks.
    static DriveNodeService of(DriveAPIClient& client);

    // The children of one folder, one level deep, placed under their base folders.
    std::function<std::vector<DriveNode>(const std::string& folderId, std::stop_token stop)> fetchChildren;
    // Every node below a container, placed.
    std::function<std::vector<DriveNode>(const std::string& containerId, std::stop_token stop)> fetchSubtree;
    // Deletes one node on the service; a refusal is DriveAPIError deletionProtected or syncFailed.
    std::function<void(const DriveNode& node, std::stop_token stop)> deleteNode;
};
