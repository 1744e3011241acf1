#pragma once
// The application's start, as the thin main() of VelmoraDrive calls it. It lives in the library
// VelmoraDriveCore, so tests run the code that ships.
#include "Platform/Async/MainExecutor.h"

#include <exception>
#include <ostream>

namespace DriveApplication {

// Launch housekeeping, the version lines, then the runtime's loop until the start-up work is done.
// Answers the process's exit status.
int run(std::ostream& out);

// The runtime's failure sink of the application: failures that no task awaited go to the log
// (a transfer cancelled on request does not).
Platform::Async::FailureSink taskFailureLog();
// The text a failure is shown and logged with: the user text of the client's failures (which never
// holds a URL), the localized description of the file provider's errors, else what() of the exception.
std::string failureText(std::exception_ptr failure);

}  // namespace DriveApplication
