/*
 * Parses and orders semantic versions. parse_semantic_version drops one leading 'v' or 'V', cuts
 * the build metadata at the first '+', then the pre-release at the first '-' of what is left, and
 * requires exactly three numeric core fields. compare_versions orders by the core, then by
 * pre-release identifiers, and never reads build_metadata. The helpers split text on dots and
 * check or compare single identifiers.
 */
#include <tavrel/shell_updater/updater.h>

#include <algorithm>
#include <charconv>
#include <tuple>

namespace tavrel::shell {

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_identifier_char(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_numeric(std::string_view identifier)
{
    return !identifier.empty() && std::ranges::all_of(identifier, is_digit);
}

// A numeric field of the version core: digits only, no leading zero, and within 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view text)
{
    // "0" is accepted and "01" is not; a value past 64 bits makes from_chars report an error, so
    // it is refused.
    if (!is_numeric(text) || (text.size() > 1 && text.front() == '0'))
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc {} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Always gives at least one part: "" gives one empty part and "1..2" gives "1", "", "2", which is
// how valid_identifiers finds empty identifiers.
std::vector<std::string_view> split_dots(std::string_view text)
{
    std::vector<std::string_view> parts;
    while (true) {
        auto dot = text.find('.');
        parts.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos)
            return parts;
        text.remove_prefix(dot + 1);
    }
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; pre-release ones that are numeric
// carry no leading zero.
bool valid_identifiers(std::string_view text, bool numeric_without_leading_zero)
{
    for (auto identifier : split_dots(text)) {
        if (identifier.empty() || !std::ranges::all_of(identifier, is_identifier_char))
            return false;
        // Build metadata passes false here, so "001" is accepted there but not in a pre-release.
        if (numeric_without_leading_zero && is_numeric(identifier) && identifier.size() > 1 && identifier.front() == '0')
            return false;
    }
    return true;
}

// A numeric identifier ranks below an alphanumeric one; two numeric ones compare by length first,
// so "9" < "10".
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b)
{
    bool const a_numeric = is_numeric(a);
    bool const b_numeric = is_numeric(b);
    if (a_numeric && b_numeric) {
        // Equal-length digit strings without leading zeros compare like their numbers, and
        // this holds for identifiers longer than 64 bits too.
        if (a.size() != b.size())
            return a.size() <=> b.size();
        return a <=> b;
    }
    if (a_numeric != b_numeric)
        return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    return a <=> b;
}

} // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text)
{
    auto fail = [text](std::string_view why) {
        return std::unexpected("\"" + std::string(text) + "\" is not a semantic version: " + std::string(why));
    };
    std::string_view rest = text;
    if (!rest.empty() && (rest.front() == 'v' || rest.front() == 'V'))
        rest.remove_prefix(1);

    SemanticVersion version;
    // The '+' is cut first because build metadata may hold '-': "1.0.0+build-5" would otherwise
    // split inside the metadata.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        auto build = rest.substr(plus + 1);
        if (!valid_identifiers(build, false))
            return fail("the build metadata is malformed");
        version.build_metadata = std::string(build);
        rest = rest.substr(0, plus);
    }
    // Only the first '-' splits, so "1.0.0-rc-1" has the pre-release "rc-1".
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        auto pre_release = rest.substr(dash + 1);
        if (!valid_identifiers(pre_release, true))
            return fail("the pre-release is malformed");
        version.pre_release = std::string(pre_release);
        rest = rest.substr(0, dash);
    }

    auto core = split_dots(rest);
    // An empty core gives one empty part and fails here.
    if (core.size() != 3)
        return fail("expected MAJOR.MINOR.PATCH");
    std::uint64_t* fields[] = { &version.major, &version.minor, &version.patch };
    for (std::size_t i = 0; i < 3; ++i) {
        auto number = parse_number(core[i]);
        if (!number)
            return fail("each of MAJOR, MINOR and PATCH must be a number without leading zeros");
        *fields[i] = *number;
    }
    return version;
}

std::strong_ordering compare_versions(SemanticVersion const& a, SemanticVersion const& b)
{
    if (auto order = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); order != 0)
        return order;
    // A version without a pre-release ranks higher: 1.0.0 > 1.0.0-rc.1, since true <=> false is
    // greater.
    if (a.pre_release.empty() || b.pre_release.empty())
        return a.pre_release.empty() <=> b.pre_release.empty();

    auto a_parts = split_dots(a.pre_release);
    auto b_parts = split_dots(b.pre_release);
    for (std::size_t i = 0; i < std::min(a_parts.size(), b_parts.size()); ++i) {
        if (auto order = compare_identifiers(a_parts[i], b_parts[i]); order != 0)
            return order;
    }
    // With all shared identifiers equal, the longer list ranks higher: "rc" < "rc.1".
    return a_parts.size() <=> b_parts.size();
}

} // namespace tavrel::shell
