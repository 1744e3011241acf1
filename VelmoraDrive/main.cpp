// VelmoraDrive: the application.
#include "Platform/Bundle.h"
#include "VelmoraDrive/App/DriveApp.h"

int main(int argc, char** argv) {
    VELMORA_INSTALL_MAIN_BUNDLE();
    return DriveApp::main(argc, argv);
}
