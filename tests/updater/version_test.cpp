/*
 * Tests the updater's semantic-version reading and ordering: parse_semantic_version must accept
 * SemVer 2.0.0 text, optionally after one leading v, and refuse anything else with a message that
 * quotes the text. compare_versions must order whole chains by semver.org precedence and ignore
 * build metadata and the v.
 */
#include <tavrel/shell_updater/updater.h>

#include <gtest/gtest.h>

#include <vector>

namespace tavrel::shell {
namespace {

// std::strong_ordering cannot be streamed, so failure messages name it through this text.
std::string ordering_text(std::strong_ordering order)
{
    return order < 0 ? "less" : order > 0 ? "greater" : "equal";
}

TEST(SemanticVersions, ParseAcceptsSemverTwoAndALeadingV)
{
    struct Case {
        char const* text;
        SemanticVersion expected;
    };
    // The last row is the largest 64-bit unsigned value, so a major number may use the full range;
    // one more is refused below.
    Case const cases[] = {
        { "0.2.0", { 0, 2, 0, "", "" } },
        { "v1.10.3", { 1, 10, 3, "", "" } },
        { "1.0.0-rc.1", { 1, 0, 0, "rc.1", "" } },
        { "1.0.0-x-y.0.a-b+build.007", { 1, 0, 0, "x-y.0.a-b", "build.007" } },
        { "2.0.0+20240501", { 2, 0, 0, "", "20240501" } },
        { "18446744073709551615.0.0", { 18446744073709551615ull, 0, 0, "", "" } },
    };
    for (auto const& row : cases) {
        auto parsed = parse_semantic_version(row.text);
        ASSERT_TRUE(parsed) << row.text << ": " << parsed.error();
        // Compares the version as text, then checks the pre-release and build fields directly.
        EXPECT_EQ(version_text(*parsed), version_text(row.expected)) << row.text;
        EXPECT_EQ(parsed->pre_release, row.expected.pre_release) << row.text;
        EXPECT_EQ(parsed->build_metadata, row.expected.build_metadata) << row.text;
    }
}

TEST(SemanticVersions, ParseRefusesWhatSemverRefuses)
{
    // Leading zeros in numeric parts, empty or doubled identifiers, an underscore, surrounding
    // spaces, a sign and a major number one past the 64-bit maximum must each be refused.
    char const* const refused[] = {
        "", "v", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.3+",
        "1.2.3+a..b", "1.2.3-a_b", " 1.2.3", "1.2.3 ", "1.-2.3", "1.2.x", "latest", "18446744073709551616.0.0", "vv1.2.3",
    };
    for (auto const* text : refused) {
        auto parsed = parse_semantic_version(text);
        EXPECT_FALSE(parsed) << "\"" << text << "\" was read as " << (parsed ? version_text(*parsed) : "");
        if (!parsed) {
            // The message must start with the quoted input followed by "is not a semantic
            // version".
            EXPECT_TRUE(parsed.error().starts_with("\"" + std::string(text) + "\" is not a semantic version")) << parsed.error();
        }
    }
}

// semver.org's own precedence example, plus the numeric cases that a text comparison gets wrong.
TEST(SemanticVersions, PrecedenceFollowsSemverOrg)
{
    // Each chain is in strictly rising precedence, so comparing elements i and j must match i <=>
    // j; beta.2 ranks before beta.11 because numeric identifiers compare as numbers. The last
    // chain's pre-release numbers exceed 64 bits, yet 100000000000000000000000 must still rank
    // highest.
    std::vector<std::vector<char const*>> const chains = {
        { "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0" },
        { "1.9.0", "1.10.0", "2.0.0", "10.0.0" },
        { "0.2.0", "0.2.1-rc.1", "0.2.1", "0.3.0-0", "0.3.0" },
        { "1.0.0-2", "1.0.0-10", "1.0.0-a", "1.0.0-a.1" },
        { "1.0.0-99999999999999999999998", "1.0.0-99999999999999999999999", "1.0.0-100000000000000000000000" },
    };
    for (auto const& chain : chains) {
        for (std::size_t i = 0; i < chain.size(); ++i) {
            for (std::size_t j = 0; j < chain.size(); ++j) {
                auto a = parse_semantic_version(chain[i]).value();
                auto b = parse_semantic_version(chain[j]).value();
                auto expected = i <=> j;
                EXPECT_EQ(compare_versions(a, b), expected)
                    << chain[i] << " vs " << chain[j] << ": got " << ordering_text(compare_versions(a, b)) << ", expected " << ordering_text(expected);
            }
        }
    }
}

TEST(SemanticVersions, BuildMetadataAndTheLeadingVDoNotCount)
{
    // Each pair differs only in build metadata or the leading v, so each must compare equal.
    std::pair<char const*, char const*> const equal[] = {
        { "1.0.0+a", "1.0.0+b" },
        { "1.0.0-rc.1+x", "1.0.0-rc.1" },
        { "v0.3.0", "0.3.0" },
    };
    for (auto const& [a, b] : equal) {
        auto order = compare_versions(parse_semantic_version(a).value(), parse_semantic_version(b).value());
        EXPECT_EQ(order, std::strong_ordering::equal) << a << " vs " << b << ": got " << ordering_text(order);
    }
}

} // namespace
} // namespace tavrel::shell
