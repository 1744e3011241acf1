#pragma once
// The emulator's drive as its own full listing gives it: every node with its path from the top.
#include "Emulator/Service.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace VelmoraTest {

struct ServiceNode {
    std::string id;
    std::string path;  // "/Base/folder/name"
    bool folder = false;  // a folder or a base
    bool base = false;
};

inline std::vector<ServiceNode> serviceNodes(Emulator::Service& service) {
    std::string body = service.withDrive([](Emulator::Drive& drive) { return drive.index(std::nullopt, std::nullopt).body; });
    std::vector<ServiceNode> nodes;
    const nlohmann::json listing = nlohmann::json::parse(body);
    for (const auto& node : listing.at("nodes")) {
        std::string parent = node.value("parentDirectory", "/");
        std::string type = node.value("nodeType", "");
        ServiceNode n;
        n.id = node.at("nodeId").get<std::string>();
        n.path = (parent == "/" ? "" : parent) + "/" + node.at("name").get<std::string>();
        n.folder = type != "file";
        n.base = type == "base";
        nodes.push_back(std::move(n));
    }
    return nodes;
}

}  // namespace VelmoraTest
