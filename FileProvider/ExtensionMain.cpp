#include "FileProvider/ExtensionMain.h"

#include "Platform/Bundle.h"
#include "Shared/DriveLog.h"

int runFileProviderExtension(int argc, char** argv) {
    (void)argc;
    (void)argv;
    auto bundle = Platform::Bundle::main();
    DriveLog::log(DriveLog::Level::info, "launch: VelmoraDriveFP " + bundle.shortVersion() + " (" + bundle.version() + ")");
    return 0;
}
