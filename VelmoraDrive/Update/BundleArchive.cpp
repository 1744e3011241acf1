/*
 * Packs an app bundle into a gzip-compressed tar and unpacks such a tar under strict limits.
 * Unpacking streams entries from a libarchive reader to a libarchive disk writer; an entry's name,
 * type, mode and link target are checked before its header is passed on, and running totals cap
 * the count and the bytes. The disk writer resolves names against the working directory, so that
 * loop has to run on a thread that has already moved into the target folder. Packing walks the
 * bundle in sorted order into a temporary file, which is renamed at the end.
 */
#include "VelmoraDrive/Update/BundleArchive.h"

#include "VelmoraDrive/Update/DriveUpdater.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using DriveUpdater::UpdateError;

namespace BundleArchive {

namespace {

struct FreeArchive {
    void operator()(archive* a) const {
        if (a) archive_free(a);  // reads and writes alike
    }
};
using Archive = std::unique_ptr<archive, FreeArchive>;

struct FreeEntry {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using Entry = std::unique_ptr<archive_entry, FreeEntry>;

std::string errorOf(archive* a) {
    // libarchive may have no text for a failure, hence the fallback. The result is a copy, so it
    // can outlive the handle.
    const char* text = archive_error_string(a);
    return text ? decodeUTF8Repairing(text) : std::string("不明なエラー");
}

// An entry's name as the user sees it in the error: valid UTF-8, no control characters.
std::string displayName(std::string_view raw) {
    std::string name = decodeUTF8Repairing(raw);
    for (char& c : name) {
        // The cast matters where char is signed: a UTF-8 byte such as 0xE3 would be negative,
        // compare below 0x20 and turn into '?'.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return name;
}

[[noreturn]] void refuse(std::string_view raw, const std::string& reason) {
    throw UpdateError::badArchive(displayName(raw) + ": " + reason);
}

// Splits at slashes and drops empty parts, so "a//b/" gives "a" and "b". The parts "." and ".."
// are kept for the callers to judge.
std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> out;
    std::string current;
    for (char c : path) {
        if (c == '/') {
            if (!current.empty()) out.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before the next part
            // is collected.
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out.push_back('/');
        out += part;
    }
    return out;
}

// A symlink target stays inside the top folder of its link when it is relative, climbs only at its
// start (so no link met on the way can turn a later ".." elsewhere) and, read lexically from the
// link's folder, never leaves the top folder.
bool staysInside(const std::vector<std::string>& linkPath, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    // Starts from the link's folder, so linkPath must not be empty. For the link "A/B/l", the
    // target "../c" goes from A/B to A and ends at A/c, which is accepted; "../../c" is refused at
    // its second "..", when only A is left.
    std::vector<std::string> resolved(linkPath.begin(), linkPath.end() - 1);
    bool climbing = true;
    for (const auto& part : components(target)) {
        if (part == ".") continue;
        if (part == "..") {
            if (!climbing || resolved.size() <= 1) return false;
            resolved.pop_back();
        } else {
            climbing = false;
            resolved.push_back(part);
        }
    }
    // Catches a link that itself lies at the top level: its folder is empty, so "l" pointing to
    // "c" resolves to "c", whose first part is not "l".
    return !resolved.empty() && resolved.front() == linkPath.front();
}

void extractHere(const fs::path& archivePath) {
    Archive reader(archive_read_new());
    Archive writer(archive_write_disk_new());
    if (!reader || !writer) throw UpdateError::badArchive("libarchive を準備できません");
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    // Without ARCHIVE_EXTRACT_OWNER and ARCHIVE_EXTRACT_PERM, what is written belongs to the
    // running user and the umask applies to its mode.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
    if (archive_read_open_filename(reader.get(), archivePath.c_str(), 1 << 20) != ARCHIVE_OK) {
        throw UpdateError::badArchive(errorOf(reader.get()));
    }

    std::uint64_t entries = 0;
    std::uint64_t declaredBytes = 0;
    std::uint64_t writtenBytes = 0;
    archive_entry* entry = nullptr;
    for (;;) {
        int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        // libarchive's codes fall as severity grows, so warnings pass here and in the checks
        // below, while failed and fatal results stop the extraction.
        if (status < ARCHIVE_WARN) throw UpdateError::badArchive(errorOf(reader.get()));
        // Counted before the name is looked at, so "./" entries count too. The 20000th entry
        // passes and the 20001st throws.
        if (++entries > maximumEntries) throw UpdateError::badArchive("項目数が上限（20000）を超えています");

        const char* rawName = archive_entry_pathname(entry);
        std::string raw = rawName ? rawName : "";
        if (raw.empty()) refuse(raw, "名前がありません");
        if (raw.front() == '/') refuse(raw, "絶対パスは使えません");
        std::vector<std::string> parts;
        for (auto& part : components(raw)) {
            if (part == "..") refuse(raw, "「..」を含むパスは使えません");
            if (part != ".") parts.push_back(std::move(part));
        }
        // A hard link can carry the type of a regular file, so the type check below would not
        // catch it.
        if (archive_entry_hardlink(entry) != nullptr) refuse(raw, "ハードリンクは使えません");
        auto type = archive_entry_filetype(entry);
        if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
            refuse(raw, "ファイル・フォルダ・シンボリックリンク以外の項目は使えません");
        }
        if (archive_entry_mode(entry) & (S_ISUID | S_ISGID | S_ISVTX)) {
            refuse(raw, "setuid・setgid・スティッキービットは使えません");
        }
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            // The empty test has to come first, because staysInside() steps back from the end of
            // the list.
            if (parts.empty() || !target || !staysInside(parts, target)) refuse(raw, "バンドルの外を指すリンクは使えません");
        }
        if (parts.empty()) continue;  // "./": the extraction folder itself
        if (type == AE_IFREG) {
            // A negative size counts as 0, since the cast would turn it into a huge number. The
            // sum cannot wrap: the total is at most 2^30 before the addition and a size is below
            // 2^63. An entry that declares too much is stopped here, before its file is created.
            declaredBytes += static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
            if (declaredBytes > maximumBytes) throw UpdateError::badArchive("展開後のサイズが上限（1 GiB）を超えています");
        }

        // The disk writer gets the name rebuilt from the checked parts, so "./a//b" is written as
        // "a/b".
        archive_entry_set_pathname(entry, joined(parts).c_str());
        if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) refuse(raw, errorOf(writer.get()));
        if (type == AE_IFREG) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                int read = archive_read_data_block(reader.get(), &block, &size, &offset);
                if (read == ARCHIVE_EOF) break;
                if (read < ARCHIVE_WARN) refuse(raw, errorOf(reader.get()));
                // The bytes really unpacked are counted as well, so the cap does not rest on
                // declared sizes alone. The block that crosses the cap is not written.
                writtenBytes += size;
                if (writtenBytes > maximumBytes) throw UpdateError::badArchive("展開後のサイズが上限（1 GiB）を超えています");
                if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN) {
                    refuse(raw, errorOf(writer.get()));
                }
            }
        }
        // Finished explicitly so that a late write failure is reported with this entry's name.
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) refuse(raw, errorOf(writer.get()));
    }
    // Folder modes and times that were held back until their contents were written.
    if (archive_write_close(writer.get()) < ARCHIVE_WARN) throw UpdateError::badArchive(errorOf(writer.get()));
}

}  // namespace

void extract(const fs::path& archivePath, const fs::path& folder) {
    // Resolved before the worker changes directory; a relative archive path would point elsewhere
    // afterwards.
    fs::path source = fs::absolute(archivePath);
    std::exception_ptr failure;
    // libarchive's secure flags take paths relative to the working directory. It is changed on a
    // thread of its own with a working directory unshared from the process, so no other thread's
    // relative path moves meanwhile.
    std::thread worker([&] {
        try {
            // The order matters: if unshare fails, chdir is not tried, so the process's own
            // working directory stays where it is.
            if (::unshare(CLONE_FS) != 0 || ::chdir(folder.c_str()) != 0) {
                throw UpdateError::badArchive(std::string("展開先を開けません: ") + std::strerror(errno));
            }
            extractHere(source);
        } catch (...) {
            // An exception that left the thread's function would end the process, so it is stored
            // here and rethrown on the caller's thread.
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure) std::rethrow_exception(failure);
}

namespace {

void writeTo(const fs::path& bundle, const fs::path& archivePath);

}  // namespace

void write(const fs::path& bundle, const fs::path& archivePath) {
    // Written beside the archive under a temporary name and renamed into place once whole, so a
    // failure never leaves a truncated archive that looks like a release.
    fs::path partial = archivePath;
    // The process id keeps two processes writing the same archive apart. Staying in the same
    // folder lets the rename replace the target in one step.
    partial += ".partial-" + std::to_string(::getpid());
    try {
        writeTo(bundle, partial);
        fs::rename(partial, archivePath);
    } catch (...) {
        std::error_code ignored;
        // The error_code overload does not throw on a failed removal, so the original exception is
        // the one that reaches the caller.
        fs::remove(partial, ignored);
        throw;
    }
}

namespace {

void writeTo(const fs::path& bundle, const fs::path& archivePath) {
    std::vector<fs::path> items{bundle};
    for (auto it = fs::recursive_directory_iterator(bundle); it != fs::recursive_directory_iterator(); ++it) {
        items.push_back(it->path());
    }
    // The bundle itself stays first, and a folder sorts before what it contains, so folders
    // precede their contents in the archive and the order does not depend on the file system.
    std::sort(items.begin() + 1, items.end());

    Archive writer(archive_write_new());
    if (!writer) throw std::runtime_error("libarchive cannot write");
    archive_write_add_filter_gzip(writer.get());
    archive_write_set_format_pax_restricted(writer.get());
    // Names are the file system's bytes, kept as they are: converting them to UTF-8 through the
    // locale fails for any non-ASCII name under the C locale the tool usually runs in.
    if (archive_write_set_format_option(writer.get(), "pax", "hdrcharset", "BINARY") < ARCHIVE_OK) {
        throw std::runtime_error("libarchive cannot keep names as bytes: " + errorOf(writer.get()));
    }
    if (archive_write_open_filename(writer.get(), archivePath.c_str()) != ARCHIVE_OK) {
        throw std::runtime_error("cannot write " + archivePath.string() + ": " + errorOf(writer.get()));
    }
    std::vector<char> buffer(1 << 20);
    for (const auto& item : items) {
        struct stat st {};
        if (::lstat(item.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), item.string());
        // The bundle's own folder name is replaced by bundleName, whatever the folder is called on
        // disk.
        std::string name = DriveUpdater::bundleName;
        if (item != bundle) name += "/" + item.lexically_relative(bundle).generic_string();
        Entry entry(archive_entry_new());
        archive_entry_set_pathname(entry.get(), name.c_str());
        // Keeps the file type and the rwx bits and drops setuid, setgid and sticky, which
        // extract() refuses: 04755 becomes 0755.
        archive_entry_set_mode(entry.get(), st.st_mode & (S_IFMT | 0777));
        archive_entry_set_mtime(entry.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        archive_entry_set_uid(entry.get(), 0);
        archive_entry_set_gid(entry.get(), 0);
        if (S_ISLNK(st.st_mode)) archive_entry_set_symlink(entry.get(), fs::read_symlink(item).c_str());
        // The size goes into the tar header, so it must be set before the header is written.
        if (S_ISREG(st.st_mode)) archive_entry_set_size(entry.get(), st.st_size);
        if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK) {
            throw std::runtime_error("cannot archive " + name + ": " + errorOf(writer.get()));
        }
        if (!S_ISREG(st.st_mode)) continue;
        int fd = ::open(item.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), item.string());
        for (;;) {
            ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // Saved first because close() may overwrite errno.
                int error = errno;
                ::close(fd);
                throw std::system_error(error, std::generic_category(), item.string());
            }
            if (n == 0) break;
            if (archive_write_data(writer.get(), buffer.data(), static_cast<size_t>(n)) < 0) {
                ::close(fd);
                throw std::runtime_error("cannot archive " + name + ": " + errorOf(writer.get()));
            }
        }
        ::close(fd);
    }
    // Closing writes out the remaining data and the end of the archive. The handle's deleter would
    // drop an error here, and write() would then rename an incomplete file.
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        throw std::runtime_error("cannot finish " + archivePath.string() + ": " + errorOf(writer.get()));
    }
}

}  // namespace

}  // namespace BundleArchive
