#include "VelmoraDrive/App/SnapshotPages.h"

#include "VelmoraDrive/App/DriveApp.h"

#include <QApplication>
#include <QMainWindow>
#include <QPixmap>

namespace SnapshotPages {

std::vector<Page> all() {
    return {
        Page{"window", [](DriveApp&) {}},
    };
}

std::optional<std::filesystem::path> grab(DriveApp& app, const Page& page, const std::filesystem::path& folder) {
    if (page.prepare) page.prepare(app);
    // The views re-read on a queued change: let them before the grab.
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    const std::filesystem::path file = folder / (page.name + ".png");
    QPixmap pixmap = app.window().widget()->grab();
    if (pixmap.isNull() || !pixmap.save(QString::fromStdString(file.string()), "PNG")) return std::nullopt;
    return file;
}

}  // namespace SnapshotPages
