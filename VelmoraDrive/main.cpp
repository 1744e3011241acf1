// VelmoraDrive: the application.
#include "Platform/Bundle.h"
#include "VelmoraDrive/DriveApplication.h"

#include <iostream>

int main() {
    VELMORA_INSTALL_MAIN_BUNDLE();
    return DriveApplication::run(std::cout);
}
