/*
 * Builds the hooks by binding each to one client call and passing the caller's stop token along.
 * The lambdas hold a reference, so copies of the service share one client.
 */
#include "Shared/DriveNodeService.h"

#include "Shared/DriveAPIClient.h"

DriveNodeService DriveNodeService::of(DriveAPIClient& client) {
    DriveNodeService service;
    service.fetchChildren = [&client](const std::string& folderId, std::stop_token stop) {
        return client.fetchIndex(folderId, 1, std::move(stop)).nodes;
    };
    service.fetchSubtree = [&client](const std::string& containerId, std::stop_token stop) {
        return client.fetchSubtree(containerId, std::move(stop));
    };
    service.deleteNode = [&client](const DriveNode& node, std::stop_token stop) { client.deleteNode(node, std::move(stop)); };
    return service;
}
