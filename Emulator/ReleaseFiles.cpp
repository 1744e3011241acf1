/*
 * Answers release downloads from two maps under one mutex; a name sits in at most one of them, so
 * the latest publish or redirect decides what is served.
 */
#include "Emulator/ReleaseFiles.h"

namespace Emulator {

void ReleaseFiles::publish(const std::string& name, std::string bytes) {
    std::lock_guard lock(mutex_);
    redirects_.erase(name);
    // Replaces the pointer, not the bytes behind it: an answer still streaming the earlier archive
    // keeps that string alive.
    archives_[name] = std::make_shared<const std::string>(std::move(bytes));
}

void ReleaseFiles::redirect(const std::string& name, const std::string& location, int status) {
    std::lock_guard lock(mutex_);
    archives_.erase(name);
    redirects_[name] = {status, location};
}

void ReleaseFiles::remove(const std::string& name) {
    std::lock_guard lock(mutex_);
    archives_.erase(name);
    redirects_.erase(name);
}

ReleaseFiles::Answer ReleaseFiles::serve(const std::string& name) const {
    std::lock_guard lock(mutex_);
    if (auto archive = archives_.find(name); archive != archives_.end()) {
        return {Reply{200, {}, "application/gzip", archive->second}, std::nullopt};
    }
    if (auto redirect = redirects_.find(name); redirect != redirects_.end()) {
        // Service::handle turns the second value into the Location header.
        return {Reply::empty(redirect->second.first), redirect->second.second};
    }
    return {Reply::error(404, "Not found."), std::nullopt};
}

}  // namespace Emulator
