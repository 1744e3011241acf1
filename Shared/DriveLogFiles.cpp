/*
 * Reads the daily series back from disk and prepares outside text for log lines. parseName decides
 * what belongs to the series; a name it refuses is never counted, pruned or used to number the
 * next file. files() keeps nothing between calls: it lists the directory anew and sorts by day and
 * number, so the last entry is the newest, which numbering relies on. The text half decodes UTF-8
 * scalar by scalar for escaping, and redactedName splits a name before it escapes the parts.
 */
#include "Shared/DriveLog.h"

#include "Platform/LocalTime.h"
#include "Platform/Unicode.h"
#include "Shared/DriveSettings.h"
#include "Shared/DriveSharedState.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace fs = std::filesystem;

namespace DriveLog {

namespace {
// ASCII digits only, whatever the locale, and defined for negative char values too.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The daily series: "dddd-dd-dd_NNN.log". Three digits as the names are written up to 999; a day
// that overflows them goes on with 1000, 1001…, which the listing must keep reading so that rollover
// and retention go on working. A longer number with a leading zero is not one of ours.
std::optional<std::pair<std::string, std::int64_t>> parseName(const std::string& name) {
    static const std::string suffix = ".log";
    // The shortest name has 18 characters; this keeps the fixed indexes and the subtraction below
    // within the text.
    if (name.size() < 10 + 1 + 3 + suffix.size()) return std::nullopt;
    // Only the shape of the day is tested, not the calendar: month 13 would pass.
    for (std::size_t i = 0; i < 10; ++i) {
        bool dash = (i == 4 || i == 7);
        if (dash ? name[i] != '-' : !isDigit(name[i])) return std::nullopt;
    }
    if (name[10] != '_') return std::nullopt;
    if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return std::nullopt;
    // "yyyy-MM-dd_1000.log" has 19 characters, so 19 - 11 - 4 leaves the four digits "1000".
    std::string digits = name.substr(11, name.size() - 11 - suffix.size());
    // Eighteen digits always fit a signed 64-bit number, so stoll cannot throw below.
    if (digits.size() < 3 || digits.size() > 18) return std::nullopt;
    if (!std::all_of(digits.begin(), digits.end(), isDigit)) return std::nullopt;
    // Keeps one spelling per number: "012" is 12, while "0012" would be a second name for it.
    if (digits.size() > 3 && digits[0] == '0') return std::nullopt;
    return std::make_pair(name.substr(0, 10), static_cast<std::int64_t>(std::stoll(digits)));
}

std::int64_t sizeOf(const fs::path& p) {
    struct stat st {};
    // A file removed since it was listed counts as 0 bytes rather than failing the listing.
    if (::stat(p.c_str(), &st) != 0) return 0;
    return static_cast<std::int64_t>(st.st_size);
}
}  // namespace

// Days have a fixed width, so comparing them as text is comparing them in time. Numbers must be
// compared as numbers: as text "1000" would sort before "999".
bool File::operator<(const File& other) const {
    if (day != other.day) return day < other.day;
    return sequence < other.sequence;
}

std::vector<File> files() {
    std::vector<File> result;
    fs::path dir = logsDirectory();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A folder that does not exist yet is an empty listing, not an error.
    if (ec) return result;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        auto parsed = parseName(name);
        if (!parsed) continue;
        fs::path url = dir / name;
        result.push_back(File{url, parsed->first, parsed->second, sizeOf(url)});
    }
    std::sort(result.begin(), result.end());
    return result;
}

std::vector<File> files(const std::string& day) {
    std::vector<File> all = files();
    std::vector<File> result;
    for (auto& f : all) {
        // Taken in listing order, so the result stays sorted and back() is the day's highest
        // number.
        if (f.day == day) result.push_back(std::move(f));
    }
    return result;
}

std::int64_t totalSize() {
    std::int64_t total = 0;
    for (const auto& f : files()) total += f.size;
    return total;
}

std::vector<std::string> tail(const fs::path& url, std::int64_t maxBytes) {
    std::vector<std::string> lines;
    // A negative limit would put the start past the end of the file; zero starts at the end.
    if (maxBytes < 0) maxBytes = 0;
    int fd = ::open(url.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return lines;
    off_t end = ::lseek(fd, 0, SEEK_END);
    std::int64_t size = end < 0 ? 0 : static_cast<std::int64_t>(end);
    // With 1000 bytes and a limit of 300 reading starts at 700; a file no longer than the limit is
    // read from 0, and its first line is kept.
    std::int64_t start = maxBytes < size ? size - maxBytes : 0;
    if (::lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) {
        ::close(fd);
        return lines;
    }
    std::string data;
    char buf[65536];
    // Reads to the end as it is now, so lines appended since the size was taken are included.
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            ::close(fd);
            // A read error discards what was collected; callers get no partial tail.
            return {};
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (data.empty()) return lines;
    // The start may fall inside a multi-byte character, so the decoding has to cope with broken
    // bytes.
    std::string text = Platform::Unicode::decodeLossy(data);
    std::size_t pos = 0;
    // "a\n\nb\n" gives "a" and "b": empty lines are skipped, and after the last break pos equals
    // the size, finds nothing and ends the loop. A last line without a break is returned too.
    while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::size_t stop = nl == std::string::npos ? text.size() : nl;
        if (stop > pos) lines.push_back(text.substr(pos, stop - pos));
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    // Reading from the middle may begin inside a line; drop that first piece.
    if (start > 0 && !lines.empty()) lines.erase(lines.begin());
    return lines;
}

std::vector<std::string> pruneExpiredFiles(Platform::TimePoint now) {
    std::vector<std::string> removed;
    auto cutoff = Platform::LocalTime::addingDays(now, -retentionDays);
    if (!cutoff) return removed;
    std::string cutoffDay = Platform::LocalTime::day(*cutoff);
    for (const auto& f : files()) {
        // The cutoff day itself is kept. Only a successful unlink is reported, so when two
        // programs prune at once each file is named by one of them.
        if (f.day < cutoffDay && ::unlink(f.url.c_str()) == 0) removed.push_back(f.id());
    }
    return removed;
}

std::vector<std::string> migrateLegacyLogs() {
    std::vector<std::string> moved;
    fs::path state = DriveSharedState::stateDirectory();
    // The order matters when both files were last modified on one day: "fplog.1.txt" gets the
    // lower number.
    for (const char* legacy : {"fplog.1.txt", "fplog.txt"}) {
        fs::path source = state / legacy;
        struct stat st {};
        if (::stat(source.c_str(), &st) != 0) continue;
        Platform::TimePoint modified =
            Platform::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec)) +
            std::chrono::duration_cast<Platform::TimePoint::duration>(std::chrono::nanoseconds(st.st_mtim.tv_nsec));
        std::string day = Platform::LocalTime::day(modified);
        // Listed again for each file, so the second sees the first one's new name; after 000 to
        // 002 the number is 3.
        auto dayFiles = files(day);
        std::int64_t number = dayFiles.empty() ? 0 : dayFiles.back().sequence + 1;
        ensureLogsDirectory();
        std::string name = fileName(day, number);
        fs::path target = logsDirectory() / name;
        // Never replace a file of the series: a legacy file is only moved into a free name.
        if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            moved.push_back(name);
        }
    }
    return moved;
}

namespace {

// Controls (line breaks among them), the line and paragraph separators, and the marks, embeddings,
// overrides and isolates of the bidirectional algorithm.
bool isEscapedInLog(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The scalar starting at `at` and its length in bytes; nothing for bytes that are not UTF-8.
std::optional<std::pair<char32_t, std::size_t>> scalarAt(std::string_view text, std::size_t at) {
    // `at` must lie inside the text.
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
    if (length == 0 || at + length > text.size()) return std::nullopt;
    // The mask keeps the lead byte's payload bits. For C3 A9 the length is 2 and the mask 0x1F,
    // leaving 3; then (3 << 6) | 0x29 is 0xE9. The overlong C0 8A decodes to 0xA and is thus
    // escaped like a line break.
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        c = (c << 6) | (next & 0x3F);
    }
    return std::make_pair(c, length);
}

}  // namespace

std::string escapedForLog(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        auto scalar = scalarAt(text, at);
        if (!scalar) {  // not UTF-8: passed on as it is, it cannot break a line
            // Advances a single byte, so a control character right after a broken one is still
            // recognised.
            out += text[at++];
            continue;
        }
        const auto [c, length] = *scalar;
        if (isEscapedInLog(c)) {
            out += "\\u{";
            for (int shift = 12; shift >= 0; shift -= 4) out += digits[(c >> shift) & 0xF];
            out += '}';
        } else {
            out.append(text, at, length);
        }
        at += length;
    }
    return out;
}

std::string redactedName(std::string_view name) {
    std::string_view lastComponent = name;
    // The extension is sought after the last slash only, so "a.b/c" has none and becomes "a…(5)".
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) lastComponent = name.substr(slash + 1);
    std::string_view ext;
    // A dot at the very end starts no extension and is counted with the base.
    if (auto dot = lastComponent.rfind('.'); dot != std::string_view::npos && dot + 1 < lastComponent.size()) {
        ext = lastComponent.substr(dot + 1);
    }
    // The base keeps the folders: "docs/plan.txt" gives "docs/plan", hence "d…(9).txt". For ".pdf"
    // it is empty, giving "…(0).pdf".
    std::string_view base = ext.empty() ? name : name.substr(0, name.size() - ext.size() - 1);
    std::string out;
    // What is kept of a name from outside is escaped, so a name cannot forge a line or reorder one.
    if (!base.empty()) {
        out = escapedForLog(Platform::Unicode::firstGrapheme(base)) + "…(" +
              std::to_string(Platform::Unicode::graphemeCount(base)) + ")";
    } else {
        out = "…(0)";
    }
    if (!ext.empty()) {
        out += ".";
        out += escapedForLog(ext);
    }
    return out;
}

std::string nameForLog(std::string_view name) {
    return DriveSettings::verboseLogging() ? escapedForLog(name) : redactedName(name);
}

}  // namespace DriveLog
