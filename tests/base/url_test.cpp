/*
 * Checks `Url::parse` and `join_url` against tables of inputs. Accepted inputs run as a
 * parameterized suite, and each row states every part the parsed URL must report plus its
 * re-serialized text. Refused inputs are checked for the exact error text the parse returns. A
 * last table checks how `join_url` glues a base to a path.
 */
#include <tavrel/base/url.h>

#include <gtest/gtest.h>

#include <ostream>

namespace {

using tavrel::base::Url;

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

// gtest finds this overload by argument-dependent lookup, so a failing parameter is named by its
// quoted input rather than a byte dump of the whole struct.
void PrintTo(Accepted const& row, std::ostream* out)
{
    *out << '"' << row.input << '"';
}

// An empty fixture; it exists only to carry the `Accepted` row as the test parameter.
class UrlAccepted : public testing::TestWithParam<Accepted> { };

TEST_P(UrlAccepted, GivesTheWhatwgParts)
{
    auto const& row = GetParam();
    auto url = Url::parse(row.input);
    // ASSERT stops the test before the accessors below dereference a refused result, and the
    // message shows why it was refused.
    ASSERT_TRUE(url.has_value()) << "refused: " << url.error();
    EXPECT_EQ(url->scheme(), row.scheme);
    EXPECT_EQ(url->host(), row.host);
    EXPECT_EQ(url->port(), row.port);
    EXPECT_EQ(url->path(), row.path);
    EXPECT_EQ(url->query(), row.query);
    EXPECT_EQ(url->fragment(), row.fragment);
    // The text is the normalized form: scheme and host lower-cased, default port dropped, dot
    // segments resolved and spaces percent-encoded, while the path keeps its case.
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
        Accepted { "tavrelptc://auth/callback", "tavrelptc", "auth", none, "/callback", none, none, "tavrelptc://auth/callback" },
        Accepted { "TavrelPTC://Auth/Callback?code=A1&state=x", "tavrelptc", "auth", none, "/Callback", "code=A1&state=x",
            none, "tavrelptc://auth/Callback?code=A1&state=x" },
        Accepted { "tavrelptc://auth", "tavrelptc", "auth", none, "", none, none, "tavrelptc://auth" },
        Accepted { "tavrelptc://auth?x=1", "tavrelptc", "auth", none, "", "x=1", none, "tavrelptc://auth?x=1" },
        Accepted { "tavrelptc://auth#top", "tavrelptc", "auth", none, "", none, "top", "tavrelptc://auth#top" },
        Accepted { "tavrelptc://auth:99/", "tavrelptc", "auth", 99, "/", none, none, "tavrelptc://auth:99/" },
        // Special schemes take any run of slashes (and backslashes) before the authority.
        Accepted { "http:example.com", "http", "example.com", none, "/", none, none, "http://example.com/" },
        Accepted { "HTTPS:/\\A.com/x", "https", "a.com", none, "/x", none, none, "https://a.com/x" },
        Accepted { "http:////a.com", "http", "a.com", none, "/", none, none, "http://a.com/" },
        Accepted { "file:etc/x", "file", "", none, "/etc/x", none, none, "file:///etc/x" },
        // Other schemes without an authority: an opaque path, or a path of segments without a host.
        Accepted { "mailto:someone@example.com", "mailto", "", none, "someone@example.com", none, none, "mailto:someone@example.com" },
        Accepted { "MailTo:Someone@Example.com?subject=a b#x y", "mailto", "", none, "Someone@Example.com", "subject=a%20b",
            "x%20y", "mailto:Someone@Example.com?subject=a%20b#x%20y" },
        Accepted { "mailto:", "mailto", "", none, "", none, none, "mailto:" },
        Accepted { "data:text/plain,a b\x7F", "data", "", none, "text/plain,a b%7F", none, none, "data:text/plain,a b%7F" },
        Accepted { "localhost:3000", "localhost", "", none, "3000", none, none, "localhost:3000" },
        Accepted { "tavrelptc:/auth/./x/../callback?c d", "tavrelptc", "", none, "/auth/callback", "c%20d", none,
            "tavrelptc:/auth/callback?c%20d" }));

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
    };
    for (auto const& row : rows) {
        auto url = Url::parse(row.input);
        // gtest evaluates the streamed message only when the assertion fails, that is, when a
        // value is present, so `url->text()` is never reached on an error.
        ASSERT_FALSE(url.has_value()) << '"' << row.input << "\" accepted as " << url->text();
        EXPECT_EQ(url.error(), row.error) << '"' << row.input << '"';
    }
}

// `join_url` drops the base's trailing slashes and the path's leading slashes, then puts exactly
// one slash between them. Inner doubled slashes survive ("///api//x/" becomes "/api//x/"), and two
// empty inputs give "/". The base is not parsed: its "?q=1" stays in front of the joined path, and
// the space in "/a b" is not encoded.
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
    // The message names both inputs, since the expected text alone does not show which row failed.
    for (auto const& row : rows)
        EXPECT_EQ(tavrel::base::join_url(row.base, row.path), row.joined)
            << "base \"" << row.base << "\", path \"" << row.path << '"';
}

} // namespace
