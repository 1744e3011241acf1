// VelmoraDriveFP: the file provider extension.
#include "Platform/Bundle.h"
#include "Shared/DriveLog.h"

int main() {
    VELMORA_INSTALL_MAIN_BUNDLE();
    auto bundle = Platform::Bundle::main();
    DriveLog::log(DriveLog::Level::info, "launch: VelmoraDriveFP " + bundle.shortVersion() + " (" + bundle.version() + ")");
    return 0;
}
