#pragma once
// The pages the snapshot tool grabs: each names a PNG file and prepares the shell before the window
// is grabbed (selecting a section, opening a sheet). Views add their pages to the list in
// SnapshotPages.cpp.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class DriveApp;
class QWidget;

namespace SnapshotPages {

struct Page {
    std::string name;  // the file name without ".png"
    std::function<void(DriveApp&)> prepare;
    // What is grabbed once prepared (a menu, a dialog); none: the window.
    std::function<QWidget*(DriveApp&)> target;
};

std::vector<Page> all();
// Prepares the page, lets the loop draw it, grabs the window to <folder>/<name>.png; none on failure.
std::optional<std::filesystem::path> grab(DriveApp& app, const Page& page, const std::filesystem::path& folder);

}  // namespace SnapshotPages
