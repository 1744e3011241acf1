#pragma once
// UploadReporter: what the extension writes about an upload into the upload_progress rows.
#include <exception>
#include <string>

class UploadReporter {
public:
    // The short reason of a failed row and of a refusal's log line; never a path, a name or a body
    // of the service.
    static std::string shortErrorText(const std::exception_ptr& error);
};
