#include "Shared/DriveSharedState.h"

#include "Platform/Bundle.h"
#include "Platform/Environment.h"

#include <mutex>

namespace fs = std::filesystem;

namespace DriveSharedState {

namespace {
const char* const builtInAppGroupIdentifier = "QX7R2MWD4K.com.ostrane-storage.velmora.drive";

std::mutex identifierMutex;
std::optional<std::string>& resolvedIdentifier() {
    static std::optional<std::string> id;
    return id;
}
}  // namespace

std::string appGroupIdentifier() {
    std::lock_guard lock(identifierMutex);
    auto& id = resolvedIdentifier();
    if (!id) {
        auto value = Platform::Bundle::main().string("VMAppGroupId");
        // An unexpanded build variable is as good as none.
        if (value && !value->empty() && value->find("$(") == std::string::npos) {
            id = *value;
        } else {
            id = builtInAppGroupIdentifier;
        }
    }
    return *id;
}

fs::path baseDirectory() {
    std::optional<fs::path> root = Platform::Environment::applicationGroupContainer(appGroupIdentifier());
    if (!root) root = Platform::Environment::applicationSupportDirectory();
    if (!root) root = fs::temp_directory_path();
    return *root / "VelmoraDrive";
}

fs::path stateDirectory() {
    fs::path dir = baseDirectory() / "production";
    std::error_code ec;
    fs::create_directories(dir, ec);
    return dir;
}

void resetAppGroupIdentifierForTesting() {
    std::lock_guard lock(identifierMutex);
    resolvedIdentifier().reset();
}

}  // namespace DriveSharedState
