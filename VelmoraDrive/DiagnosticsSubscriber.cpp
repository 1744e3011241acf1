/*
 * Turns delivered diagnostics into JSON files and log lines. For each payload, didReceive counts
 * the lists, stores the JSON through DriveCrashReporter and logs the outcome; dateDescription
 * formats the times for both the file and the log.
 */
#include "VelmoraDrive/DiagnosticsSubscriber.h"

#include "Shared/DriveCrashReporter.h"
#include "Shared/DriveLog.h"

#include <ctime>
#include <cstdio>

std::string MetricKitSubscriber::dateDescription(Platform::TimePoint time) {
    // Floored first because to_time_t may round or truncate: 12:00:00.9 gives 12:00:00.
    std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
    std::tm utc{};
    // gmtime_r fills the local buffer, so threads do not share a result; it returns null when the
    // year does not fit.
    if (!::gmtime_r(&seconds, &utc)) return "?";
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d +0000", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

std::string DiagnosticPayload::jsonRepresentation() const {
    // The ordered type keeps the keys in the order they are inserted. An empty list is still
    // written as [], unlike an absent one.
    nlohmann::ordered_json j;
    if (crashDiagnostics) j["crashDiagnostics"] = *crashDiagnostics;
    if (hangDiagnostics) j["hangDiagnostics"] = *hangDiagnostics;
    j["timeStampBegin"] = MetricKitSubscriber::dateDescription(timeStampBegin);
    j["timeStampEnd"] = MetricKitSubscriber::dateDescription(timeStampEnd);
    // A text that is not UTF-8 is written replaced rather than losing the payload.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void MetricKitSubscriber::didReceive(const std::vector<DiagnosticPayload>& payloads) {
    for (const auto& payload : payloads) {
        std::size_t crashes = payload.crashDiagnostics ? payload.crashDiagnostics->size() : 0;
        std::size_t hangs = payload.hangDiagnostics ? payload.hangDiagnostics->size() : 0;
        // Stamped with the time of receipt, not the payload's period. A failed save is logged and
        // the loop goes on.
        auto saved = DriveCrashReporter::saveDiagnostic(payload.jsonRepresentation(), clock_->now());
        DriveLog::log(DriveLog::Level::error, [&] {
            return "metrickit: 診断を受信 crash=" + std::to_string(crashes) + " hang=" + std::to_string(hangs) +
                   " 期間=" + dateDescription(payload.timeStampBegin) + "〜" + dateDescription(payload.timeStampEnd) +
                   " 保存=" + (saved ? saved->filename().string() : std::string("失敗"));
        });
    }
}
