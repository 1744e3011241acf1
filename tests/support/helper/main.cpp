// velmora-test-helper: the other process of cross-process tests. It inherits the test's
// environment (HOME, XDG_*, TZ), so it sees the same state directory and settings.
//
//   log <app|fp|fpui> <count> <tag>      writes <count> info lines "<tag> <n>"
//   defaults-set <suite> <key> <json>    writes a value into a defaults suite
//   defaults-get <suite> <key>           prints the value's JSON (exit 3 when absent)
//   lock-hold <file> <ready-file> <ms>   holds a flock, signals readiness, sleeps, releases
#include "Platform/Defaults.h"
#include "Platform/Files.h"
#include "Shared/DriveLog.h"
#include "tests/support/TestEnvironment.h"

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string command = argv[1];
    if (command == "log" && argc == 5) {
        VelmoraTest::installIdentity(argv[2]);
        int count = std::stoi(argv[3]);
        for (int i = 0; i < count; ++i) DriveLog::log(DriveLog::Level::info, std::string(argv[4]) + " " + std::to_string(i));
        return 0;
    }
    if (command == "defaults-set" && argc == 5) {
        auto suite = Platform::Defaults::suite(argv[2]);
        if (!suite) return 4;
        suite->set(argv[3], nlohmann::json::parse(argv[4]));
        return 0;
    }
    if (command == "defaults-get" && argc == 4) {
        auto suite = Platform::Defaults::suite(argv[2]);
        if (!suite) return 4;
        auto v = suite->object(argv[3]);
        if (!v) return 3;
        std::cout << v->dump() << "\n";
        return 0;
    }
    if (command == "lock-hold" && argc == 5) {
        Platform::Files::FileLock lock(argv[2]);
        if (!lock.lock()) return 5;
        Platform::Files::writeAtomically(argv[3], "ready");
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argv[4])));
        return 0;
    }
    return 2;
}
