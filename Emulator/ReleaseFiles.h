#pragma once
// The release archives the emulator serves below "/releases/" (the addresses a release record's
// "moduleUrl" names), and redirects between such addresses. Thread-safe.
#include "Emulator/Reply.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace Emulator {

class ReleaseFiles {
public:
    // `name` is the path below "/releases/" ("1.2.0/VelmoraDrive.tar.gz").
    void publish(const std::string& name, std::string bytes);
    // The address answers `status` (301, 302, 303, 307 or 308) with this Location.
    void redirect(const std::string& name, const std::string& location, int status = 302);
    void remove(const std::string& name);

    struct Answer {
        Reply reply;
        std::optional<std::string> location;
    };
    // The archive (application/gzip), the redirect, or 404.
    Answer serve(const std::string& name) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const std::string>> archives_;
    std::map<std::string, std::pair<int, std::string>> redirects_;
};

}  // namespace Emulator
