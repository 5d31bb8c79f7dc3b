#include <tavrel/service_base/url.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using tavrel::service_base::Url;
using tavrel::service_base::percent_encode;

struct Accepted {
    std::string_view input;
    std::string_view scheme;
    std::string_view host;
    std::optional<std::uint16_t> port;
    std::string_view path;
    std::optional<std::string_view> query;
    std::optional<std::string_view> fragment;
    std::string_view text;
};

void PrintTo(Accepted const& row, std::ostream* out)
{
    *out << '"' << row.input << '"';
}

class UrlAccepted : public testing::TestWithParam<Accepted> { };

TEST_P(UrlAccepted, GivesTheWhatwgParts)
{
    auto const& row = GetParam();
    auto url = Url::parse(row.input);
    ASSERT_TRUE(url.has_value()) << "refused: " << url.error();
    EXPECT_EQ(url->scheme(), row.scheme);
    EXPECT_EQ(url->host(), row.host);
    EXPECT_EQ(url->port(), row.port);
    EXPECT_EQ(url->path(), row.path);
    EXPECT_EQ(url->query(), row.query);
    EXPECT_EQ(url->fragment(), row.fragment);
    EXPECT_EQ(url->text(), row.text);
}

constexpr auto none = std::nullopt;

INSTANTIATE_TEST_SUITE_P(Table, UrlAccepted,
    testing::Values(
        Accepted { "http://Example.COM", "http", "example.com", none, "/", none, none, "http://example.com/" },
        Accepted { "HTTPS://Example.COM:443/a/./b/../c?x=1#frag", "https", "example.com", none, "/a/c", "x=1", "frag",
            "https://example.com/a/c?x=1#frag" },
        Accepted { "http://example.com:80/", "http", "example.com", none, "/", none, none, "http://example.com/" },
        Accepted { "http://example.com:443/", "http", "example.com", 443, "/", none, none, "http://example.com:443/" },
        Accepted { "https://api.example.com:8443/v1/", "https", "api.example.com", 8443, "/v1/", none, none,
            "https://api.example.com:8443/v1/" },
        Accepted { "http://127.0.0.1:3000/api?x", "http", "127.0.0.1", 3000, "/api", "x", none, "http://127.0.0.1:3000/api?x" },
        Accepted { "http://[::1]:3000/x", "http", "[::1]", 3000, "/x", none, none, "http://[::1]:3000/x" },
        Accepted { "http://a.com/a/../../..", "http", "a.com", none, "/", none, none, "http://a.com/" },
        Accepted { "http://a.com?q=1", "http", "a.com", none, "/", "q=1", none, "http://a.com/?q=1" },
        Accepted { "http://a.com/?", "http", "a.com", none, "/", "", none, "http://a.com/?" },
        Accepted { "  http://a.com/x \n", "http", "a.com", none, "/x", none, none, "http://a.com/x" },
        Accepted { "http://a.com/a b?c d#e f", "http", "a.com", none, "/a%20b", "c%20d", "e%20f",
            "http://a.com/a%20b?c%20d#e%20f" },
        Accepted { "http://a.com/\xC3\xA9?'", "http", "a.com", none, "/%C3%A9", "%27", none, "http://a.com/%C3%A9?%27" },
        Accepted { "http://a.com/%7e%20", "http", "a.com", none, "/%7e%20", none, none, "http://a.com/%7e%20" },
        Accepted { "http://user:pw@a.com/", "http", "a.com", none, "/", none, none, "http://user:pw@a.com/" },
        Accepted { "http://us;er:p[w] @a.com/", "http", "a.com", none, "/", none, none, "http://us%3Ber:p%5Bw%5D%20@a.com/" },
        Accepted { "tavrelptc://auth/callback", "tavrelptc", "auth", none, "/callback", none, none, "tavrelptc://auth/callback" },
        // The host of a scheme that is not special keeps its case.
        Accepted { "TavrelPTC://Auth/Callback?code=A1&state=x", "tavrelptc", "Auth", none, "/Callback", "code=A1&state=x",
            none, "tavrelptc://Auth/Callback?code=A1&state=x" },
        Accepted { "tavrelptc://AUTH/callback", "tavrelptc", "AUTH", none, "/callback", none, none, "tavrelptc://AUTH/callback" },
        Accepted { "x://%C3%9C%25/", "x", "%C3%9C%25", none, "/", none, none, "x://%C3%9C%25/" },
        Accepted { "tavrelptc://auth", "tavrelptc", "auth", none, "", none, none, "tavrelptc://auth" },
        Accepted { "tavrelptc://auth?x=1", "tavrelptc", "auth", none, "", "x=1", none, "tavrelptc://auth?x=1" },
        Accepted { "tavrelptc://auth#top", "tavrelptc", "auth", none, "", none, "top", "tavrelptc://auth#top" },
        Accepted { "tavrelptc://auth:99/", "tavrelptc", "auth", 99, "/", none, none, "tavrelptc://auth:99/" },
        // Special schemes take any run of slashes (and backslashes) before the authority.
        Accepted { "http:example.com", "http", "example.com", none, "/", none, none, "http://example.com/" },
        Accepted { "HTTPS:/\\A.com/x", "https", "a.com", none, "/x", none, none, "https://a.com/x" },
        Accepted { "http:////a.com", "http", "a.com", none, "/", none, none, "http://a.com/" },
        // ... and read a backslash as a slash up to the query.
        Accepted { "http:\\\\a.com:81\\x\\y?a\\b", "http", "a.com", 81, "/x/y", "a\\b", none, "http://a.com:81/x/y?a\\b" },
        Accepted { "file:etc/x", "file", "", none, "/etc/x", none, none, "file:///etc/x" },
        // Other schemes without an authority: an opaque path, or a path of segments without a host.
        Accepted { "mailto:someone@example.com", "mailto", "", none, "someone@example.com", none, none, "mailto:someone@example.com" },
        Accepted { "MailTo:Someone@Example.com?subject=a b#x y", "mailto", "", none, "Someone@Example.com", "subject=a%20b",
            "x%20y", "mailto:Someone@Example.com?subject=a%20b#x%20y" },
        Accepted { "mailto:", "mailto", "", none, "", none, none, "mailto:" },
        Accepted { "data:text/plain,a b\x7F", "data", "", none, "text/plain,a b%7F", none, none, "data:text/plain,a b%7F" },
        Accepted { "localhost:3000", "localhost", "", none, "3000", none, none, "localhost:3000" },
        Accepted { "tavrelptc:/auth/./x/../callback?c d", "tavrelptc", "", none, "/auth/callback", "c%20d", none,
            "tavrelptc:/auth/callback?c%20d" },
        // Without a host, a path that begins with "//" is written after "/.", or it would read back
        // as an authority.
        Accepted { "x:/.//a", "x", "", none, "//a", none, none, "x:/.//a" },
        Accepted { "tavrelptc:/a/..//b?c", "tavrelptc", "", none, "//b", "c", none, "tavrelptc:/.//b?c" },
        // The host is percent-decoded before it is read as an IPv4 address.
        Accepted { "ws:1%2e80", "ws", "1.0.0.80", none, "/", none, none, "ws://1.0.0.80/" }));

TEST(UrlRefused, GivesCurlsDescription)
{
    struct Row {
        std::string_view input;
        std::string_view error;
    };
    Row const rows[] = {
        { "", "Bad scheme" },
        { "bareword", "Bad scheme" },
        { "/just/a/path", "Bad scheme" },
        { "example.com/x", "Bad scheme" },
        { "http://", "No host part in the URL" },
        { "tavrelptc://", "No host part in the URL" },
        { "tavrelptc:///auth", "Unsupported number of slashes following scheme" },
        { "http://ex ample.com/", "Bad hostname" },
        { "http://a.com:99999/", "Port number was not a decimal number between 0 and 65535" },
        { "http://[::1/", "Bad IPv6 address" },
        // curl would read only the text before the NUL.
        { std::string_view("http://h/a\0b", 13), "Malformed input to a URL function" },
        { "2://%\r32", "Bad scheme" },
        // A decoded "%25" is no escape in a host.
        { "http://b%255/", "Bad hostname" },
        { "http://ab--\xC3\xBC.de/", "Bad hostname" },
        // Its serialisation "file:///h://dii" names a drive, which curl refuses here.
        { "file:/../h://dii", "Bad file:// URL" },
    };
    for (auto const& row : rows) {
        auto url = Url::parse(row.input);
        ASSERT_FALSE(url.has_value()) << '"' << row.input << "\" accepted as " << url->text();
        EXPECT_EQ(url.error(), row.error) << '"' << row.input << '"';
    }
}

// libcurl converts a host with non-ASCII letters only in a UTF-8 locale; the adapter's IDNA must
// give the same ASCII form in the C locale, which a program has until it sets one.
TEST(UrlHost, NonAsciiLettersBecomeTheirAsciiFormInEveryLocale)
{
    struct Row {
        std::string_view input;
        std::string_view text;
    };
    Row const rows[] = {
        { "http://M\xC3\x9CNCHEN.de/", "http://xn--mnchen-3ya.de/" },
        { "https://m\xC3\xBCnchen.DE:8443/a", "https://xn--mnchen-3ya.de:8443/a" },
        // Non-transitional processing keeps the sharp s; width variants fold to ASCII.
        { "http://fa\xC3\x9F.de", "http://xn--fa-hia.de/" },
        { "http://\xEF\xBC\xA5\xEF\xBD\x98.com/", "http://ex.com/" },
        { "http://xn--mnchen-3ya.de/", "http://xn--mnchen-3ya.de/" },
        // Percent-encoded UTF-8 is decoded first.
        { "http://m%C3%BCnchen.de/", "http://xn--mnchen-3ya.de/" },
    };
    std::string const previous = std::setlocale(LC_ALL, nullptr);
    for (char const* locale : { "C", "C.UTF-8" }) {
        ASSERT_NE(std::setlocale(LC_ALL, locale), nullptr) << "no locale " << locale;
        for (auto const& row : rows) {
            auto url = Url::parse(row.input);
            ASSERT_TRUE(url.has_value()) << locale << ": \"" << row.input << "\" refused: " << url.error();
            EXPECT_EQ(url->text(), row.text) << locale << ": \"" << row.input << '"';
        }
    }
    std::setlocale(LC_ALL, previous.c_str());
}

// Whether libcurl, given the text as an address to fetch, takes it.
bool curl_takes(std::string const& text)
{
    CURLU* handle = curl_url();
    auto const code = curl_url_set(handle, CURLUPART_URL, text.c_str(), 0);
    curl_url_cleanup(handle);
    return code == CURLUE_OK;
}

// A URL's text read again gives the same URL: "what was parsed" and "what is handed on" agree.
// The text of an http or https URL is an address libcurl takes as it is.
void expect_reads_back(std::string_view input)
{
    auto first = Url::parse(input);
    if (!first)
        return;
    if (first->scheme() == "http" || first->scheme() == "https")
        EXPECT_TRUE(curl_takes(first->text())) << "libcurl refuses " << first->text();
    auto again = Url::parse(first->text());
    ASSERT_TRUE(again.has_value()) << "\"" << testing::PrintToString(std::string(input)) << "\" gave \""
                                   << first->text() << "\", which is refused: " << again.error();
    EXPECT_EQ(again->text(), first->text()) << "from " << testing::PrintToString(std::string(input));
    EXPECT_EQ(again->scheme(), first->scheme()) << first->text();
    EXPECT_EQ(again->host(), first->host()) << first->text();
    EXPECT_EQ(again->port(), first->port()) << first->text();
    EXPECT_EQ(again->path(), first->path()) << first->text();
    EXPECT_EQ(again->query(), first->query()) << first->text();
    EXPECT_EQ(again->fragment(), first->fragment()) << first->text();
}

TEST(UrlSerialisation, ReadsBackToItselfForTextsThatOnceDidNot)
{
    std::string_view const corpus[] = {
        "x:/.//a",
        "tavrelptc:/.//'::1\"",
        "file:/../h://dii",
        "2://%\r32",
        "file:c:#",
        "ws:1%2e80",
        "ftp:255\n%2e0x7f",
        "http:0x7f%41",
        "HTTP:B%25255",
        "https:%%41255\t1B",
        "ws:%2580#",
        "HTTP:%2580\xC3\x9C",
        "HTTP:localhost%25ac:",
        "x://%zz255%25255\xC3\xBC|",
        "tavrelptc://\n0x7f%41",
        "http://M\xC3\x9CNCHEN.de/",
        "file:////a",
    };
    for (auto input : corpus)
        expect_reads_back(input);
}

// Random texts built from the pieces that parsers disagree on: slashes of both kinds, dot
// segments, escapes (broken ones included), delimiters, white space, controls, non-ASCII bytes
// and number forms of IPv4 hosts. The seed is fixed, so a failure is found again on every run.
TEST(UrlSerialisation, ReadsBackToItselfForRandomTexts)
{
    std::vector<std::string_view> const heads = { "http:", "https:", "HTTP:", "ws:", "ftp:", "file:", "x:", "tavrelptc:",
        "a+b:", "2:", "" };
    std::vector<std::string_view> const pieces = { "/", "//", "\\", ".", "..", "%", "%2e", "%2E", "%41", "%25", "%zz",
        "%C3%9C", "@", ":", ";", "?", "#", "[", "]", "::1", "[::1]", " ", "\t", "\r", "\n", "\x01", "\x7F", "a", "h",
        "B", "1", "80", "255", "0x7f", "127.0.0.1", "localhost", "xn--", "-", "\xC3\xBC", "\xC3\x9C", "\xC3\x9F",
        "\xFF", "~", "'", "\"", "<", "`", "{", "|", "^", "=", "&", "+", ",", "!", "$", "c:", "C|" };
    std::mt19937_64 random(20261216);
    constexpr int cases = 200000;
    int accepted = 0;
    for (int i = 0; i < cases; ++i) {
        std::string input(heads[random() % heads.size()]);
        for (auto count = random() % 12; count > 0; --count)
            input += pieces[random() % pieces.size()];
        if (Url::parse(input))
            ++accepted;
        expect_reads_back(input);
        if (HasFailure())
            break;
    }
    // The texts must reach the parser's interesting paths, not be refused wholesale.
    EXPECT_GT(accepted, cases / 5);
}

TEST(JoinUrl, LeavesExactlyOneSlashAtTheSeam)
{
    struct Row {
        std::string_view base;
        std::string_view path;
        std::string_view joined;
    };
    Row const rows[] = {
        { "http://a.com", "/api/printers/o1", "http://a.com/api/printers/o1" },
        { "http://a.com/", "/api/printers/o1", "http://a.com/api/printers/o1" },
        { "http://a.com//", "/api/printers/o1", "http://a.com/api/printers/o1" },
        { "http://a.com///", "api/printers/o1", "http://a.com/api/printers/o1" },
        { "http://a.com", "///api//x/", "http://a.com/api//x/" },
        { "http://a.com/tenant/", "x", "http://a.com/tenant/x" },
        { "http://a.com", "", "http://a.com/" },
        { "", "/api/x", "/api/x" },
        { "", "", "/" },
        { "///", "///", "/" },
        { "http://a.com/%2F?q=1", "/a b", "http://a.com/%2F?q=1/a b" },
    };
    for (auto const& row : rows)
        EXPECT_EQ(tavrel::service_base::join_url(row.base, row.path), row.joined)
            << "base \"" << row.base << "\", path \"" << row.path << '"';
}

TEST(PercentEncode, KeepsOnlyUnreservedCharacters)
{
    struct Row {
        std::string_view text;
        std::string_view encoded;
    };
    Row const rows[] = {
        { "", "" },
        { "a b:", "a%20b%3A" },
        { "AZaz09-._~", "AZaz09-._~" },
        { "a+b=c&d/e?f#g%h", "a%2Bb%3Dc%26d%2Fe%3Ff%23g%25h" },
        { "\xC3\xA9", "%C3%A9" },
        { std::string_view("\0\x7F\xFF", 3), "%00%7F%FF" },
        { "!*'()", "%21%2A%27%28%29" },
    };
    // The encoded form is plain ASCII and names its input, byte by byte.
    for (auto const& row : rows)
        EXPECT_EQ(percent_encode(row.text), row.encoded);
}

} // namespace
