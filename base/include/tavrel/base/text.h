#pragma once

// Small text rules shared by the services: URL components, UTF-8 repair, trimming.

#include <string>
#include <string_view>

namespace tavrel::base {

// One URL component: every byte that is not an ASCII letter, an ASCII digit, "-", ".", "_" or
// "~" becomes "%" and two upper-case hexadecimal digits ("a b:" -> "a%20b%3A").
std::string percent_encode(std::string_view text);

// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed UTF-8 sequence replaced by U+FFFD, one replacement per maximal
// ill-formed subpart (the WHATWG and Unicode "substitution of maximal subparts" practice).
std::string to_valid_utf8(std::string_view bytes);

// `text` without white space (Unicode White_Space) at either end.
std::string_view trim(std::string_view text);

} // namespace tavrel::base
