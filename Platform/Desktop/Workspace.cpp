/*
 * Writes each request into a public list and calls the completion before returning, with the
 * outcome set in the object's fields; nothing is really opened, shown or moved.
 */
#include "Platform/Desktop/Workspace.h"

namespace Platform {

bool ScriptedWorkspace::openURL(const std::string& url, std::function<void(bool)> completion) {
    openedURLs.push_back(url);
    if (completion) completion(openSucceeds);
    return openSucceeds;
}

bool ScriptedWorkspace::openFile(const std::filesystem::path& path, std::function<void(bool)> completion) {
    openedFiles.push_back(path);
    if (completion) completion(openSucceeds);
    return openSucceeds;
}

void ScriptedWorkspace::activateFileViewerSelecting(const std::vector<std::filesystem::path>& paths,
                                                    std::function<void(RevealOutcome)> completion) {
    reveals.push_back(paths);
    if (completion) completion(revealOutcome);
}

void ScriptedWorkspace::recycle(const std::vector<std::filesystem::path>& paths,
                                std::function<void(RecycleResult)> completion) {
    recycled.push_back(paths);
    RecycleResult result;
    if (recycleError) {
        result.error = recycleError;
    } else {
        // The new place is made from the file name alone: "/home/a.txt" gives "/trash/a.txt", and
        // two items of the same name get the same place.
        for (const auto& p : paths) result.newLocations[p] = std::filesystem::path("/trash") / p.filename();
    }
    if (completion) completion(std::move(result));
}

}  // namespace Platform
