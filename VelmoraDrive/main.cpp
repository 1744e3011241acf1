// VelmoraDrive: the application.
#include "Platform/Bundle.h"
#include "Platform/Clock.h"
#include "Shared/DriveAPIClient.h"
#include "Shared/DriveAPIError.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveServiceConfiguration.h"
#include "Shared/DriveSharedState.h"

#include <iostream>

int main() {
    VELMORA_INSTALL_MAIN_BUNDLE();

    // Launch housekeeping of the log directory: take in the single files of earlier versions, then
    // apply the retention once and mark the day as rolled so the first line does not repeat it.
    auto migrated = DriveLog::migrateLegacyLogs();
    if (!migrated.empty()) DriveLog::logLegacyLogMigration(migrated);
    auto now = Platform::clock().now();
    auto removed = DriveLog::pruneExpiredFiles(now);
    DriveLog::markDayRolled(now);
    if (!removed.empty()) DriveLog::logRetention(static_cast<std::int64_t>(removed.size()));

    auto bundle = Platform::Bundle::main();
    DriveLog::log(DriveLog::Level::info, "launch: VelmoraDrive " + bundle.shortVersion() + " (" + bundle.version() + ")");
    std::cout << "VelmoraDrive " << bundle.shortVersion() << " (" << bundle.version() << ")\n"
              << "state directory: " << DriveSharedState::stateDirectory().string() << "\n";

    // Whether the configured service answers its health check.
    try {
        auto configuration = DriveServiceConfiguration::load();
        bool healthy = DriveAPIClient::healthCheck(configuration.apiKey);
        std::cout << "service " << configuration.apiBaseURL << ": " << (healthy ? "reachable" : "not healthy") << "\n";
    } catch (const DriveServiceConfiguration::Error& e) {
        std::cout << "service: " << e.what() << "\n";
    } catch (const Platform::TransportError& e) {
        std::cout << "service: " << userMessage(e) << "\n";
    } catch (const DriveAPIError& e) {
        std::cout << "service: " << e.localizedDescription() << "\n";
    }
    return 0;
}
