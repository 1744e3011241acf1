/*
 * Handles UTF-8 text in two ways. Validation and conversion to and from scalars run on the local
 * pair decodeOne and appendUtf8, while composition, lower case and character breaks go through
 * ICU's UTF-16 strings. Counting and prefixes share forEachGrapheme, whose callback returns false
 * to stop early. Positions in the ICU part are UTF-16 units, not bytes of the input, so pieces are
 * cut from the ICU string and converted back.
 */
#include <algorithm>
#include "Platform/Unicode.h"

#include <memory>
#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace Platform::Unicode {

namespace {
// One step of a UTF-8 decoder. Answers the scalar and the number of bytes consumed; an invalid
// sequence consumes its maximal subpart and answers U+FFFD (the usual substitution practice).
std::pair<char32_t, std::size_t> decodeOne(std::string_view s, std::size_t i, bool& valid) {
    // Plain char may be signed, which would make bytes from 0x80 up negative and break the range
    // tests below.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    valid = true;
    if (b0 < 0x80) return {b0, 1};
    std::size_t need = 0;
    char32_t cp = 0;
    // Limits for the second byte. E0 and F0 raise the lower one to refuse overlong forms, ED
    // lowers the upper one to refuse surrogates, and F4 lowers it to refuse values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) { need = 1; cp = b0 & 0x1F; }
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2; cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3; cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // Stray continuation bytes, C0, C1 and F5 to FF end up here. Consuming one byte keeps the
        // callers' loops moving.
        valid = false;
        return {0xFFFD, 1};
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= s.size()) { valid = false; return {0xFFFD, k}; }
        unsigned char b = byte(i + k);
        unsigned char l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
        // The offending byte is not consumed but decoded afresh: E2 82 41 gives one U+FFFD for two
        // bytes, then "A".
        if (b < l || b > h) { valid = false; return {0xFFFD, k}; }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1};
}

// Expects a real scalar. Surrogates and values above U+10FFFF are not caught here; fromScalars
// replaces them before the call.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) out += static_cast<char>(c);
    else if (c < 0x800) { out += static_cast<char>(0xC0 | (c >> 6)); out += static_cast<char>(0x80 | (c & 0x3F)); }
    else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

icu::UnicodeString toICU(std::string_view utf8) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

std::string fromICU(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Calls f with the text and the half-open range of one character after another, until f returns
// false or the text ends.
template <typename F>
void forEachGrapheme(std::string_view utf8, F&& f) {
    icu::UnicodeString text = toICU(utf8);
    UErrorCode status = U_ZERO_ERROR;
    // The root locale keeps the breaks independent of the user's language settings.
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) {
        // Without break data every code point counts as one character.
        for (int32_t i = 0; i < text.length();) {
            // Moves by a whole code point, so a surrogate pair is not cut in two.
            int32_t next = text.moveIndex32(i, 1);
            if (!f(text, i, next)) return;
            i = next;
        }
        return;
    }
    it->setText(text);
    int32_t start = it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
        if (!f(text, start, end)) return;
    }
}
}  // namespace

bool isAscii(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool isValidUtf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        bool valid = true;
        auto [cp, n] = decodeOne(bytes, i, valid);
        (void)cp;
        if (!valid) return false;
        i += n;
    }
    return true;
}

std::string decodeLossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        bool valid = true;
        auto [cp, n] = decodeOne(bytes, i, valid);
        // Valid sequences are copied byte for byte, so valid input comes back unchanged.
        if (valid) out.append(bytes.substr(i, n));
        else appendUtf8(out, 0xFFFD);
        i += n;
    }
    return out;
}

std::u32string toScalars(std::string_view utf8) {
    std::u32string out;
    for (std::size_t i = 0; i < utf8.size();) {
        bool valid = true;
        auto [cp, n] = decodeOne(utf8, i, valid);
        // For an invalid sequence cp already holds U+FFFD, so the flag needs no test.
        out += cp;
        i += n;
    }
    return out;
}

std::string fromScalars(std::u32string_view scalars) {
    std::string out;
    for (char32_t c : scalars) appendUtf8(out, (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) ? 0xFFFD : c);
    return out;
}

std::string nfc(std::string_view utf8) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    // When ICU cannot supply its composition data the input is returned as it is, and
    // canonicallyEqual then amounts to a comparison of bytes.
    if (U_FAILURE(status) || n == nullptr) return std::string(utf8);
    icu::UnicodeString result = n->normalize(toICU(utf8), status);
    if (U_FAILURE(status)) return std::string(utf8);
    return fromICU(result);
}

// Equal bytes skip the costlier composition. Otherwise C3 A9 and 65 CC 81, both "é", compare equal
// once composed.
bool canonicallyEqual(std::string_view a, std::string_view b) { return a == b || nfc(a) == nfc(b); }

std::size_t graphemeCount(std::string_view utf8) {
    std::size_t count = 0;
    forEachGrapheme(utf8, [&](const icu::UnicodeString&, int32_t, int32_t) {
        ++count;
        return true;
    });
    return count;
}

std::string prefixGraphemes(std::string_view utf8, std::size_t count) {
    std::string out;
    std::size_t taken = 0;
    // The callback appends before it tests the count, so without this return a count of 0 would
    // still yield one character.
    if (count == 0) return out;
    forEachGrapheme(utf8, [&](const icu::UnicodeString& text, int32_t start, int32_t end) {
        out += fromICU(text.tempSubStringBetween(start, end));
        // With a count of 2 the first call answers 1 < 2 and goes on, the second 2 < 2 and stops.
        return ++taken < count;
    });
    return out;
}

std::string firstGrapheme(std::string_view utf8) { return prefixGraphemes(utf8, 1); }

bool isLetterMarkOrNumber(char32_t c) {
    // The mask has one bit set, that of the scalar's general category, so a single test covers the
    // three groups.
    int32_t mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

bool isWhitespace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

std::string trimmingWhitespace(std::string_view utf8) {
    // Working on scalars makes a space of several bytes, such as U+3000, one element. Invalid
    // sequences come back as U+FFFD, even in the middle of the text.
    std::u32string s = toScalars(utf8);
    std::size_t b = 0, e = s.size();
    while (b < e && isWhitespace(s[b])) ++b;
    while (e > b && isWhitespace(s[e - 1])) --e;
    return fromScalars(std::u32string_view(s).substr(b, e - b));
}

std::string lowercased(std::string_view utf8) {
    icu::UnicodeString text = toICU(utf8);
    // In the root locale "I" becomes "i" even on a system set to Turkish.
    text.toLower(icu::Locale::getRoot());
    return fromICU(text);
}

}  // namespace Platform::Unicode

namespace Platform::Unicode {

bool hasNumericValue(char32_t c) { return u_getNumericValue(static_cast<UChar32>(c)) != U_NO_NUMERIC_VALUE; }

}  // namespace Platform::Unicode
