#pragma once
// What the application reads of the files the user sees in the drive's folder: whether a file's
// contents are on this machine, its checksum, and a copy of it. The drive's folder is the mount of
// the file provider host, which tells a dataless file by an extended attribute; tests read the
// host's file system view instead. Every member blocks (run it on the worker pool) and is
// thread-safe.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

class LocalFiles {
public:
    // The extended attribute that marks a file whose contents are not on this machine.
    static constexpr const char* datalessAttribute = "user.velmora.dataless";

    struct State {
        bool isDataless = false;
    };

    virtual ~LocalFiles() = default;
    // The file at `path`, without following a final symbolic link; nothing when there is no regular
    // file there or it cannot be looked at.
    virtual std::optional<State> inspect(const std::filesystem::path& path) = 0;
    // The CRC-32 of the file's contents (the zip checksum). Throws when it cannot be read.
    virtual std::uint32_t crc32(const std::filesystem::path& path) = 0;
    // Copies the contents into a new file at `destination`. Throws when either side fails.
    virtual void copy(const std::filesystem::path& path, const std::filesystem::path& destination) = 0;
    // Whether anything (a file, a folder, a link) is at `path`; an error counts as yes.
    virtual bool exists(const std::filesystem::path& path) {
        std::error_code error;
        auto status = std::filesystem::symlink_status(path, error);
        if (error) return error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory;
        return status.type() != std::filesystem::file_type::not_found;
    }
};

// The files as the operating system shows them (the mounted drive). Never follows a final link.
std::shared_ptr<LocalFiles> makeMountedLocalFiles();
