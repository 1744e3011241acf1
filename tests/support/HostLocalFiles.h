#pragma once
// The drive's folder as the file provider host shows it, for the controller's reads of local files
// in tests: a user-visible path is a path of the domain's file system view.
#include "FileProviderHost/Host.h"
#include "Shared/ZipWriter.h"
#include "VelmoraDrive/LocalFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>

namespace VelmoraTest {

// The drive's folder as the host shows it: a user-visible path is a path of the domain's view.
class HostLocalFiles final : public LocalFiles {
public:
    HostLocalFiles(std::shared_ptr<FileProviderHost::Host> host, Platform::FileProvider::Domain domain)
        : host_(std::move(host)), domain_(std::move(domain)) {}

    std::optional<State> inspect(const std::filesystem::path& path) override {
        try {
            auto entry = view()->stat(relative(path));
            if (entry.isDirectory) return std::nullopt;
            return State{entry.isDataless};
        } catch (...) {
            return std::nullopt;
        }
    }
    std::uint32_t crc32(const std::filesystem::path& path) override { return ZipWriter::crc32(view()->readFile(relative(path))); }
    void copy(const std::filesystem::path& path, const std::filesystem::path& destination) override {
        std::string bytes = view()->readFile(relative(path));
        int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create the copy");
        bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        ::close(fd);
        if (!written) throw std::runtime_error("cannot write the copy");
    }

    bool exists(const std::filesystem::path& path) override {
        try {
            (void)view()->stat(relative(path));
            return true;
        } catch (...) {
            return false;
        }
    }

private:
    std::shared_ptr<FileProviderHost::DomainFileSystem> view() {
        auto fileSystem = host_->fileSystem(domain_.identifier);
        if (!fileSystem) throw std::runtime_error("no such domain");
        return fileSystem;
    }
    std::string relative(const std::filesystem::path& path) const {
        return "/" + path.lexically_relative(host_->userVisibleFolder(domain_)).generic_string();
    }
    std::shared_ptr<FileProviderHost::Host> host_;
    Platform::FileProvider::Domain domain_;
};

}  // namespace VelmoraTest
