#pragma once
// An isolated test with the Qt loop at hand and a fake xdg-open on PATH that records each call's
// arguments.
#include "tests/support/TestEnvironment.h"

#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace VelmoraTest {

class DesktopTest : public IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        const char* path = std::getenv("PATH");
        savedPath_ = path ? path : "";
    }
    void TearDown() override {
        setenv("PATH", savedPath_.c_str(), 1);
        unsetenv("VELMORA_OPENER_LOG");
        IsolatedTest::TearDown();
    }

    // Runs the Qt loop until the condition holds. The limit only keeps a broken test from hanging.
    static bool waitFor(const std::function<bool()>& condition) { return QTest::qWaitFor(condition, 60000); }

    // Puts an xdg-open first on PATH that writes its arguments (NUL-separated) to a file of its own
    // and exits with `status`.
    void installFakeOpener(int status = 0) {
        std::filesystem::path bin = root / "bin";
        std::filesystem::create_directories(bin);
        std::filesystem::create_directories(root / "opened");
        writeFile(bin / "xdg-open",
                  "#!/bin/sh\n"
                  "out=\"$VELMORA_OPENER_LOG/call-$$\"\n"
                  "printf '%s\\0' \"$@\" > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n"
                  "exit " + std::to_string(status) + "\n");
        std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
        setenv("VELMORA_OPENER_LOG", (root / "opened").c_str(), 1);
        setenv("PATH", (bin.string() + ":" + savedPath_).c_str(), 1);
    }

    // The argument vectors of every call of the fake opener so far.
    std::vector<std::vector<std::string>> openerCalls() {
        std::vector<std::vector<std::string>> calls;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(root / "opened", ec)) {
            if (entry.path().extension() == ".tmp") continue;
            std::string bytes = readFile(entry.path());
            std::vector<std::string> arguments;
            std::size_t start = 0;
            for (std::size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1) {
                arguments.push_back(bytes.substr(start, end - start));
            }
            calls.push_back(arguments);
        }
        return calls;
    }

private:
    std::string savedPath_;
};

}  // namespace VelmoraTest
