#pragma once

// Conversions between UTF-8 and UTF-16, for the text that Windows interfaces take and give.

#include <string>
#include <string_view>

namespace tavrel::text {

// UTF-16 to UTF-8; a surrogate half that is not part of a valid pair becomes U+FFFD, so the
// conversion never fails.
std::string utf16_to_utf8(std::u16string_view units);

// The UTF-16 units up to (without) the first NUL of `units`; a null pointer gives the empty text.
std::u16string_view utf16_up_to_nul(char16_t const* units);

// UTF-8 to UTF-16 (ill-formed UTF-8 is read as U+FFFD). The result holds no terminating NUL of
// its own; `c_str()` gives the NUL-terminated form Windows expects.
std::u16string utf8_to_utf16(std::string_view text);

} // namespace tavrel::text
