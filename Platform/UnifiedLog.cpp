/*
 * Passes a log entry to the installed sink, or to the systemd journal while none is set. emit
 * copies the sink under the mutex but calls it after letting go, so a sink may itself call
 * setSink. A sink just replaced can therefore still receive an entry already on its way.
 */
#include "Platform/UnifiedLog.h"

#include <systemd/sd-journal.h>
#include <syslog.h>

namespace Platform::UnifiedLog {

namespace {
std::mutex sinkMutex;
// Callers hold sinkMutex while they use the reference.
Sink& installedSink() {
    static Sink s;
    return s;
}

void journal(const Entry& e) {
    int priority = e.type == Type::error ? LOG_ERR : e.type == Type::info ? LOG_INFO : LOG_DEBUG;
    // The message is passed as an argument, never as a format, so its text is stored as it is.
    sd_journal_send("MESSAGE=%s", e.message.c_str(), "PRIORITY=%d", priority, "SYSLOG_IDENTIFIER=%s",
                    e.identifier.c_str(), "VM_SUBSYSTEM=%s", e.subsystem.c_str(), "VM_CATEGORY=%s",
                    e.category.c_str(), nullptr);
}
}  // namespace

bool isEnabled(Type) { return true; }

void emit(const Entry& entry) {
    Sink sink;
    {
        std::lock_guard lock(sinkMutex);
        sink = installedSink();
    }
    if (sink) {
        sink(entry);
    } else {
        journal(entry);
    }
}

void setSink(Sink sink) {
    std::lock_guard lock(sinkMutex);
    installedSink() = std::move(sink);
}

Sink RecordingSink::sink() {
    // The closure keeps a bare pointer to the recorder, which must outlive its use as a sink. It
    // locks because emit may call it from several threads at once.
    return [this](const Entry& e) {
        std::lock_guard lock(mutex_);
        entries_.push_back(e);
    };
}

std::vector<Entry> RecordingSink::entries() {
    std::lock_guard lock(mutex_);
    return entries_;
}

}  // namespace Platform::UnifiedLog
