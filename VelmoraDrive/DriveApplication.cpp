/*
 * Runs a short console pass: it tidies the logs, prints the version and state directory, then
 * reports whether the service is healthy. The check is a coroutine spawned on a local event loop,
 * which run drives until the task is done. taskFailureLog supplies the loop's sink for failed
 * tasks, and failureText turns their exceptions into log text.
 */
#include "VelmoraDrive/DriveApplication.h"

#include "Platform/Async/Async.h"
#include "Platform/Bundle.h"
#include "Platform/Clock.h"
#include "Platform/FileProvider/Error.h"
#include "Shared/DriveAPIClient.h"
#include "Shared/DriveAPIError.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveServiceConfiguration.h"
#include "Shared/DriveSharedState.h"
#include "Shared/JSONCoding.h"

namespace DriveApplication {

namespace {

using Platform::Async::Task;

// Take in the single files of earlier versions, then apply the retention once and mark the day as
// rolled so the first line does not repeat it.
void tidyLogs() {
    auto migrated = DriveLog::migrateLegacyLogs();
    if (!migrated.empty()) DriveLog::logLegacyLogMigration(migrated);
    // Read once, so retention and the day roll agree on the day.
    auto now = Platform::clock().now();
    auto removed = DriveLog::pruneExpiredFiles(now);
    DriveLog::markDayRolled(now);
    if (!removed.empty()) DriveLog::logRetention(static_cast<std::int64_t>(removed.size()));
}

// Whether the configured service answers its health check.
Task<> reportServiceHealth(std::ostream& out) {
    try {
        auto configuration = DriveServiceConfiguration::load();
        // The request is offloaded so that it does not block the loop. The lambda refers to
        // configuration, which lives in this coroutine's frame during the await.
        bool healthy = co_await Platform::Async::offload(
            [&](std::stop_token stop) { return DriveAPIClient::healthCheck(configuration.apiKey, stop); });
        out << "service " << configuration.apiBaseURL << ": " << (healthy ? "reachable" : "not healthy") << "\n";
    } catch (const DriveServiceConfiguration::Error& e) {
        out << "service: " << e.what() << "\n";
    } catch (const Platform::TransportError& e) {
        out << "service: " << userMessage(e) << "\n";
    } catch (const DriveAPIError& e) {
        out << "service: " << e.localizedDescription() << "\n";
    }
}

}  // namespace

// Returns 0 even when the service is unreachable: health is reported in the output, not in the
// exit code.
int run(std::ostream& out) {
    tidyLogs();
    auto bundle = Platform::Bundle::main();
    DriveLog::log(DriveLog::Level::info, "launch: VelmoraDrive " + bundle.shortVersion() + " (" + bundle.version() + ")");
    out << "VelmoraDrive " << bundle.shortVersion() << " (" << bundle.version() << ")\n"
        << "state directory: " << DriveSharedState::stateDirectory().string() << "\n";

    Platform::Async::EventLoop loop(Platform::sharedClock());
    // Set before the spawn, so the sink is in place when the task runs.
    loop.setFailureSink(taskFailureLog());
    auto health = Platform::Async::spawn(loop, reportServiceHealth(out));
    // Sets no deadline of its own. The task writes to out by reference, so out must stay valid
    // until this returns.
    loop.runUntil([&] { return health.isDone(); }, Platform::Duration::max());
    return 0;
}

Platform::Async::FailureSink taskFailureLog() {
    return [](std::exception_ptr failure) {
        // A transfer stopped because the application asked it to is no failure.
        try {
            // Rethrown just to learn its type. A cancelled transfer returns silently; another
            // TransportError kind, or a different exception caught by the empty handler, goes on
            // to the log call below.
            std::rethrow_exception(failure);
        } catch (const Platform::TransportError& e) {
            if (e.kind == Platform::TransportError::Kind::cancelled) return;
        } catch (...) {
        }
        DriveLog::log(DriveLog::Level::error, [&] { return "task: 失敗: " + failureText(failure); });
    };
}

// Needs a non-null exception_ptr, since rethrowing a null one is undefined. Known types give their
// own message.
std::string failureText(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const DriveAPIError& e) {
        return e.localizedDescription();
    } catch (const Platform::TransportError& e) {
        return userMessage(e);
    } catch (const DecodingError& e) {
        return userMessage(e);
    } catch (const Platform::FileProvider::Error& e) {
        return e.localizedDescription();
    } catch (...) {
        // Inside the handler, current_exception is the failure just rethrown, so unlisted types
        // are still described.
        return Platform::Async::describeFailure(std::current_exception());
    }
}

}  // namespace DriveApplication
