#pragma once

// Small text rules shared by the services: URL components. The Unicode rules (UTF-8 repair,
// trimming) are in <tavrel/text/unicode.h>.

#include <string>
#include <string_view>

namespace tavrel::base {

// One URL component: every byte that is not an ASCII letter, an ASCII digit, "-", ".", "_" or
// "~" becomes "%" and two upper-case hexadecimal digits ("a b:" -> "a%20b%3A").
std::string percent_encode(std::string_view text);

} // namespace tavrel::base
