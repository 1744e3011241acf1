// VelmoraDriveFP: the file provider extension.
#include "FileProvider/ExtensionMain.h"
#include "Platform/Bundle.h"

int main(int argc, char** argv) {
    VELMORA_INSTALL_MAIN_BUNDLE();
    return runFileProviderExtension(argc, argv);
}
