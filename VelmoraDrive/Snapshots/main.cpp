// velmora-snapshots: grabs the application's window and each of its pages to PNG files, offscreen,
// so a person can look at them. It runs the real shell on the state of the environment it is given
// (./scripts/snapshots gives it a demo home), without the file provider manager, and writes
// <folder>/<page>.png.
#include "Platform/Bundle.h"
#include "Platform/Desktop/QtTranslations.h"
#include "VelmoraDrive/App/DriveApp.h"
#include "VelmoraDrive/App/DriveAppServices.h"
#include "VelmoraDrive/Snapshots/SnapshotPages.h"

#include <QApplication>
#include <QFontDatabase>
#include <cstdlib>
#include <filesystem>
#include <iostream>

int main(int argc, char** argv) {
    VELMORA_INSTALL_MAIN_BUNDLE();
    if (argc != 2) {
        std::cerr << "usage: velmora-snapshots <folder>\n";
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication qt(argc, argv);
    Platform::installToolkitTranslations();
    // Every text is Japanese: a grab without a font for it shows boxes, which is no grab at all.
    if (QFontDatabase::families(QFontDatabase::Japanese).isEmpty()) {
        std::cerr << "velmora-snapshots: no installed font covers Japanese (install fonts-noto-cjk)\n";
        return 1;
    }
    auto services = std::make_shared<DriveAppServices>();  // the settings and log pages
    DriveApp::Options options;
    options.useProcessManager = false;
    options.handleSignals = false;
    options.services = services;
    DriveApp app(options);
    services->attach(app);
    // The pages show the states set on the controller: the sync page's own refresh from the store
    // would replace its canned rows whenever it lands.
    app.views().actions.refreshSyncItems = nullptr;
    app.window().show();
    int failures = 0;
    for (const auto& page : SnapshotPages::all()) {
        auto file = SnapshotPages::grab(app, page, folder);
        if (file) std::cout << file->string() << "\n";
        else ++failures, std::cerr << "velmora-snapshots: cannot write " << page.name << "\n";
    }
    return failures ? 1 : 0;
}
