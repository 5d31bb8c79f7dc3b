#pragma once

// URL parsing for the agent's own addresses (the service address, links the page opens, deep
// links), on libcurl's URL API.
//
// The adapter gives what the callers rely on from the WHATWG URL rules: the scheme is
// lower-cased; the host of a special scheme is put through IDNA ("MÜNCHEN.de" is
// "xn--mnchen-3ya.de", whatever the process locale) and lower-cased, while the host of any other
// scheme keeps its case ("tavrelptc://AUTH" has the host "AUTH"); a default port is dropped, "."
// and ".." path segments are resolved, an http or https URL with an empty path serialises with
// the path "/", and a text that is not an absolute URL (a NUL in it included) is refused with the
// parser's own description of the fault. Any scheme is accepted. The serialised text parses back
// to the same URL.
// A scheme other than WHATWG's special ones (http, https, ws, wss, ftp, file) may come without an
// authority: "mailto:someone@example.com" has no host and the opaque path "someone@example.com",
// "x:/a/b" no host and the path "/a/b". With "//" it needs a host ("x://" and "x:///a" are
// refused).
//
// join_url builds the agent's endpoint addresses from the configured base.

#include <tavrel/result/result.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::service_base {

class Url {
public:
    // An absolute URL, or the parser's description of why `text` is none.
    static Result<Url> parse(std::string_view text);

    std::string const& scheme() const { return m_scheme; } // lower case, without ":"
    std::string const& host() const { return m_host; }     // empty when the URL has none
    std::optional<std::uint16_t> port() const { return m_port; } // absent when default or none
    std::string const& path() const { return m_path; }     // "/" or "" or "/a/b" (or opaque)
    std::optional<std::string> const& query() const { return m_query; }       // without "?"
    std::optional<std::string> const& fragment() const { return m_fragment; } // without "#"

    // The serialised form ("https://example.com/a?b#c").
    std::string const& text() const { return m_text; }

private:
    Url() = default;
    // One reading of `text` by curl and the WHATWG rules above.
    static Result<Url> parse_once(std::string_view text);
    // The URL "scheme:rest" of a scheme that is not special, where `rest` does not begin with "//".
    static Result<Url> parse_without_authority(std::string const& scheme, std::string_view rest);

    std::string m_scheme;
    std::string m_host;
    std::optional<std::uint16_t> m_port;
    std::string m_path;
    std::optional<std::string> m_query;
    std::optional<std::string> m_fragment;
    std::string m_text;
};

// `base` without its trailing "/", one "/", then `path` without its leading "/"; nothing else is
// changed, so an empty base gives "/" and the path.
std::string join_url(std::string_view base, std::string_view path);

// The endpoint `path` below a parsed base: join_url of the base's text and `path`, read again by
// the parser, so that libcurl is handed a URL in the parser's form (a space in `path` escaped,
// say). The joined text itself when that does not parse, for libcurl to refuse.
std::string join_url(Url const& base, std::string_view path);

// One URL component: every byte that is not an ASCII letter, an ASCII digit, "-", ".", "_" or
// "~" becomes "%" and two upper-case hexadecimal digits ("a b:" -> "a%20b%3A").
std::string percent_encode(std::string_view text);

} // namespace tavrel::service_base
