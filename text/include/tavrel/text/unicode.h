#pragma once

// Unicode text rules on UTF-8, portable (no platform or library calls): well-formedness and repair,
// white space, full lower-casing and the alphanumeric class. The character tables are generated
// from the Unicode Character Database by generate_tables.py.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrel::text {

// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed UTF-8 sequence replaced by U+FFFD, one replacement per maximal
// ill-formed subpart (the WHATWG and Unicode "substitution of maximal subparts" practice).
std::string to_valid_utf8(std::string_view bytes);

// `text` without white space (Unicode White_Space) at either end.
std::string_view trim(std::string_view text);

// One code point read from UTF-8 at byte `at` (which must lie inside `bytes`): the character and
// the bytes it took. An ill-formed sequence reads as U+FFFD over its maximal ill-formed subpart.
struct DecodedCharacter {
    char32_t character;
    std::size_t length;
};
DecodedCharacter decode_utf8(std::string_view bytes, std::size_t at);

// Appends the UTF-8 form of `character`; a code point that is no Unicode scalar value (a surrogate,
// or above U+10FFFF) is written as U+FFFD.
void append_utf8(std::string& out, char32_t character);

// Full Unicode lower-casing, independent of any locale: each character's Lowercase_Mapping
// (SpecialCasing included, so U+0130 becomes "i" with U+0307), and a capital sigma becomes the final
// sigma where Final_Sigma holds: after a cased character and before none, case-ignorable characters
// skipped both ways. Ill-formed input is read as U+FFFD.
std::string to_lower_case(std::string_view text);

// Alphabetic (the derived property) or numeric (general category Nd, Nl or No).
bool is_alphanumeric(char32_t character);

// Unicode White_Space.
bool is_white_space(char32_t character);

} // namespace tavrel::text
