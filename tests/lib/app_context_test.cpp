/*
 * Checks the context that build_app_context assembles: identity and package fields, the single
 * main window, plugin configuration, access rights, embedded assets and the script hash. Each test
 * builds a fresh context, so no state carries between tests. The hash test links two parts: it
 * finds the page's script through the asset lookup and recomputes the SHA-256 of the served bytes,
 * so the stored hash must match the embedded script.
 */
#include <tavrel/lib/app_context.h>

#include <tavrel/service_base/base64.h>
#include <tavrel/shell/access.h>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <regex>
#include <string>

namespace {

using tavrel::lib::build_app_context;

TEST(AppContext, IdentityAndPackage)
{
    auto context = build_app_context();
    EXPECT_EQ(context.product_name, "Tavrel Printer Client");
    EXPECT_EQ(context.version, "0.2.0");
    EXPECT_EQ(context.identifier, "biz.quillfen.tavrel");
    EXPECT_EQ(context.package.name, "Tavrel Printer Client");
    EXPECT_EQ(context.package.description, "Tavrel Printer Client");
    EXPECT_EQ(context.package.authors, "");
    EXPECT_EQ(context.package.build_package_name, "tavrel-printer-client");
    // The three numeric parts match the version string "0.2.0" checked above, and the empty
    // pre-release and build metadata mean the string has no suffix.
    EXPECT_EQ(context.package.version.major, 0u);
    EXPECT_EQ(context.package.version.minor, 2u);
    EXPECT_EQ(context.package.version.patch, 0u);
    EXPECT_TRUE(context.package.version.pre_release.empty());
    EXPECT_TRUE(context.package.version.build_metadata.empty());
}

TEST(AppContext, OneMainWindowOnTheEmbeddedPage)
{
    auto context = build_app_context();
    // ASSERT rather than EXPECT, because front() below would be undefined on an empty vector.
    ASSERT_EQ(context.windows.size(), 1u);
    auto const& window = context.windows.front();
    EXPECT_EQ(window.label, "main");
    EXPECT_EQ(window.url, "index.html");
    EXPECT_EQ(window.title, "Tavrel Printer Client");
    EXPECT_EQ(window.width, 800);
    EXPECT_EQ(window.height, 780);
    EXPECT_TRUE(window.visible);
    EXPECT_FALSE(window.centered);
    EXPECT_TRUE(window.resizable);
    EXPECT_TRUE(window.decorations);
    EXPECT_FALSE(window.zoom_hotkeys);
    EXPECT_FALSE(window.private_browsing);
}

TEST(AppContext, PluginConfigurationKeepsItsSectionOrder)
{
    auto context = build_app_context();
    auto const& config = context.plugin_config;
    // dump() with no indent gives compact JSON with no spaces, so this is an exact text
    // comparison.
    EXPECT_EQ(config["deep-link"].dump(), R"({"desktop":{"schemes":["tavrelptc"]}})");
    ASSERT_EQ(config.size(), 2u);
    EXPECT_EQ(config.begin().key(), "deep-link");

    auto const& updater = config["updater"];
    // Only the endpoint's length, scheme and path tail are fixed, so its host may vary as long as
    // the total stays 58 characters.
    ASSERT_EQ(updater["endpoints"].size(), 1u);
    auto endpoint = updater["endpoints"][0].get<std::string>();
    EXPECT_EQ(endpoint.size(), 58u) << endpoint;
    EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
    EXPECT_TRUE(endpoint.ends_with("/stable/latest/latest.json")) << endpoint;
    EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
    EXPECT_EQ(updater["windows"].dump(), R"({"installMode":"passive"})");
}

TEST(AppContext, AccessRightsAreTheCoreDefaultsForTheMainWindow)
{
    auto context = build_app_context();
    auto const& rights = context.access_rights;
    // Every entry must be a core command with exactly one grant that is local-only and bound to
    // the window labelled main. The second loop then requires each core default command, so both
    // extra and missing commands fail.
    EXPECT_EQ(rights.size(), 92u);
    for (auto const& [command, grants] : rights) {
        EXPECT_TRUE(command.starts_with("core:")) << command;
        ASSERT_EQ(grants.size(), 1u) << command;
        EXPECT_TRUE(grants[0].local_only) << command;
        EXPECT_EQ(grants[0].window_pattern, "main") << command;
    }
    for (auto command : tavrel::shell::core_default_commands())
        EXPECT_TRUE(rights.contains(command)) << command;
}

TEST(AppContext, PageIsEmbedded)
{
    auto context = build_app_context();
    ASSERT_TRUE(context.assets);
    // The lookup takes a leading-slash path and returns an optional byte buffer, and an unknown
    // path yields an empty optional.
    auto html = context.assets("/index.html");
    ASSERT_TRUE(html.has_value());
    std::string text(reinterpret_cast<char const*>(html->data()), html->size());
    EXPECT_NE(text.find("<div id=\"root\"></div>"), std::string::npos) << text;
    EXPECT_FALSE(context.assets("/missing.html").has_value());
}

// The one hash source is that of the script the embedded page loads, as the page receives it.
TEST(AppContext, CarriesTheHashOfTheEmbeddedPagesScript)
{
    auto context = build_app_context();
    ASSERT_EQ(context.script_hashes.size(), 1u);
    auto const& hash = context.script_hashes.front();
    // 53 is the quoted form built below: 'sha256- (8 characters), plus 44 Base64 characters for a
    // 32-byte digest, plus the closing quote.
    EXPECT_EQ(hash.size(), 53u) << hash;

    auto html = context.assets("/index.html");
    ASSERT_TRUE(html.has_value());
    std::string text(reinterpret_cast<char const*>(html->data()), html->size());
    std::smatch found;
    // Captures the src of the first script tag that has one, and the next line fails if any
    // further script tag follows it.
    ASSERT_TRUE(std::regex_search(text, found, std::regex(R"re(<script[^>]*\ssrc="([^"]+)")re"))) << text;
    EXPECT_EQ(text.find("<script", found.position(0) + 1), std::string::npos) << "a second script in " << text;
    // The captured src goes unchanged to the asset lookup, so the page's script path must resolve
    // there directly.
    auto script = context.assets(found[1].str());
    ASSERT_TRUE(script.has_value()) << found[1];
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest {};
    SHA256(reinterpret_cast<unsigned char const*>(script->data()), script->size(), digest.data());
    EXPECT_EQ(hash, "'sha256-" + tavrel::service_base::encode_base64(digest) + "'");
}

// Linux executables carry no icon resource; the context then has no default window icon.
TEST(AppContext, NoIconResourceMeansNoDefaultIcon)
{
    EXPECT_FALSE(build_app_context().default_window_icon.has_value());
}

} // namespace
