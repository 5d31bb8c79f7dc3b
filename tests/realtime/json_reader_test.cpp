/*
 * Checks detail::read_common_json, a quick JSON reader that may decline a text by returning an
 * empty optional. When it does read a text, it must give the same value as nlohmann::json::parse,
 * down to whether each number is a signed integer, an unsigned integer or a float. Fixed lists
 * check that common forms are read and that errors and rare forms are declined. Seeded random
 * values, written three ways by nlohmann's dump and then corrupted one byte at a time, must agree
 * wherever the quick reader accepts them.
 */
#include <tavrel/realtime/detail/json_reader.h>

#include <tavrel/text/unicode.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::realtime::test {
namespace {

using detail::read_common_json;
using nlohmann::json;

// The value's types in reading order ("o{s,u,i,f}"), so that 1, 1u and 1.0 count as different.
std::string type_tree(json const& value)
{
    // Needed because dump writes a signed 1 and an unsigned 1 the same way. An array holding a
    // string and an object with one float member gives "a[s,o{f,},]", and null or any kind not
    // listed gives "n".
    switch (value.type()) {
    case json::value_t::object: {
        std::string tree = "o{";
        for (auto const& [key, member] : value.items())
            tree += type_tree(member) + ",";
        return tree + "}";
    }
    case json::value_t::array: {
        std::string tree = "a[";
        for (auto const& element : value)
            tree += type_tree(element) + ",";
        return tree + "]";
    }
    case json::value_t::string:
        return "s";
    case json::value_t::number_integer:
        return "i";
    case json::value_t::number_unsigned:
        return "u";
    case json::value_t::number_float:
        return "f";
    case json::value_t::boolean:
        return "b";
    default:
        return "n";
    }
}

// Any nlohmann exception counts as a refusal, so only texts nlohmann accepts yield a reference
// value.
std::optional<json> nlohmann_reading(std::string_view text)
{
    try {
        return json::parse(text.begin(), text.end());
    } catch (json::exception const&) {
        return std::nullopt;
    }
}

// The quick reader may leave a text to nlohmann, but what it reads must be what nlohmann reads,
// and what nlohmann refuses it must not read.
void expect_agreement(std::string_view text, std::string_view label)
{
    // A declined text proves nothing, since nlohmann may still read it, so only texts the quick
    // reader accepts are compared.
    auto const quick = read_common_json(text);
    if (!quick)
        return;
    auto const reference = nlohmann_reading(text);
    // ASSERT returns here on failure, so the reference is never dereferenced when nlohmann refused
    // the text.
    ASSERT_TRUE(reference) << label << ": read " << quick->dump() << " from a text nlohmann refuses: " << text;
    // The dump comparison catches differing values, and the type tree catches the same digits read
    // as a different kind of number.
    EXPECT_EQ(quick->dump(), reference->dump()) << label << ": " << text;
    EXPECT_EQ(type_tree(*quick), type_tree(*reference)) << label << ": " << text;
}

// nested(3) gives "[[[]]]"; the lists show that a depth of 64 is read and a depth of 65 is
// declined.
std::string nested(int depth)
{
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

TEST(JsonReader, ReadsTheCommonFormsAsNlohmannDoes)
{
    std::string const texts[] = {
        R"({"id":"ev-1","data":{"orderId":"o-1","n":[1,2]},"event":"print.receipt","channel":"c"})",
        " \t\r\n[1,-1,0,-0,1.5,-0.0,1e2,1E-2,2.5e+3,0.1,5e-324,1.7976931348623157e308] \n",
        "18446744073709551615",
        "-9223372036854775808",
        R"("caf\u00e9 \ud83d\ude00 \u0000 \"\\\/\b\f\n\r\t")",
        "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"",
        R"({"k":1,"k":{"a":2},"b":[],"a":{}})",
        "[true,false,null,[],{},\"\"]",
        nested(64),
    };
    for (auto const& text : texts) {
        EXPECT_TRUE(read_common_json(text)) << "left to nlohmann: " << text;
        expect_agreement(text, "common form");
    }
}

TEST(JsonReader, LeavesErrorsAndRareFormsToNlohmann)
{
    std::string const texts[] = {
        "", " ", "{", "}", "[1,]", R"({"a":1,})", R"({"a" 1})", "{1:2}", "[1 2]", "{}{}", "[1]x", "/* c */ 1",
        "01", "-01", "1.", ".5", "+1", "-", "1e", "1e+", "1e400", "-1e400", "NaN", "Infinity", "-Infinity",
        "tru", "nul", "True", "'a'", "\"abc", R"("\x")", R"("\u12")", R"("\ud800")", R"("\udc00")",
        R"("\ud800\u0041")", R"("\ud800x")", "\"a\x01" "b\"", "\"a\nb\"", "\"\xFF\"", "\"\xED\xA0\x80\"",
        "\"\xC0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xE2\x82\"",
        // read by nlohmann, but not here
        "18446744073709551616", "-9223372036854775809", nested(65), "\xEF\xBB\xBF{}",
    };
    for (auto const& text : texts) {
        // gtest evaluates the streamed message only when the expectation fails, so the dereference
        // runs only when the reader did return a value.
        EXPECT_FALSE(read_common_json(text)) << "read " << read_common_json(text)->dump() << " from " << text;
        expect_agreement(text, "left to nlohmann");
    }
}

// Random values written the ways a server writes JSON, then the same texts with one byte changed.
class RandomJson {
public:
    // Below depth 4, arrays (case 7) and objects (default) can be picked; from depth 4 on only
    // cases 0 to 6, so nesting stops there. Cases 5 and 6 make strings twice as likely as each
    // other kind.
    json value(int depth = 0)
    {
        switch (pick(depth < 4 ? 9 : 7)) {
        case 0:
            return nullptr;
        case 1:
            return pick(2) == 1;
        case 2:
            return static_cast<std::int64_t>(m_random());
        case 3:
            return static_cast<std::uint64_t>(m_random());
        case 4: {
            // Random bits cover every double, including subnormals and negative zero. Non-finite
            // results become -0.0 so that every value has a JSON writing.
            auto const number = std::bit_cast<double>(static_cast<std::uint64_t>(m_random()));
            return std::isfinite(number) ? number : -0.0;
        }
        case 5:
        case 6:
            return text();
        case 7: {
            auto array = json::array();
            // pick(4) yields 0 to 3 elements, so empty arrays and objects appear too; a repeated
            // random key overwrites, so an object may end up with fewer members.
            for (auto n = pick(4); n > 0; --n)
                array.push_back(value(depth + 1));
            return array;
        }
        default: {
            auto object = json::object();
            for (auto n = pick(4); n > 0; --n)
                object[text()] = value(depth + 1);
            return object;
        }
        }
    }

    std::string text()
    {
        // The characters include ones dump must escape, control characters, and code points of
        // two, three and four UTF-8 bytes. The four-byte ones come out as surrogate pairs when
        // dump writes only ASCII.
        static constexpr char32_t characters[] = { 'a', 'Z', '0', ' ', '"', '\\', '/', '\n', '\t', 0x01, 0x1F, 0x7F,
            0xE9, 0x20AC, 0x1780, 0xFFFD, 0x1F600, 0x10FFFF };
        std::string out;
        for (auto n = pick(8); n > 0; --n) {
            text::append_utf8(out, characters[pick(std::size(characters))]);
        }
        return out;
    }

    // Uniform over 0 to count - 1.
    std::size_t pick(std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(m_random); }
    unsigned char byte() { return static_cast<unsigned char>(pick(256)); }

private:
    // A fixed seed makes every run generate the same texts, so a failure can be reproduced.
    std::mt19937_64 m_random { 20240611 };
};

TEST(JsonReader, AgreesWithNlohmannOnRandomTextsAndTheirCorruptions)
{
    RandomJson random;
    for (int round = 0; round < 1500; ++round) {
        auto const value = random.value();
        std::string const writings[] = {
            value.dump(),
            value.dump(2),
            value.dump(-1, ' ', true), // non-ASCII as \u escapes, surrogate pairs included
        };
        for (auto const& text : writings) {
            // Everything nlohmann writes counts as a common form, so the quick reader must accept
            // all of it.
            ASSERT_TRUE(read_common_json(text)) << "left to nlohmann: " << text;
            expect_agreement(text, "written by nlohmann");
            // Each of the four edits starts again from the unchanged text and replaces, erases or
            // inserts one random byte. The result may or may not still be valid JSON, and either
            // way the two readers must agree if the quick reader accepts it.
            for (int edit = 0; edit < 4 && !text.empty(); ++edit) {
                auto changed = text;
                auto const at = random.pick(changed.size());
                switch (random.pick(3)) {
                case 0:
                    changed[at] = static_cast<char>(random.byte());
                    break;
                case 1:
                    changed.erase(at, 1);
                    break;
                default:
                    changed.insert(at, 1, static_cast<char>(random.byte()));
                    break;
                }
                expect_agreement(changed, "one byte changed");
            }
        }
    }
}

} // namespace
} // namespace tavrel::realtime::test
