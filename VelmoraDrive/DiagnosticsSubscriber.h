#pragma once
// The crash and hang diagnostics the system collects for the application, each kept as a file so
// that a later crash report can carry it. Nothing on Linux delivers such payloads to a program: the
// run marker (DriveCrashReporter::detectAbnormalTermination) is what notices a crash here, and a
// source of payloads (a crash handler, a watchdog) would hand them to the subscriber below.
#include "Platform/Clock.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// One delivery of diagnostics: the crashes and hangs seen between two points in time.
struct DiagnosticPayload {
    // Absent when the payload carries no such list (counted as 0).
    std::optional<std::vector<nlohmann::json>> crashDiagnostics;
    std::optional<std::vector<nlohmann::json>> hangDiagnostics;
    Platform::TimePoint timeStampBegin;
    Platform::TimePoint timeStampEnd;

    // The payload as stored: {"crashDiagnostics": […], "hangDiagnostics": […], "timeStampBegin",
    // "timeStampEnd"} with the times as "yyyy-MM-dd HH:mm:ss +0000" and absent lists left out.
    std::string jsonRepresentation() const;
};

class DiagnosticsSubscriber {
public:
    virtual ~DiagnosticsSubscriber() = default;
    // Called on whatever thread the source delivers on.
    virtual void didReceive(const std::vector<DiagnosticPayload>& payloads) = 0;
    // Metrics are not kept.
    virtual void didReceiveMetrics() {}
};

// Keeps every payload in the diagnostics folder and logs what arrived. Touches nothing but that
// folder and the log, so any thread may call it.
class MetricKitSubscriber final : public DiagnosticsSubscriber {
public:
    explicit MetricKitSubscriber(std::shared_ptr<Platform::Clock> clock) : clock_(std::move(clock)) {}
    void didReceive(const std::vector<DiagnosticPayload>& payloads) override;

    // "yyyy-MM-dd HH:mm:ss +0000" in UTC.
    static std::string dateDescription(Platform::TimePoint time);

private:
    std::shared_ptr<Platform::Clock> clock_;
};
