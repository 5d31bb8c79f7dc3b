/*
 * Checks that status_text turns a code into the code and its standard phrase, or into the code and
 * an unknown mark when it has none, including 0 and codes above 599.
 */
#include <tavrel/http/status.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tavrel::http {
namespace {

TEST(StatusText, CodeAndStandardPhraseOrTheUnknownMark)
{
    struct Case {
        std::uint16_t status;
        std::string text;
    };
    // 299 and 599 fall inside known classes yet have no phrase, so a class alone does not earn
    // one.
    Case const cases[] {
        { 200, "200 OK" },
        { 401, "401 Unauthorized" },
        { 403, "403 Forbidden" },
        { 429, "429 Too Many Requests" },
        { 500, "500 Internal Server Error" },
        { 511, "511 Network Authentication Required" },
        { 100, "100 Continue" },
        { 299, "299 <unknown status code>" },
        { 599, "599 <unknown status code>" },
        { 0, "0 <unknown status code>" },
        { 999, "999 <unknown status code>" },
    };
    // EXPECT_EQ keeps going after a mismatch, so one run reports every failing code.
    for (auto const& c : cases)
        EXPECT_EQ(status_text(c.status), c.text);
}

} // namespace
} // namespace tavrel::http
