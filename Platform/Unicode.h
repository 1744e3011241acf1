#pragma once
// Unicode helpers on UTF-8 text (ICU underneath).
#include <cstddef>
#include <string>
#include <string_view>

namespace Platform::Unicode {

bool isValidUtf8(std::string_view bytes);
// Only ASCII bytes: such text is its own composed form.
bool isAscii(std::string_view bytes);
// Decodes bytes as UTF-8, each maximal invalid subpart replaced by U+FFFD.
std::string decodeLossy(std::string_view bytes);
// Canonical composition (NFC); canonically equivalent texts give the same bytes.
std::string nfc(std::string_view utf8);
bool canonicallyEqual(std::string_view a, std::string_view b);
// Full Unicode lower case (root locale). Valid UTF-8 only: invalid sequences become U+FFFD.
std::string lowercased(std::string_view utf8);
// User-perceived characters (extended grapheme clusters).
std::size_t graphemeCount(std::string_view utf8);
std::string firstGrapheme(std::string_view utf8);
// The first `count` grapheme clusters.
std::string prefixGraphemes(std::string_view utf8, std::size_t count);
// Decodes valid UTF-8 into scalars; invalid sequences become U+FFFD.
std::u32string toScalars(std::string_view utf8);
std::string fromScalars(std::u32string_view scalars);
// General category of a scalar: letter (L*), mark (M*), number (N*).
bool isLetterMarkOrNumber(char32_t c);
// Unicode gives the scalar a numeric value (ASCII and full-width digits, other scripts' digits,
// numerals such as Ⅻ or ½).
bool hasNumericValue(char32_t c);
// Unicode White_Space (spaces, line feeds, U+3000 ideographic space…).
bool isWhitespace(char32_t c);
// Text without leading and trailing Unicode white space.
std::string trimmingWhitespace(std::string_view utf8);

}  // namespace Platform::Unicode
