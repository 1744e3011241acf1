/*
 * Turns a multipart/form-data body into one ChunkForm, or throws MultipartError at the first
 * departure from the expected form. The boundary comes from the content type; parseChunkForm then
 * works in two passes, first cutting the body into parts with their headers, then matching the
 * parts by name to the fields of the form. The parts' contents are views into the body, which must
 * therefore outlive them.
 */
#include "Emulator/Multipart.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <vector>

namespace Emulator::Multipart {
namespace {

// The lambda takes an unsigned char because tolower is undefined for negative values, which a
// plain char above 127 can be.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The value of one parameter (name="x" or name=x) of a header value such as Content-Disposition.
std::optional<std::string> parameter(std::string_view value, std::string_view name) {
    // Starts at the first ';' and so passes over the leading value, such as "form-data". Without a
    // ';' the loop never runs and the parameter counts as absent.
    std::size_t at = value.find(';');
    while (at != std::string_view::npos && at < value.size()) {
        ++at;
        std::size_t eq = value.find('=', at);
        if (eq == std::string_view::npos) return std::nullopt;
        std::string key = lower(trim(value.substr(at, eq - at)));
        std::size_t v = eq + 1;
        while (v < value.size() && value[v] == ' ') ++v;
        std::string parsed;
        // A quoted value runs to the next quote, so a ';' inside it belongs to the value:
        // filename="a;b" gives a;b. The search for the next parameter resumes behind the closing
        // quote.
        if (v < value.size() && value[v] == '"') {
            std::size_t close = value.find('"', v + 1);
            if (close == std::string_view::npos) throw MultipartError("unterminated quoted parameter");
            parsed = std::string(value.substr(v + 1, close - v - 1));
            at = value.find(';', close + 1);
        } else {
            // An unquoted value ends at the next ';' or at the end of the text; in the latter case
            // `at` becomes npos and ends the loop.
            std::size_t semicolon = value.find(';', v);
            parsed = std::string(trim(value.substr(v, semicolon == std::string_view::npos ? std::string_view::npos : semicolon - v)));
            at = semicolon;
        }
        if (key == lower(name)) return parsed;
    }
    return std::nullopt;
}

// `content` points into the body being parsed, while the header texts are copies.
struct Part {
    std::map<std::string, std::string> headers;  // lower-case names
    std::string_view content;
};

// At most 18 digits: the largest such number, 999999999999999999, fits std::int64_t, so stoll
// can't overflow. Signs, spaces and empty text are refused; "007" gives 7.
std::int64_t decimal(std::string_view text, const char* what) {
    if (text.empty() || text.size() > 18 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw MultipartError(std::string(what) + " is not a decimal number");
    return std::stoll(std::string(text));
}

}  // namespace

std::string boundaryOf(std::string_view contentType) {
    std::size_t semicolon = contentType.find(';');
    if (lower(trim(contentType.substr(0, semicolon))) != "multipart/form-data")
        throw MultipartError("content type is not multipart/form-data");
    auto boundary = parameter(contentType, "boundary");
    // MIME allows a boundary of at most 70 characters.
    if (!boundary || boundary->empty() || boundary->size() > 70) throw MultipartError("missing or invalid boundary");
    return *boundary;
}

ChunkForm parseChunkForm(std::string_view contentType, std::string_view body) {
    const std::string boundary = boundaryOf(contentType);
    const std::string opening = "--" + boundary + "\r\n";
    // The line break before a boundary belongs to the boundary, not to the contents: with boundary
    // B, "abc\r\n--B" yields "abc". The first boundary has no line break before it, hence the
    // separate `opening`.
    const std::string delimiter = "\r\n--" + boundary;
    if (body.substr(0, opening.size()) != opening) throw MultipartError("body does not start with the boundary");
    std::size_t at = opening.size();
    std::vector<Part> parts;
    for (;;) {
        std::size_t headerEnd = body.find("\r\n\r\n", at);
        // A part without headers starts directly with the blank line.
        Part part;
        // Must be tested before headerEnd is used, since the search above may have found a blank
        // line further on, inside the contents. Such a part is still refused in the second pass,
        // for its missing Content-Disposition.
        if (body.substr(at, 2) == "\r\n") {
            headerEnd = at;
            at += 2;
        } else {
            if (headerEnd == std::string_view::npos) throw MultipartError("part headers are not terminated");
            std::string_view headers = body.substr(at, headerEnd - at);
            std::size_t lineStart = 0;
            // The view stops before the blank line, so the last header has no line break and
            // leaves through the break below. In "A: 1\r\nB: 2" the first line ends at 4, the
            // second starts at 6 and is the last.
            while (lineStart <= headers.size()) {
                std::size_t lineEnd = headers.find("\r\n", lineStart);
                std::string_view line = headers.substr(lineStart, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - lineStart);
                std::size_t colon = line.find(':');
                if (colon == std::string_view::npos) throw MultipartError("malformed part header line");
                // Names are stored in lower case, which the lookup of "content-disposition" below
                // relies on. If a name repeats, the later value replaces the earlier.
                part.headers[lower(trim(line.substr(0, colon)))] = std::string(trim(line.substr(colon + 1)));
                if (lineEnd == std::string_view::npos) break;
                lineStart = lineEnd + 2;
            }
            at = headerEnd + 4;
        }
        // `at` stands at the first byte of the contents, so an empty part finds the delimiter
        // right there and gets an empty view.
        std::size_t end = body.find(delimiter, at);
        if (end == std::string_view::npos) throw MultipartError("part is not closed by the boundary");
        part.content = body.substr(at, end - at);
        parts.push_back(std::move(part));
        at = end + delimiter.size();
        // After a boundary only "--" (the end) or a line break (another part) may follow.
        if (body.substr(at, 2) == "--") {
            at += 2;
            // The closing boundary ends its line like every other one.
            if (body.substr(at) != "\r\n") throw MultipartError("the closing boundary is not followed by exactly one line break");
            break;
        }
        if (body.substr(at, 2) != "\r\n") throw MultipartError("boundary is not followed by a line break");
        at += 2;
    }

    ChunkForm form;
    bool haveChunk = false, haveIndex = false, haveTotal = false;
    for (const Part& part : parts) {
        auto disposition = part.headers.find("content-disposition");
        if (disposition == part.headers.end()) throw MultipartError("part without Content-Disposition");
        std::string_view value = disposition->second;
        if (lower(trim(value.substr(0, value.find(';')))) != "form-data") throw MultipartError("part is not form-data");
        auto name = parameter(value, "name");
        if (!name) throw MultipartError("part without a name");
        // Each flag does two jobs: it refuses a second part of the same name here, and shows after
        // the loop whether the part came at all.
        auto once = [&](bool& seen) {
            if (seen) throw MultipartError("part \"" + *name + "\" appears twice");
            seen = true;
        };
        if (*name == "chunk") {
            once(haveChunk);
            // The filename only has to be present; its value is not used.
            if (!parameter(value, "filename")) throw MultipartError("part \"chunk\" is not a file part");
            form.chunk = part.content;
        } else if (*name == "chunkIndex") {
            once(haveIndex);
            form.chunkIndex = decimal(part.content, "chunkIndex");
        } else if (*name == "chunkTotal") {
            once(haveTotal);
            form.chunkTotal = decimal(part.content, "chunkTotal");
        } else {
            throw MultipartError("unexpected part \"" + *name + "\"");
        }
    }
    if (!haveChunk || !haveIndex || !haveTotal) throw MultipartError("parts chunk, chunkIndex and chunkTotal are required");
    // Indexes count from 1: with a total of 3, indexes 1 to 3 pass, while 0 and 4 are refused.
    // LogUploads::receiveChunk depends on the total being at least 1.
    if (form.chunkTotal < 1 || form.chunkIndex < 1 || form.chunkIndex > form.chunkTotal)
        throw MultipartError("chunkIndex must lie between 1 and chunkTotal");
    return form;
}

}  // namespace Emulator::Multipart
