// velmora-update-helper: runs one step of the update in a process of its own, for tests that start
// it under other ids (setpriv).
//
//   velmora-update-helper check-writable <install location>   prints "ok" or the error's text
#include "VelmoraDrive/Update/DriveUpdater.h"

#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "check-writable") {
        try {
            DriveUpdater::checkWritable(argv[2]);
            std::cout << "ok";
        } catch (const DriveUpdater::UpdateError& error) {
            std::cout << error.localizedDescription();
        }
        return 0;
    }
    std::cerr << "usage: velmora-update-helper check-writable <install location>\n";
    return 2;
}
