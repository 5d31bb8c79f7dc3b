#pragma once

// Service addresses that parse, but that libcurl refuses as they are written: every address the
// agent builds from one of them (account, stream, printer sync, status reports) must reach the
// loopback service all the same. Shared by the tests of each of those addresses.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace tavrel::auth::test {

struct AddressForm {
    std::string_view name;
    std::string_view form;   // "{port}" stands for the loopback service's port
    std::string_view prefix; // the path, percent-decoded, below which the requests arrive

    std::string address(std::uint16_t port) const
    {
        std::string text(form);
        auto const at = text.find("{port}");
        return text.replace(at, std::string_view("{port}").size(), std::to_string(port));
    }
};

inline void PrintTo(AddressForm const& form, std::ostream* out)
{
    *out << form.name;
}

inline constexpr AddressForm address_forms[] = {
    { "TrailingNewline", "http://127.0.0.1:{port}\n", "" },
    { "LeadingTab", "\thttp://127.0.0.1:{port}/", "" },
    { "TabInThePath", "http://127.0.0.1:{port}/ten\tant/", "/tenant" },
    { "SpaceInThePath", "http://127.0.0.1:{port}/tenant a/", "/tenant a" },
    { "NoSlashes", "http:127.0.0.1:{port}", "" },
    { "Backslashes", "http:\\\\127.0.0.1:{port}\\tenant\\", "/tenant" },
    { "UpperCaseScheme", "HTTP://127.0.0.1:{port}", "" },
};

} // namespace tavrel::auth::test
