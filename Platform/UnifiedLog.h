#pragma once
// The system log that every log line is mirrored to: the systemd journal. Tests install a
// recording sink instead.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace Platform::UnifiedLog {

enum class Type { debug, info, error };

struct Entry {
    std::string identifier;  // the program's bundle identifier (SYSLOG_IDENTIFIER)
    std::string subsystem;
    std::string category;
    Type type = Type::info;
    std::string message;
};

using Sink = std::function<void(const Entry&)>;

bool isEnabled(Type type);
void emit(const Entry& entry);
void setSink(Sink sink);  // nullptr restores the journal

// Keeps every entry in memory; install with setSink(recorder.sink()).
class RecordingSink {
public:
    Sink sink();
    std::vector<Entry> entries();

private:
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace Platform::UnifiedLog
