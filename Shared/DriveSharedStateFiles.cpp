#include "Shared/DriveSharedStateFiles.h"

#include "Platform/Files.h"
#include "Shared/DriveSharedState.h"

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace DriveSharedState {

namespace {
// 1 January 2001 00:00:00 UTC in Unix seconds.
constexpr double referenceDateUnixSeconds = 978307200.0;

// How many state locks this thread holds (the outermost one holds the flock).
thread_local int stateLockDepth = 0;
}  // namespace

double referenceSeconds(Platform::TimePoint date) { return Platform::toUnixSeconds(date) - referenceDateUnixSeconds; }

Platform::TimePoint dateFromReferenceSeconds(double seconds) {
    return Platform::fromUnixSeconds(seconds + referenceDateUnixSeconds);
}

namespace {
template <typename JSON>
void writeEncoded(const JSON& value, const fs::path& file) {
    std::string bytes;
    try {
        bytes = value.dump();  // throws on text that is not UTF-8: nothing is written then
    } catch (...) {
        return;
    }
    try {
        Platform::Files::writeAtomically(file, bytes, 0600);
    } catch (...) {
        return;
    }
    ::chmod(file.c_str(), 0600);
}
}  // namespace

void writeJSON(const nlohmann::json& value, const fs::path& file) { writeEncoded(value, file); }
void writeJSON(const nlohmann::ordered_json& value, const fs::path& file) { writeEncoded(value, file); }

std::optional<nlohmann::json> readJSON(const fs::path& file) {
    auto bytes = Platform::Files::readAll(file);
    if (!bytes) return std::nullopt;
    auto parsed = nlohmann::json::parse(*bytes, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

StateLock::StateLock() {
    if (stateLockDepth++ > 0) return;
    try {
        file_.emplace(stateDirectory() / ".lock");
        if (file_->isOpen()) file_->lock();
    } catch (...) {
        file_.reset();
    }
}

StateLock::~StateLock() {
    file_.reset();  // unlocks and closes
    --stateLockDepth;
}

}  // namespace DriveSharedState
