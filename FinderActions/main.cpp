// VelmoraDriveFPUI: the protect/unprotect action extension.
#include "FileProviderMount/ManagerClient.h"
#include "FinderActions/FinderActionsMain.h"
#include "Platform/Bundle.h"

int main(int argc, char** argv) {
    VELMORA_INSTALL_MAIN_BUNDLE();
    // The host's manager is the domains' own processes, reached over their sockets.
    FileProviderMount::installManagerConnection();
    return runFinderActions(argc, argv);
}
