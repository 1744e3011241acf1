// VelmoraDriveFPUI: the protect/unprotect action extension.
#include "FinderActions/FinderActionsMain.h"
#include "Platform/Bundle.h"

int main(int argc, char** argv) {
    VELMORA_INSTALL_MAIN_BUNDLE();
    return runFinderActions(argc, argv);
}
