/*
 * Checks the embedded page table against the built page folder on disk, and checks the
 * decompressor on its own. The folder is named by TAVREL_EMBEDDED_DIST. Each file in it is read
 * raw and compared with what lookup returns, while entries() is checked for exact coverage,
 * compressed storage and strict path order. decompress is fed two complete streams and, in death
 * tests, streams that are cut short, followed by extra bytes, corrupt or empty.
 */
#include <tavrel/assets/assets.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;
using tavrel::assets::entries;
using tavrel::assets::lookup;

fs::path const dist_dir { TAVREL_EMBEDDED_DIST };

std::vector<std::byte> read_file(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    // The file is read into a string and then copied byte for byte, so nothing in the content is
    // interpreted or converted.
    std::string text { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
    std::vector<std::byte> bytes(text.size());
    std::memcpy(bytes.data(), text.data(), text.size());
    return bytes;
}

std::string as_text(std::vector<std::byte> const& bytes)
{
    return std::string(reinterpret_cast<char const*>(bytes.data()), bytes.size());
}

// Every file of the page folder as the page's origin names it: "/" + its path inside the folder.
std::set<std::string> dist_paths()
{
    std::set<std::string> paths;
    // If the folder does not exist the iterator's constructor throws, and the test fails with that
    // exception.
    for (auto const& item : fs::recursive_directory_iterator(dist_dir)) {
        // generic_string uses forward slashes on every platform, so a nested file such as
        // assets/x.js becomes "/assets/x.js" on Windows too, matching the table's form.
        if (item.is_regular_file())
            paths.insert("/" + item.path().lexically_relative(dist_dir).generic_string());
    }
    return paths;
}

TEST(EmbeddedAssets, IndexHtmlDecompressesToTheBuiltFile)
{
    auto const expected = read_file(dist_dir / "index.html");
    ASSERT_FALSE(expected.empty()) << "no index.html in " << dist_dir;

    auto const got = lookup("/index.html");
    ASSERT_TRUE(got.has_value()) << "\"/index.html\" is not in the table";
    EXPECT_EQ(as_text(*got), as_text(expected));
}

TEST(EmbeddedAssets, TableHoldsExactlyTheFilesOfThePageFolderAndEachRoundTrips)
{
    std::set<std::string> embedded;
    for (auto const& entry : entries())
        embedded.insert(std::string(entry.path));
    auto const on_disk = dist_paths();

    std::vector<std::string> missing, extra;
    // set_difference needs sorted input; std::set iterates in sorted order, so both differences
    // are exact.
    std::ranges::set_difference(on_disk, embedded, std::back_inserter(missing));
    std::ranges::set_difference(embedded, on_disk, std::back_inserter(extra));
    // The streamed message and its front() are evaluated only when the expectation fails, that is,
    // only when the vector is non-empty.
    EXPECT_TRUE(missing.empty()) << "files of " << dist_dir << " missing from the table, first: " << missing.front();
    EXPECT_TRUE(extra.empty()) << "table entries with no file in " << dist_dir << ", first: " << extra.front();

    for (auto const& path : on_disk) {
        SCOPED_TRACE(path);
        auto const got = lookup(path);
        ASSERT_TRUE(got.has_value()) << path << " is not found";
        // relative_path drops the leading "/", so the table path is appended to dist_dir instead
        // of replacing it.
        auto const expected = read_file(dist_dir / fs::path(path).relative_path());
        // Sizes are compared first so that a length mismatch gets its own message before the byte
        // comparison.
        ASSERT_EQ(got->size(), expected.size()) << path << " decompressed to the wrong size";
        EXPECT_TRUE(*got == expected) << path << " decompressed to different bytes";
    }
}

TEST(EmbeddedAssets, EntriesAreStoredCompressed)
{
    // A table that copied the files instead of compressing them would still round-trip through
    // a lenient decoder; the script bundle compresses well, so its entry must be much smaller.
    for (auto const& entry : entries()) {
        if (!entry.path.ends_with(".js"))
            continue;
        auto const size = fs::file_size(dist_dir / fs::path(std::string(entry.path)).relative_path());
        // Example: a 90000-byte bundle passes only if its entry stores fewer than 45000 bytes.
        EXPECT_LT(entry.compressed.size() * 2, size) << entry.path << ": " << entry.compressed.size() << " stored bytes for " << size;
    }
}

TEST(EmbeddedAssets, HtmlEntryLoadsTheScriptAsAModuleAndTheStylesheet)
{
    auto const html_bytes = lookup("/index.html");
    ASSERT_TRUE(html_bytes.has_value());
    auto const html = as_text(*html_bytes);

    EXPECT_TRUE(std::regex_search(html, std::regex(R"re(<html[^>]*\blang="en")re"))) << html;
    EXPECT_TRUE(std::regex_search(html, std::regex(R"re(<meta name="viewport" content="width=device-width\b)re"))) << html;
    EXPECT_TRUE(std::regex_search(html, std::regex(R"re(<body>\s*<div id="root"></div>\s*</body>)re"))) << html;

    // Each referenced file must be served from the table under the very path the page asks for.
    struct Reference {
        char const* what;
        std::regex tag;
    };
    // The lookahead lets type="module" or rel="stylesheet" appear before or after src or href in
    // the tag; group 1 captures the referenced path.
    std::array const references {
        Reference { "module script", std::regex(R"re(<script\b(?=[^>]*\btype="module")[^>]*\bsrc="([^"]+)")re") },
        Reference { "stylesheet", std::regex(R"re(<link\b(?=[^>]*\brel="stylesheet")[^>]*\bhref="([^"]+)")re") },
    };
    for (auto const& reference : references) {
        std::smatch match;
        ASSERT_TRUE(std::regex_search(html, match, reference.tag)) << "no " << reference.what << " in:\n" << html;
        auto const path = match[1].str();
        // A relative path would resolve against the page's own location, so only an absolute
        // /assets/ path is sure to match a table key.
        EXPECT_TRUE(path.starts_with("/assets/")) << reference.what << " is referenced as " << path << ", expected an absolute /assets/ path";
        EXPECT_TRUE(lookup(path).has_value()) << reference.what << " " << path << " is not in the table";
    }
}

TEST(EmbeddedAssets, OnlyTheExactPathIsFound)
{
    using namespace std::string_view_literals;
    ASSERT_TRUE(lookup("/index.html").has_value());
    for (auto const path : {
             "index.html"sv,      // no leading "/"
             "/INDEX.html"sv,     // another letter case
             "/Index.html"sv,
             "/index.html/"sv,
             "//index.html"sv,
             "/./index.html"sv,
             "/index.htm"sv,      // a prefix of a stored path
             "/index.html\0"sv,   // a C-string comparison would stop at the NUL
             "/index.html.br"sv,
             "/assets/"sv,
             "/"sv,
             ""sv,
             "/not-in-the-table.js"sv,
         }) {
        // The size is printed because the NUL case would otherwise print like the stored path.
        EXPECT_FALSE(lookup(path).has_value()) << "\"" << path << "\" (" << path.size() << " bytes) was found";
    }
}

TEST(EmbeddedAssets, TableIsInStrictPathOrder)
{
    auto const table = entries();
    ASSERT_FALSE(table.empty());
    // Strict less-than also rules out two entries with the same path.
    for (std::size_t i = 1; i < table.size(); ++i)
        EXPECT_LT(table[i - 1].path, table[i].path) << "entry " << i - 1 << " \"" << table[i - 1].path << "\" is not before entry " << i << " \"" << table[i].path << "\"";
}

// Streams made with `brotli --best`: of the empty file, and of "hello hello hello\n".
constexpr std::array<std::uint8_t, 1> empty_stream { 0x3f };
constexpr std::array<std::uint8_t, 22> hello_stream {
    0x8f, 0x08, 0x80, 0x68, 0x65, 0x6c, 0x6c, 0x6f, 0x20, 0x68, 0x65, 0x6c,
    0x6c, 0x6f, 0x20, 0x68, 0x65, 0x6c, 0x6c, 0x6f, 0x0a, 0x03
};

TEST(Decompress, DecodesCompleteStreams)
{
    // The empty stream decodes to no bytes, not to an error.
    EXPECT_TRUE(tavrel::assets::decompress(empty_stream).empty());
    EXPECT_EQ(as_text(tavrel::assets::decompress(hello_stream)), "hello hello hello\n");
}

TEST(DecompressDeathTest, AbortsOnAStreamThatIsNotExactlyOneValidStream)
{
    // truncated drops the last byte of a complete stream; trailing adds one zero byte after it.
    std::vector<std::uint8_t> const truncated(hello_stream.begin(), hello_stream.end() - 1);
    std::vector<std::uint8_t> trailing(hello_stream.begin(), hello_stream.end());
    trailing.push_back(0x00);
    std::vector<std::uint8_t> const garbage { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };

    // EXPECT_DEATH runs each call in a child process and matches the given pattern against what it
    // writes to stderr.
    EXPECT_DEATH(tavrel::assets::decompress(truncated), "truncated");
    EXPECT_DEATH(tavrel::assets::decompress(trailing), "follow the end");
    EXPECT_DEATH(tavrel::assets::decompress(garbage), "corrupt");
    // An empty input is reported as truncated, not read as empty data; compare it with the
    // one-byte empty stream above.
    EXPECT_DEATH(tavrel::assets::decompress({}), "truncated");
}

}
