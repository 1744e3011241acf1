#pragma once
// The desktop's workspace: opening web addresses and files with the user's default applications
// (xdg-open, started with an argument vector), showing items in the file manager, moving items to
// the Trash. Only https addresses (http on a loopback host) are opened, and files only by absolute
// path, so nothing handed over can read as an option or as another kind of address. Completions
// arrive on the main thread, exactly once (an optional one may be left empty).
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Platform {

// How a reveal went.
enum class RevealOutcome {
    shownInFileManager,  // the file manager showed the items selected
    folderOpened,        // no file manager answered: the folder of the first item was opened instead
    failed,              // neither worked, or there was nothing to show
};

struct RecycleResult {
    // Where each item that was moved now lies in the Trash.
    std::map<std::filesystem::path, std::filesystem::path> newLocations;
    // The first failure, as the user may read it; none when every item was moved.
    std::optional<std::string> error;
};

class Workspace {
public:
    virtual ~Workspace() = default;
    // Opens a web address with the user's browser. Answers false, and opens nothing, for an address
    // that is not https (http on a loopback host) or when the opener cannot be started. The
    // completion gets whether the opener reported success.
    virtual bool openURL(const std::string& url, std::function<void(bool)> completion = {}) = 0;
    // Opens a file or folder, given by its absolute path, with its default application; false for
    // a relative path or when the opener cannot be started.
    virtual bool openFile(const std::filesystem::path& path, std::function<void(bool)> completion = {}) = 0;
    // Shows the items selected in the file manager; without one, opens the first item's folder.
    virtual void activateFileViewerSelecting(const std::vector<std::filesystem::path>& paths,
                                             std::function<void(RevealOutcome)> completion = {}) = 0;
    // Moves the items to the user's Trash.
    virtual void recycle(const std::vector<std::filesystem::path>& paths,
                         std::function<void(RecycleResult)> completion) = 0;
    // Starts the desktop's settings on its notifications page; false where there is none we know.
    virtual bool openNotificationSettings() { return false; }
};

// For tests: records every request and answers at once, as scripted.
class ScriptedWorkspace final : public Workspace {
public:
    bool openURL(const std::string& url, std::function<void(bool)> completion = {}) override;
    bool openFile(const std::filesystem::path& path, std::function<void(bool)> completion = {}) override;
    void activateFileViewerSelecting(const std::vector<std::filesystem::path>& paths,
                                     std::function<void(RevealOutcome)> completion = {}) override;
    void recycle(const std::vector<std::filesystem::path>& paths,
                 std::function<void(RecycleResult)> completion) override;

    std::vector<std::string> openedURLs;
    std::vector<std::filesystem::path> openedFiles;
    std::vector<std::vector<std::filesystem::path>> reveals;
    std::vector<std::vector<std::filesystem::path>> recycled;
    int notificationSettingsOpened = 0;
    bool openNotificationSettings() override {
        ++notificationSettingsOpened;
        return true;
    }

    bool openSucceeds = true;
    RevealOutcome revealOutcome = RevealOutcome::shownInFileManager;
    std::optional<std::string> recycleError;  // set: every recycle fails with it and moves nothing
};

}  // namespace Platform
