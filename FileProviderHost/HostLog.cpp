/*
 * Wraps one message in an info entry under the host's fixed subsystem and category and emits it to
 * the unified log; a missing bundle identifier becomes an empty string.
 */
#include "FileProviderHost/HostLog.h"

#include "Platform/Bundle.h"
#include "Platform/UnifiedLog.h"

namespace FileProviderHost {

void hostLog(const std::string& message) {
    Platform::UnifiedLog::Entry entry;
    entry.identifier = Platform::Bundle::main().identifier.value_or("");
    entry.subsystem = "com.ostrane-storage.velmora.drive.fileprovider-host";
    entry.category = "host";
    entry.type = Platform::UnifiedLog::Type::info;
    entry.message = message;
    Platform::UnifiedLog::emit(entry);
}

}  // namespace FileProviderHost
