/*
 * Downloads an update archive, unpacks and verifies the application in it, and starts a shell
 * script that swaps it in once the running process has ended. Everything passes through one work
 * folder: prepareWorkDirectory empties it, download and extractApp fill it, verify checks the
 * extracted copy, and launchInstaller writes the script there. The script outlives the process, so
 * it reports failure through a marker file that takeFailureMarker reads on a later launch. The
 * work folder must therefore stay untouched until the script has finished. External tools run
 * through runProcess, which waits for them and collects their output.
 */
#include "VelmoraDrive/Update/DriveUpdater.h"

#include "Platform/Bundle.h"
#include "Platform/Environment.h"
#include "Platform/Files.h"
#include "Platform/Process.h"
#include "Platform/SafePath.h"
#include "Platform/Unicode.h"
#include "Shared/DriveAPIError.h"
#include "VelmoraDrive/Update/BundleArchive.h"
#include "VelmoraDrive/Update/DriveUpdateService.h"
#include "VelmoraDrive/Update/UpdateAddress.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>

extern char** environ;

namespace fs = std::filesystem;

std::string decodeUTF8Repairing(std::string_view bytes) { return Platform::Unicode::decodeLossy(bytes); }

namespace DriveUpdater {

namespace {

constexpr std::chrono::seconds downloadIdleLimit{120};
// Ten redirects are followed, which makes at most eleven requests; a redirect in the eleventh
// answer throws.
constexpr int maximumRedirects = 10;

// Only these statuses lead to another request. Any other 3xx, such as 304, ends in download as an
// HTTP error.
bool isRedirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// A file in the work folder that goes away unless it is kept.
class PendingFile {
public:
    explicit PendingFile(fs::path path) : path_(std::move(path)) {}
    // Runs on every way out of a pass through the download loop: an exception, a followed redirect
    // or an error status. The error_code form is used because a destructor must not throw.
    ~PendingFile() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove(path_, ignored);
    }
    // Two copies would both remove the same file, so copying is ruled out.
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    const fs::path& path() const { return path_; }
    void release() { path_.clear(); }

private:
    fs::path path_;
};

// Takes the part after the last slash of the decoded path, so a path ending in "/v2/app.tar.gz"
// gives "app.tar.gz". The name comes from the server's data and is joined to the work folder, so
// one that is not a safe single component is replaced by the fallback.
fs::path archiveName(const std::string& url) {
    auto path = UpdateAddress::decodedPath(url).value_or("");
    std::string last = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    return Platform::SafePath::isSafeComponent(last) ? fs::path(last) : fs::path(fallbackArchiveName);
}

// Removes a tree that may hold folders without write or search permission for their owner (an
// archive may make them so): each folder is opened up before its contents go.
void removeTree(const fs::path& path) {
    std::error_code ec;
    // Looks at the entry itself without following it, so a symlink in the tree is removed as a
    // link and its target is left alone.
    auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) return;
    if (fs::is_directory(status)) {
        ::chmod(path.c_str(), static_cast<mode_t>(status.permissions() & fs::perms::mask) | S_IRWXU);
        // The names are collected first, so the folder is not changed while it is being iterated.
        std::vector<fs::path> children;
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
        for (const auto& child : children) removeTree(child);
    }
    // Removes a file, a link or a folder that is empty by now. Errors are ignored throughout, so a
    // caller cannot assume that the tree is gone.
    fs::remove(path, ec);
}

// Follows the shell's convention for signals: a process killed by SIGKILL (9) gives 137. The value
// -1 is also what runProcess returns when it could not run the program.
int exitStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

// ---- UpdateError ----

UpdateError::UpdateError(Case c, std::string payload, std::string actual)
    : case_(c), payload_(std::move(payload)), actual_(std::move(actual)), description_(localizedDescription()) {}

// The constructor calls this while initialising description_, so case_, payload_ and actual_ must
// be declared before that member. For versionMismatch the payload is the announced version and
// actual_ the one found in the bundle.
std::string UpdateError::localizedDescription() const {
    switch (case_) {
        case Case::badArchive: return "ダウンロードしたファイルを展開できません: " + payload_;
        case Case::signature: return "ダウンロードしたアプリの署名を確認できません: " + payload_;
        case Case::versionMismatch:
            return "ダウンロードしたアプリの版（" + actual_ + "）が案内（" + payload_ + "）と一致しません。";
        case Case::install: return "更新の適用を開始できません: " + payload_;
        case Case::permission:
            return "アプリを置き換える権限がありません（" + payload_ +
                   "）。管理者のアカウントで更新するか、管理者に依頼してください。";
        case Case::previousInstallFailed: return "前回の更新を適用できませんでした（" + payload_ + "）。";
        case Case::noDownloadURL: return "ダウンロード先が案内されていません。";
    }
    return {};
}

// ---- Places ----

fs::path appSupportDirectory() {
    // Creates the data home but not the VelmoraDrive folder inside it; prepareWorkDirectory
    // creates that along with its own.
    auto data = Platform::Environment::applicationSupportDirectory();
    if (!data) {
        throw fs::filesystem_error("no data home for the update", std::make_error_code(std::errc::no_such_file_or_directory));
    }
    fs::create_directories(*data);
    return *data / "VelmoraDrive";
}

// Reads the reason left by the installer script and removes the file, so that one failure is
// reported once. Having no data home counts as having no marker, because this must not stop a
// launch.
std::optional<std::string> takeFailureMarker(const std::optional<fs::path>& marker) {
    fs::path file;
    if (marker) {
        file = *marker;
    } else {
        try {
            file = appSupportDirectory() / failureMarkerName;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    auto text = Platform::Files::readAll(file);
    // A file that cannot be read or is not valid UTF-8 yields none and stays where it is.
    if (!text || !Platform::Unicode::isValidUtf8(*text)) return std::nullopt;
    std::error_code ignored;
    fs::remove(file, ignored);
    auto reason = Platform::Unicode::trimmingWhitespace(*text);
    // The marker's existence already means failure, so an empty one still gives a reason, a
    // placeholder text.
    return reason.empty() ? std::string("理由不明") : reason;
}

fs::path prepareWorkDirectory() {
    fs::path work = appSupportDirectory() / "update";
    // The last update's script, log and extracted copy are still here. removeTree is used since
    // the extracted folders may lack write permission for their owner. It must not run while an
    // installer script is still copying from this folder.
    removeTree(work);
    fs::create_directories(work);
    return work;
}

// ---- Download ----

fs::path download(const std::string& url, const fs::path& workFolder, Platform::Http::Session& session,
                  std::stop_token stop, std::uint64_t maximumBytes) {
    // Follows redirects by hand, one request per pass, so that each target goes through checkURL
    // before it is contacted.
    std::string current = url;
    for (int hop = 0;; ++hop) {
        Platform::Http::Request request;
        request.method = "GET";
        request.url = current;
        request.timeout = downloadIdleLimit;
        request.followRedirects = false;
        // Each pass gets its own partial file, which also receives the body of a redirect answer
        // and is removed when the loop continues. The final name appears only after a complete,
        // successful answer.
        PendingFile partial(workFolder / (".download-" + Platform::Files::randomHex(8)));
        request.downloadTo = partial.path();
        // The release information names no size; an application bundle is far below this, so only
        // a broken or hostile server reaches it.
        request.maxBodyBytes = maximumBytes;
        auto response = session.perform(request, stop);

        auto location = response.header("Location");
        // A redirect status without a Location header falls through to the status check below and
        // is thrown as an HTTP error.
        if (isRedirect(response.status) && location) {
            if (hop + 1 > maximumRedirects) {
                throw Platform::TransportError(Platform::TransportError::Kind::other, "too many redirects");
            }
            // A relative target is resolved against the address that sent it, not against the
            // first one.
            auto target = UpdateAddress::resolve(current, *location);
            if (!target) throw Platform::TransportError(Platform::TransportError::Kind::badURL, "a redirect to no address");
            Platform::Http::checkURL(*target);  // https only (http on loopback hosts)
            current = *target;
            continue;
        }
        // The body went to the partial file, so the error is given an empty one.
        if (response.status < 200 || response.status > 299) throw DriveAPIError::http(static_cast<int>(response.status), "");

        // Named after the address first asked for, since a redirect target may end in anything.
        fs::path destination = workFolder / archiveName(url);
        std::error_code ignored;
        // rename would replace a file but not a folder, so whatever holds the name is cleared
        // first. Both paths lie in the work folder, so the rename does not cross file systems.
        fs::remove_all(destination, ignored);
        fs::rename(partial.path(), destination);
        partial.release();
        return destination;
    }
}

// ---- Extraction ----

void detachDiskImage(const fs::path& mountPoint) { removeTree(mountPoint); }

// Unpacks into "mount", copies the bundle to "extracted" and removes "mount" again, on failure
// too. The returned copy is what verify checks and the installer later uses.
fs::path extractApp(const fs::path& archive, const fs::path& workFolder) {
    fs::path target = workFolder / "extracted";
    fs::path mount = workFolder / "mount";
    fs::create_directories(target);
    fs::create_directories(mount);

    try {
        BundleArchive::extract(archive, mount);
    } catch (...) {
        detachDiskImage(mount);
        throw;
    }
    fs::path mounted = mount / bundleName;
    std::error_code ec;
    // Tests only that the entry exists; whether its content is right is for verify to decide.
    if (!fs::exists(fs::symlink_status(mounted / "Contents" / "Info.plist", ec))) {
        detachDiskImage(mount);
        throw UpdateError::badArchive("VelmoraDrive.app が見つかりません");
    }
    fs::path copy = target / bundleName;
    // The -a option keeps permissions and symlinks, which the manifest lists and verification
    // compares. The destination must not exist yet: cp would put the bundle inside an existing
    // folder, so the work folder has to be fresh.
    auto result = runProcess("/bin/cp", {"-a", mounted.string(), copy.string()});
    // Cleaned up before the status is looked at, so that a failed copy leaves nothing behind in
    // "mount" either.
    detachDiskImage(mount);
    if (result.status != 0) throw UpdateError::badArchive(result.output);
    return copy;
}

// ---- Verification ----

void verify(const fs::path& app, const std::string& announcedVersion) {
    verify(app, announcedVersion, CodeSignature::Trust::configured());
}

void verify(const fs::path& app, const std::string& announcedVersion, const CodeSignature::Trust& trust) {
    // The signature comes first, so that the version read next comes from an Info.plist that the
    // manifest covers.
    CodeSignature::verify(app, trust);
    // A bundle without a readable version counts as 0.0.0 and so fails against any announced
    // version above zero. The comparison is numeric: an announced 1.2 accepts a bundle that says
    // 1.2.0.
    std::string version = bundleShortVersion(app).value_or("0.0.0");
    if (DriveUpdateService::compareVersions(version, announcedVersion) != 0) {
        throw UpdateError::versionMismatch(announcedVersion, version);
    }
}

std::optional<std::string> bundleShortVersion(const fs::path& bundle) {
    auto info = Platform::Bundle::readInfoDictionary(bundle);
    if (!info) return std::nullopt;
    auto version = info->find("CFBundleShortVersionString");
    if (version == info->end() || !version->is_string()) return std::nullopt;
    return version->get<std::string>();
}

// ---- Installation ----

fs::path installLocation(const fs::path& installFolder) { return installFolder / bundleName; }

void checkWritable(const fs::path& location) {
    // The script appends text to this path and deletes recursively, so its form matters: with a
    // trailing slash, ".previous" would name an entry inside the bundle instead of a sibling.
    bool refused = !location.is_absolute() || !location.has_filename();
    for (const auto& component : location) {
        if (component == "." || component == "..") refused = true;
    }
    if (refused) throw UpdateError::install(location.string());

    fs::path parent = location.parent_path();
    // The parent needs write permission because the script renames the old bundle and creates the
    // new one there. AT_EACCESS tests the effective user, the one that file operations use.
    if (::faccessat(AT_FDCWD, parent.c_str(), W_OK, AT_EACCESS) != 0) throw UpdateError::permission(parent.string());
    struct stat st {};
    // A missing bundle is fine, as there is nothing to replace. An existing one must be writable,
    // since its contents are deleted once the new copy is in place.
    if (::lstat(location.c_str(), &st) == 0 && ::faccessat(AT_FDCWD, location.c_str(), W_OK, AT_EACCESS) != 0) {
        throw UpdateError::permission(location.string());
    }
}

std::string shellQuoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added and a new one opened: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    return out + "'";
}

std::string installScript(const fs::path& app, const fs::path& location, pid_t pid, const fs::path& marker) {
    // T is used only in a comment of the script. A line break in it would end that comment, and
    // the shell would run the rest as a command, so breaks become spaces.
    std::string T = location.string();
    for (char& c : T) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    const std::string P = std::to_string(pid);
    const std::string QT = shellQuoted(location.string());
    // The suffix is added before quoting, so that the whole path stays one shell word.
    const std::string QB = shellQuoted(location.string() + ".previous");
    const std::string QM = shellQuoted(marker.string());
    const std::string QN = shellQuoted(app.string());
    const std::string QX = shellQuoted(location.string() + "/Contents/bin/VelmoraDrive");
    // The script waits up to 60 seconds (120 times 0.5) for the old process, then sends TERM, and
    // KILL after 5 more. An old backup is deleted first, because mv would otherwise move the
    // bundle into it. The backup goes only after a complete copy; if the copy fails, the partial
    // bundle is removed and the backup moved back. fail writes its message to the marker and
    // starts whatever application is at the location.
    const std::vector<std::string> lines = {
        "#!/bin/sh",
        "# Velmora Drive の更新（DriveUpdater が生成）。アプリ終了後に " + T + " を差し替える",
        "for i in $(seq 1 120); do kill -0 " + P + " 2>/dev/null || break; sleep 0.5; done",
        "# 60 秒待っても旧アプリが終わらない（終了処理が止まった等）: 動いたままだと、差し替えても open が旧アプリを前面に出すだけで",
        "# 新しい版が起動しない（2026-10-19 Step 52）。終わらせてから差し替える",
        "if kill -0 " + P + " 2>/dev/null; then",
        "    echo \"旧アプリが終了しないため終了させます\"",
        "    kill -TERM " + P + " 2>/dev/null",
        "    for i in $(seq 1 10); do kill -0 " + P + " 2>/dev/null || break; sleep 0.5; done",
        "    kill -0 " + P + " 2>/dev/null && kill -KILL " + P + " 2>/dev/null",
        "    sleep 1",
        "fi",
        "BACKUP=" + QB,
        "fail() {",
        "    echo \"$1\" > " + QM,
        "    /usr/bin/setsid -f " + QX + " >/dev/null 2>&1 </dev/null",
        "    exit 1",
        "}",
        "rm -f " + QM,
        "rm -rf \"$BACKUP\"",
        "if [ -d " + QT + " ]; then mv " + QT + " \"$BACKUP\" || fail \"旧アプリを退避できません\"; fi",
        "if /bin/cp -a " + QN + " " + QT + "; then",
        "    rm -rf \"$BACKUP\"",
        "else",
        "    rm -rf " + QT + "; [ -d \"$BACKUP\" ] && mv \"$BACKUP\" " + QT,
        "    fail \"新しいアプリを配置できません\"",
        "fi",
        "/usr/bin/setsid -f " + QX + " >/dev/null 2>&1 </dev/null",
    };
    std::string script;
    // Line breaks go between the lines only, so the script ends without one.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) script.push_back('\n');
        script += lines[i];
    }
    return script;
}

void launchInstaller(const fs::path& app, const fs::path& workFolder, const fs::path& location, pid_t waitFor) {
    fs::path script = workFolder / "install.sh";
    // The script's output has to go to a file and not to the pipe it would inherit: runProcess
    // reads until every writer has closed the pipe, while the script waits for this process to
    // end, so each would wait for the other.
    fs::path log = workFolder / "install.log";
    fs::path marker = appSupportDirectory() / failureMarkerName;
    Platform::Files::writeAtomically(script, installScript(app, location, waitFor, marker), 0755);
    fs::permissions(script, static_cast<fs::perms>(0755));
    // The script outlives this process: immune to hang-ups, in the background of a shell that ends at once.
    auto result = runProcess("/bin/sh", {"-c", "nohup /bin/sh " + shellQuoted(script.string()) + " >" +
                                                   shellQuoted(log.string()) + " 2>&1 &"});
    // Status 0 says only that the shell put the script in the background. Whatever goes wrong in
    // the script later is reported through the marker.
    if (result.status == -1) throw UpdateError::install(result.output);
    if (result.status != 0) throw UpdateError::install("exit " + std::to_string(result.status));
}

// ---- Tools ----

ProcessResult runProcess(const std::string& executable, const std::vector<std::string>& arguments) {
    // Runs a program to its end and returns its status with its trimmed output. Failures of the
    // system calls come back as status -1 with the error text, not as exceptions.
    int pipeEnds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the child; the duplicates made below
    // for its output and error streams stay open there.
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return {-1, std::strerror(errno)};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);

    // posix_spawn wants mutable pointers, so the words are copied. The pointers are taken only
    // once the vector is complete, because growing it could move the strings.
    std::vector<std::string> words;
    words.reserve(arguments.size() + 1);
    words.push_back(executable);
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    Platform::Process::SpawnAttributes attributes;
    // Does not search PATH, so callers give a full path. The error is the return value; errno is
    // not used.
    int started = posix_spawn(&pid, executable.c_str(), &actions, attributes.get(), argv.data(), environ);
    // The child has its own copies by now. The parent's write end must be closed before the loop,
    // or read would never see the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    if (started != 0) {
        ::close(pipeEnds[0]);
        return {-1, std::strerror(started)};
    }

    std::string bytes;
    char buffer[65536];
    // Reads everything before waiting: a child that fills the pipe would block, and waiting for it
    // first would never end.
    for (;;) {
        ssize_t n = ::read(pipeEnds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeEnds[0]);

    int status = 0;
    // Collects the child so that no zombie remains; a wait interrupted by a signal is repeated.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return {-1, std::strerror(errno)};
    }
    return {exitStatus(status), Platform::Unicode::trimmingWhitespace(decodeUTF8Repairing(bytes))};
}

}  // namespace DriveUpdater
