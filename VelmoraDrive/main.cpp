// VelmoraDrive: the application.
#include "Platform/Bundle.h"
#include "Platform/Memory.h"
#include "VelmoraDrive/App/DriveApp.h"

int main(int argc, char** argv) {
    // Each full tree sync parses the whole drive's listing on threads of their own; with a heap per
    // thread, each heap kept the freed pages of such a listing.
    Platform::Memory::limitHeaps();
    VELMORA_INSTALL_MAIN_BUNDLE();
    return DriveApp::main(argc, argv);
}
