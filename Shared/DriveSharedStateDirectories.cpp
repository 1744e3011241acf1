#include "Shared/DriveSharedState.h"

#include "Platform/Bundle.h"
#include "Platform/Environment.h"
#include "Platform/Files.h"

#include <atomic>
#include <mutex>

namespace fs = std::filesystem;

namespace DriveSharedState {

namespace {
const char* const builtInAppGroupIdentifier = "QX7R2MWD4K.com.ostrane-storage.velmora.drive";
// Below a device file: no one, root included, can create anything there.
const char* const unusableRoot = "/dev/null";

std::atomic<bool> baseRetired{false};

std::mutex identifierMutex;
std::optional<std::string>& resolvedIdentifier() {
    static std::optional<std::string> id;
    return id;
}
std::mutex stateDirectoryMutex;
std::optional<fs::path>& givenStateDirectory() {
    static std::optional<fs::path> directory;
    return directory;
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
    // Once retired, the container is only looked at: finding it must not make it again.
    std::optional<fs::path> root = isBaseDirectoryRetired()
                                       ? Platform::Environment::applicationGroupContainerLocation(appGroupIdentifier())
                                       : Platform::Environment::applicationGroupContainer(appGroupIdentifier());
    if (root && isBaseDirectoryRetired()) {
        std::error_code ec;
        if (!fs::is_directory(*root, ec)) root.reset();
    }
    if (!root) root = Platform::Environment::applicationSupportDirectory();
    if (!root) {
        // No home at all. Never a fixed path in a shared directory, where another user could plant
        // a state (a session to import, say) before us: this user's private temporary directory.
        try {
            root = Platform::Files::privateTemporaryDirectory();
        } catch (const std::exception&) {
            // Not even that: a place nobody can create, so the state cannot be kept rather than
            // kept where others reach it.
            root = fs::path(unusableRoot);
        }
    }
    return *root / "VelmoraDrive";
}

fs::path baseDirectoryLocation() {
    auto root = Platform::Environment::applicationGroupContainerLocation(appGroupIdentifier());
    if (!root) root = Platform::Environment::applicationSupportDirectory();
    return root ? *root / "VelmoraDrive" : fs::path();
}

fs::path stateDirectory() {
    std::optional<fs::path> given;
    {
        std::lock_guard lock(stateDirectoryMutex);
        given = givenStateDirectory();
    }
    if (given) {
        // The application hands in its state directory, inside the base folder: once the uninstall
        // has retired that, nothing makes it again.
        if (!isBaseDirectoryRetired()) Platform::Files::makePrivateDirectory(*given);
        return *given;
    }
    fs::path base = baseDirectory();
    if (isBaseDirectoryRetired()) return base / "production";
    Platform::Files::makePrivateDirectory(base);
    fs::path dir = base / "production";
    Platform::Files::makePrivateDirectory(dir);
    return dir;
}

void retireBaseDirectory() { baseRetired.store(true); }
bool isBaseDirectoryRetired() { return baseRetired.load(); }
void resetRetiredBaseDirectoryForTesting() { baseRetired.store(false); }

void setStateDirectory(const std::optional<fs::path>& directory) {
    std::lock_guard lock(stateDirectoryMutex);
    givenStateDirectory() = directory;
}

void resetAppGroupIdentifierForTesting() {
    std::lock_guard lock(identifierMutex);
    resolvedIdentifier().reset();
}

}  // namespace DriveSharedState
