#pragma once
// The controller on the manual clock against the emulator (tests/Controller's fixture), with log
// files made to measure in the state directory, the log uploads' bytes kept by the emulator, and a
// scripted alert presenter and workspace.
#include "Platform/Desktop/AlertPresenter.h"
#include "Platform/Desktop/Workspace.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveLogReport.h"
#include "tests/Controller/ControllerFixture.h"
#include "tests/support/ZipReaders.h"

#include <random>

namespace LogsTest {

using namespace ControllerTest;
namespace Zip = VelmoraTest::ZipReaders;
using nlohmann::json;
inline constexpr std::int64_t MiB = 1024 * 1024;

class LogsFixture : public ControllerFixture {
protected:
    void SetUp() override {
        retention.keepMultipartBodies = true;
        retention.maxKeptBodyBytes = 11 * MiB;
        ControllerFixture::SetUp();
        DriveSharedState::setCurrentAccount(std::nullopt);
    }
    void TearDown() override {
        DriveSharedState::setCurrentAccount(std::nullopt);
        ControllerFixture::TearDown();
    }

public:  // for the tables of cases
    fs::path writeLog(const std::string& day, int sequence, const std::string& content) {
        DriveLog::ensureLogsDirectory();
        fs::path file = DriveLog::logsDirectory() / DriveLog::fileName(day, sequence);
        writeFile(file, content);
        return file;
    }
    static std::string lines(const std::string& tag, std::size_t count) {
        std::string out;
        for (std::size_t i = 0; i < count; ++i) out += tag + " " + std::to_string(i) + "\n";
        return out;
    }
    // Bytes the archive cannot compress, so a file's size is what it adds to the upload.
    static std::string noise(std::size_t size, unsigned seed) {
        std::mt19937 random(seed);
        std::string out(size, '\0');
        for (auto& c : out) c = static_cast<char>(random());
        return out;
    }

    // Paths below the API base of every log request, in order.
    std::vector<std::string> logCalls() {
        std::vector<std::string> out;
        for (const auto& record : service->requests())
            if (record.path.starts_with("/api/v1/log")) out.push_back(record.path.substr(std::string("/api/v1/").size()));
        return out;
    }
    static Emulator::Fault failing(int status) {
        Emulator::Fault fault;
        fault.status = status;
        fault.body = R"({"message":"failed"})";
        return fault;
    }
    std::vector<std::string> logLines() {
        std::vector<std::string> out;
        for (const auto& entry : journal.entries()) out.push_back(entry.message);
        return out;
    }
    bool loggedStartingWith(const std::string& prefix) {
        for (const auto& line : logLines())
            if (line.starts_with(prefix)) return true;
        return false;
    }
};

}  // namespace LogsTest
