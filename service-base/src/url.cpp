#include <tavrel/service_base/url.h>
#include <tavrel/result/result.h>

#include "hex.h"

#include <curl/curl.h>
#include <idn2.h>

#include <algorithm>
#include <charconv>
#include <memory>

// libcurl splits the URL, validates every part, resolves dot segments, normalises IPv4 hosts and
// drops default ports. This adapter adds the WHATWG rules curl does not follow: the host of a
// special scheme goes through IDNA (UTS #46, with libidn2, so that it does not depend on the
// process locale as curl's own conversion does) and is lower-cased, while the host of any other
// scheme keeps its case; spaces and other characters WHATWG escapes are percent-encoded per
// component; and a URL whose scheme is not one of WHATWG's special ones keeps an empty path,
// which curl always reports as "/". The text is then serialised from the parts, so that curl's
// "/" never shows up where the path is empty.
//
// Forms that curl refuses or reads otherwise are brought into shape before curl sees them: a
// special scheme followed by any number of slashes other than two ("http:example.com" is
// "http://example.com/"), a file URL without slashes ("file:a" is "file:///a"), and a URL of
// another scheme without an authority, whose path is then either opaque
// ("mailto:someone@example.com") or begins with one slash ("x:/a/b").
//
// A WHATWG parser reads its own serialisation back to the same URL, and so must this one: the
// callers hand the serialised text on (to libcurl, to the browser) as the URL they checked. Curl
// does some of its normalising before it decodes a part ("http://1%2e2/" has the host "1.2", whose
// IPv4 form "1.0.0.2" only a second reading gives), so the text is read again until it reads
// back to itself; a text that does not settle within a few readings is refused.

namespace tavrel::service_base {

namespace {

struct CurlUrlDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

std::optional<std::string> part_of(CURLU* handle, CURLUPart part)
{
    char* value = nullptr;
    if (curl_url_get(handle, part, &value, CURLU_NO_DEFAULT_PORT) != CURLUE_OK || value == nullptr)
        return std::nullopt;
    std::string copy(value);
    curl_free(value);
    return copy;
}

std::unexpected<std::string> refusal(CURLUcode code)
{
    return std::unexpected(std::string(curl_url_strerror(code)));
}

bool is_special_scheme(std::string_view scheme)
{
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp"
        || scheme == "file";
}

// What WHATWG removes before parsing: C0 controls and spaces at both ends, tabs and newlines
// anywhere.
std::string strip_for_parsing(std::string_view text)
{
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20)
        text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20)
        text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r')
            out += c;
    return out;
}

void lower_ascii(std::string& text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
}

// WHATWG's percent-encode sets for the components curl hands back unescaped. "%" is never in a
// set: escapes already in the text stay as they are.
enum class Component { Userinfo, Path, OpaquePath, Query, SpecialQuery, Fragment };

bool needs_escape(std::uint8_t byte, Component component)
{
    if (component == Component::OpaquePath)
        return byte < 0x20 || byte >= 0x7F;
    if (byte <= 0x20 || byte >= 0x7F || byte == '"' || byte == '<' || byte == '>')
        return true;
    switch (component) {
    case Component::Userinfo:
        return byte == '#' || byte == '?' || byte == '`' || byte == '{' || byte == '}' || byte == '/' || byte == ':'
            || byte == ';' || byte == '=' || byte == '@' || (byte >= '[' && byte <= '^') || byte == '|';
    case Component::Path:
        return byte == '#' || byte == '?' || byte == '`' || byte == '{' || byte == '}';
    case Component::Query:
        return byte == '#';
    case Component::SpecialQuery:
        return byte == '#' || byte == '\'';
    case Component::Fragment:
        return byte == '`';
    case Component::OpaquePath:
        break;
    }
    return false;
}

std::string escape_component(std::string_view text, Component component)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<std::uint8_t>(c);
        if (needs_escape(byte, component)) {
            out += '%';
            detail::append_hex(out, byte, detail::HexCase::Upper);
        } else {
            out += c;
        }
    }
    return out;
}

// Whether the path of a URL in "scheme://authority…" form is empty: the authority ends at the
// first "/", "?" or "#", the same split curl makes.
bool has_empty_path(std::string_view text, std::size_t authority_start)
{
    auto end = text.find_first_of("/?#", authority_start);
    return end == std::string_view::npos || text[end] != '/';
}

// The scheme at the start of `text`, lower-cased, when the text begins with WHATWG's scheme form:
// an ASCII letter, then letters, digits, "+", "-" or ".", up to a ":".
std::optional<std::string> leading_scheme(std::string_view text)
{
    auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (text.empty() || !is_letter(text.front()))
        return std::nullopt;
    for (std::size_t i = 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == ':') {
            std::string scheme(text.substr(0, i));
            lower_ascii(scheme);
            return scheme;
        }
        if (!is_letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
            return std::nullopt;
    }
    return std::nullopt;
}

// WHATWG's forbidden domain code points, which no host of a special scheme may hold once it is
// percent-decoded and through IDNA ("%" among them, so that a decoded "%25" cannot pose as an
// escape on the next reading).
bool is_forbidden_in_domain(std::uint8_t byte)
{
    return byte <= 0x20 || byte == 0x7F || byte == '#' || byte == '%' || byte == '/' || byte == ':' || byte == '<'
        || byte == '>' || byte == '?' || byte == '@' || byte == '[' || byte == '\\' || byte == ']' || byte == '^'
        || byte == '|';
}

bool is_ascii(std::string_view text)
{
    return std::ranges::all_of(text, [](char c) { return static_cast<std::uint8_t>(c) < 0x80; });
}

// The host of a special scheme as curl hands it back (percent-decoded, not yet through IDNA),
// in WHATWG's form: IDNA's ASCII form of a host with non-ASCII letters, in lower case, and
// curl's normal form of an IPv4 address that only the decoding or IDNA revealed ("1%2e2"
// decodes to "1.2", whose normal form is "1.0.0.2"). An IPv6 address is curl's already.
Result<std::string> special_host(std::string host)
{
    if (host.starts_with('['))
        return host;
    if (!is_ascii(host)) {
        // Non-transitional UTS #46 processing, as WHATWG asks; the input is read as UTF-8 whatever
        // the locale.
        char* ascii = nullptr;
        if (idn2_to_ascii_8z(host.c_str(), &ascii, IDN2_NONTRANSITIONAL) != IDN2_OK)
            return refusal(CURLUE_BAD_HOSTNAME);
        host = ascii;
        idn2_free(ascii);
    }
    lower_ascii(host);
    if (std::ranges::any_of(host, [](char c) { return is_forbidden_in_domain(static_cast<std::uint8_t>(c)); }))
        return refusal(CURLUE_BAD_HOSTNAME);

    CurlUrl handle(curl_url());
    if (!handle)
        return refusal(CURLUE_OUT_OF_MEMORY);
    std::string probe = "http://" + host + "/";
    if (auto code = curl_url_set(handle.get(), CURLUPART_URL, probe.c_str(), 0); code != CURLUE_OK)
        return refusal(code);
    return part_of(handle.get(), CURLUPART_HOST).value_or(host);
}

// The host of any other scheme keeps its case; WHATWG escapes what it may not hold as it is.
// curl hands it back percent-decoded, so a "%" left in it stands for itself and is escaped too
// (a decoded "%25" would otherwise be decoded once more by the next reading).
std::string opaque_host(std::string_view host)
{
    std::string out;
    out.reserve(host.size());
    for (char c : host) {
        auto byte = static_cast<std::uint8_t>(c);
        if (byte < 0x20 || byte >= 0x7F || byte == '%') {
            out += '%';
            detail::append_hex(out, byte, detail::HexCase::Upper);
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

Result<Url> Url::parse(std::string_view input)
{
    // curl_url_set reads a C string: a NUL would end the URL early, and it would name another
    // resource than the text does.
    if (input.find('\0') != std::string_view::npos)
        return refusal(CURLUE_MALFORMED_INPUT);

    // Read the serialisation again until it reads back to itself; the URL returned is always the
    // reading of its own text, so a second parse of that text returns the same URL.
    constexpr int max_readings = 4;
    auto url = parse_once(input);
    for (int reading = 1; url && reading < max_readings; ++reading) {
        auto again = parse_once(url->text());
        if (!again || again->text() == url->text())
            return again;
        url = std::move(again);
    }
    if (!url)
        return url;
    return refusal(CURLUE_MALFORMED_INPUT);
}

Result<Url> Url::parse_once(std::string_view input)
{
    std::string text = strip_for_parsing(input);

    // Without a scheme there is no absolute URL; curl would accept schemes WHATWG does not
    // ("2://a").
    auto scheme = leading_scheme(text);
    if (!scheme)
        return refusal(CURLUE_BAD_SCHEME);
    if (is_special_scheme(*scheme)) {
        // WHATWG reads a backslash as a slash in the authority and the path of a special URL.
        auto end = text.find_first_of("?#");
        std::replace(text.begin(), end == std::string::npos ? text.end() : text.begin() + static_cast<std::ptrdiff_t>(end), '\\', '/');
    }
    std::string_view rest = std::string_view(text).substr(scheme->size() + 1);
    if (!is_special_scheme(*scheme)) {
        if (!rest.starts_with("//"))
            return parse_without_authority(*scheme, rest);
    } else if (*scheme != "file") {
        // WHATWG skips every slash between a special scheme and its authority.
        auto authority = rest.find_first_not_of('/');
        text = *scheme + "://" + std::string(rest.substr(authority == std::string_view::npos ? rest.size() : authority));
    } else if (!rest.starts_with('/')) {
        // A file URL without slashes is a path on the local host.
        text = "file:///" + std::string(rest);
    }

    CurlUrl handle(curl_url());
    if (!handle)
        return refusal(CURLUE_OUT_OF_MEMORY);
    if (auto code = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE);
        code != CURLUE_OK)
        return refusal(code);

    Url url;
    url.m_scheme = part_of(handle.get(), CURLUPART_SCHEME).value_or("");
    bool special = is_special_scheme(url.m_scheme);

    // curl reads "x:/host" and "x:///host" as "x://host". WHATWG agrees for its special schemes;
    // for any other scheme those texts have no host at all, so only the "scheme://" form is taken.
    std::size_t authority_start = url.m_scheme.size() + 3;
    if (!special && (text.compare(url.m_scheme.size(), 3, "://") != 0 || text.size() <= authority_start || text[authority_start] == '/'))
        return refusal(CURLUE_BAD_SLASHES);

    auto host = part_of(handle.get(), CURLUPART_HOST).value_or("");
    if (special && !host.empty()) {
        auto domain = special_host(std::move(host));
        if (!domain)
            return forward_error(domain);
        url.m_host = std::move(*domain);
    } else if (!special) {
        url.m_host = opaque_host(host);
    }

    if (auto port = part_of(handle.get(), CURLUPART_PORT)) {
        std::uint16_t number = 0;
        auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), number);
        if (error != std::errc() || end != port->data() + port->size())
            return refusal(CURLUE_BAD_PORT_NUMBER);
        url.m_port = number;
    }

    if (special || !has_empty_path(text, authority_start))
        url.m_path = escape_component(part_of(handle.get(), CURLUPART_PATH).value_or("/"), Component::Path);
    if (auto query = part_of(handle.get(), CURLUPART_QUERY))
        url.m_query = escape_component(*query, special ? Component::SpecialQuery : Component::Query);
    if (auto fragment = part_of(handle.get(), CURLUPART_FRAGMENT))
        url.m_fragment = escape_component(*fragment, Component::Fragment);

    std::string& out = url.m_text;
    out = url.m_scheme + "://";
    if (auto user = part_of(handle.get(), CURLUPART_USER)) {
        out += escape_component(*user, Component::Userinfo);
        if (auto options = part_of(handle.get(), CURLUPART_OPTIONS))
            out += ";" + escape_component(*options, Component::Userinfo);
        if (auto password = part_of(handle.get(), CURLUPART_PASSWORD))
            out += ":" + escape_component(*password, Component::Userinfo);
        out += "@";
    }
    if (auto zone = part_of(handle.get(), CURLUPART_ZONEID); zone && url.m_host.ends_with(']'))
        out += url.m_host.substr(0, url.m_host.size() - 1) + "%25" + *zone + "]";
    else
        out += url.m_host;
    if (url.m_port)
        out += ":" + std::to_string(*url.m_port);
    out += url.m_path;
    if (url.m_query)
        out += "?" + *url.m_query;
    if (url.m_fragment)
        out += "#" + *url.m_fragment;
    return url;
}

Result<Url> Url::parse_without_authority(std::string const& scheme, std::string_view rest)
{
    Url url;
    url.m_scheme = scheme;
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.m_fragment = escape_component(rest.substr(hash + 1), Component::Fragment);
        rest = rest.substr(0, hash);
    }
    if (auto question = rest.find('?'); question != std::string_view::npos) {
        url.m_query = escape_component(rest.substr(question + 1), Component::Query);
        rest = rest.substr(0, question);
    }

    if (rest.starts_with('/')) {
        // A path of segments: curl resolves its dot segments, given a stand-in host that is then
        // left out of the text.
        CurlUrl handle(curl_url());
        if (!handle)
            return refusal(CURLUE_OUT_OF_MEMORY);
        std::string stand_in = scheme + "://host" + std::string(rest);
        if (auto code = curl_url_set(handle.get(), CURLUPART_URL, stand_in.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE);
            code != CURLUE_OK)
            return refusal(code);
        url.m_path = escape_component(part_of(handle.get(), CURLUPART_PATH).value_or("/"), Component::Path);
    } else {
        url.m_path = escape_component(rest, Component::OpaquePath);
    }

    // A path that begins with "//" after a scheme without a host would read back as an authority:
    // WHATWG writes it after "/." ("x:/.//a"), which reads back as the same path.
    url.m_text = url.m_scheme + ":" + (url.m_path.starts_with("//") ? "/." : "") + url.m_path;
    if (url.m_query)
        url.m_text += "?" + *url.m_query;
    if (url.m_fragment)
        url.m_text += "#" + *url.m_fragment;
    return url;
}

std::string join_url(std::string_view base, std::string_view path)
{
    while (base.ends_with('/'))
        base.remove_suffix(1);
    while (path.starts_with('/'))
        path.remove_prefix(1);
    std::string joined;
    joined.reserve(base.size() + 1 + path.size());
    joined.append(base).append(1, '/').append(path);
    return joined;
}

std::string join_url(Url const& base, std::string_view path)
{
    auto joined = join_url(std::string_view(base.text()), path);
    auto url = Url::parse(joined);
    return url ? url->text() : joined;
}

std::string percent_encode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<std::uint8_t>(c);
        bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9')
            || byte == '-' || byte == '.' || byte == '_' || byte == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            detail::append_hex(out, byte, detail::HexCase::Upper);
        }
    }
    return out;
}

} // namespace tavrel::service_base
