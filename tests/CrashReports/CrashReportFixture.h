#pragma once
// A private state directory with log files made to measure, and a running emulator that takes log
// uploads, with the service configuration pointing at it.
#include "Emulator/Service.h"
#include "Shared/DriveAPIClient.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveServiceConfiguration.h"
#include "Shared/DriveSharedStateAccounts.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace CrashReportTest {

namespace fs = std::filesystem;
using nlohmann::json;

inline const std::string apiKey = "crash-test-key-0123456789abcdef0";
inline constexpr std::int64_t MiB = 1024 * 1024;

class CrashReportFixture : public VelmoraTest::IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        DriveSharedState::setCurrentAccount(std::nullopt);
        service = std::make_unique<Emulator::Service>(Emulator::ServiceOptions{apiKey, clock, retention, true});
        service->start();
        writeFile(DriveServiceConfiguration::fileURL(),
                  json({{"apiBaseURL", service->baseURL()}, {"apiKey", apiKey}, {"ssoWebDomain", "sso.velmora.test"}}).dump());
        DriveServiceConfiguration::resetSharedForTesting();
    }
    void TearDown() override {
        service.reset();
        DriveSharedState::setCurrentAccount(std::nullopt);
        IsolatedTest::TearDown();
    }

    // A log file of the daily series with its content, modified at `modified` when given.
    fs::path writeLog(const std::string& day, int sequence, const std::string& content,
                      std::optional<Platform::TimePoint> modified = std::nullopt) {
        DriveLog::ensureLogsDirectory();
        fs::path file = DriveLog::logsDirectory() / DriveLog::fileName(day, sequence);
        writeFile(file, content);
        if (modified) setModified(file, *modified);
        return file;
    }

    static void setModified(const fs::path& file, Platform::TimePoint when) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
        timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }

    static std::string logLines(const std::string& day, std::size_t count) {
        std::string out;
        for (std::size_t i = 0; i < count; ++i)
            out += "[" + day + " 09:41:07.123] [app] [info] 同期: ポーリング完了 " + std::to_string(i) + "\n";
        return out;
    }

    static DriveSharedState::Account account() { return {"acme", "taro", 7}; }

    // Paths below the API base of every log request, in order ("log", "log/file/<id>", …).
    std::vector<std::string> logCalls() {
        std::vector<std::string> out;
        for (const auto& record : service->requests())
            if (record.path.starts_with("/api/v1/log")) out.push_back(record.path.substr(std::string("/api/v1/").size()));
        return out;
    }

    static Emulator::Fault failing(int status, std::string body = R"({"message":"failed"})") {
        Emulator::Fault fault;
        fault.status = status;
        fault.body = std::move(body);
        return fault;
    }

    Emulator::BodyRetention retention;  // set before SetUp to keep more of the request bodies
    std::unique_ptr<Emulator::Service> service;
};

}  // namespace CrashReportTest
