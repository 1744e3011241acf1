#pragma once
// The host's own diagnostics, sent to the system log. They name items by identifier only, never by name.
#include <string>

namespace FileProviderHost {

void hostLog(const std::string& message);

}  // namespace FileProviderHost
