/*
 * Checks two readers of command arguments from JSON, each driven by a parameterized table whose
 * rows give the input and the expected outcome as one string. `read_render_result` decides between
 * a raster result and a failed result, or refuses the input with a single complaint.
 * `read_print_test_params` accepts a record or a two-element array and reports field-by-field
 * errors otherwise. The `describe` helper and the payload dump turn each read value into text, so
 * a success and an error can be compared against the same column.
 */
#include <tavrel/commands/arguments.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

namespace tavrel::commands {
namespace {

using jobs::RenderFailed;
using jobs::RenderRaster;
using jobs::RenderResult;

// Flattens either result into one line so a row can state the expected value as text. Anything not
// a raster goes to `std::get<RenderFailed>`, which throws `std::bad_variant_access` if the variant
// holds some other alternative.
std::string describe(RenderResult const& result)
{
    if (auto const* raster = std::get_if<RenderRaster>(&result))
        return "Raster {" + raster->job_id + ", \"" + raster->bitmap_base64 + "\", " + std::to_string(raster->width) + "x"
            + std::to_string(raster->height) + "}";
    auto const& failed = std::get<RenderFailed>(result);
    return "Failed {" + failed.job_id + ", \"" + failed.error + "\"}";
}

struct RenderRow {
    std::string_view name;
    std::string_view json;
    std::string_view expected; // describe() of the result, or the complaint
};

// Names a failing row by its `name` in gtest output; the generated test names themselves stay
// numeric indices.
void PrintTo(RenderRow const& row, std::ostream* out)
{
    *out << row.name;
}

class RenderResultReader : public testing::TestWithParam<RenderRow> { };

TEST_P(RenderResultReader, DecidesTheVariant)
{
    auto const& row = GetParam();
    // `json::parse` throws on malformed text; every row holds well-formed JSON, so only the
    // reader's decision is under test.
    auto read = read_render_result(nlohmann::json::parse(row.json));
    EXPECT_EQ(read ? describe(*read) : read.error(), row.expected) << row.json;
}

// The one error text `read_render_result` gives for every refused shape; rows compare against it
// instead of repeating it.
constexpr std::string_view complaint = render_result_complaint;

// A complete, valid raster wins even when "error" is also present. If any raster field is bad but
// "jobId" and "error" are texts, the result is Failed; with no "error", a bad field gives the
// complaint. Width must be a whole non-negative number within 64 bits: 576.0, 5.76e2, -576 and
// 2^64 are refused, and -0 is read as 0. Member names are case-sensitive, extra members are
// ignored, and arrays, text and null are refused.
INSTANTIATE_TEST_SUITE_P(Table, RenderResultReader,
    testing::Values(
        RenderRow { "raster", R"({"jobId":"j1","bitmapBase64":"AAAA","width":576,"height":8})", "Raster {j1, \"AAAA\", 576x8}" },
        RenderRow { "raster_in_any_order_with_other_members",
            R"({"height":8,"Width":"x","extra":[1],"width":576,"bitmapBase64":"AAAA","jobId":"j1"})", "Raster {j1, \"AAAA\", 576x8}" },
        RenderRow { "raster_that_also_carries_error",
            R"({"jobId":"j1","bitmapBase64":"AAAA","width":576,"height":8,"error":"e"})", "Raster {j1, \"AAAA\", 576x8}" },
        RenderRow { "empty_raster", R"({"jobId":"","bitmapBase64":"","width":0,"height":0})", "Raster {, \"\", 0x0}" },
        RenderRow { "minus_zero_is_zero", R"({"jobId":"j","bitmapBase64":"","width":-0,"height":0})", "Raster {j, \"\", 0x0}" },
        RenderRow { "sizes_beyond_32_bits_are_carried_as_sent",
            R"({"jobId":"j","bitmapBase64":"","width":18446744073709551615,"height":4294967296})",
            "Raster {j, \"\", 18446744073709551615x4294967296}" },
        RenderRow { "width_with_fraction_and_error", R"({"jobId":"j1","bitmapBase64":"AAAA","width":576.0,"height":8,"error":"e"})",
            "Failed {j1, \"e\"}" },
        RenderRow { "negative_width_and_error", R"({"jobId":"j1","bitmapBase64":"AAAA","width":-576,"height":8,"error":"e"})",
            "Failed {j1, \"e\"}" },
        RenderRow { "width_as_text_and_error", R"({"jobId":"j1","bitmapBase64":"AAAA","width":"576","height":8,"error":"e"})",
            "Failed {j1, \"e\"}" },
        RenderRow { "missing_height_and_error", R"({"jobId":"j1","bitmapBase64":"AAAA","width":576,"error":"e"})",
            "Failed {j1, \"e\"}" },
        RenderRow { "failed_with_empty_texts", R"({"jobId":"","error":""})", "Failed {, \"\"}" },
        RenderRow { "failed_names_are_case_sensitive", R"({"JobId":"x","jobId":"j","Error":"x","error":"e"})", "Failed {j, \"e\"}" },
        RenderRow { "width_with_fraction", R"({"jobId":"j1","bitmapBase64":"AAAA","width":576.0,"height":8})", complaint },
        RenderRow { "width_with_exponent", R"({"jobId":"j1","bitmapBase64":"AAAA","width":5.76e2,"height":8})", complaint },
        RenderRow { "negative_width", R"({"jobId":"j1","bitmapBase64":"AAAA","width":-576,"height":8})", complaint },
        RenderRow { "width_beyond_64_bits", R"({"jobId":"j1","bitmapBase64":"AAAA","width":18446744073709551616,"height":8})",
            complaint },
        RenderRow { "width_true", R"({"jobId":"j1","bitmapBase64":"AAAA","width":true,"height":8})", complaint },
        RenderRow { "height_null", R"({"jobId":"j1","bitmapBase64":"AAAA","width":576,"height":null})", complaint },
        RenderRow { "bitmap_not_text", R"({"jobId":"j1","bitmapBase64":[0],"width":576,"height":8})", complaint },
        RenderRow { "job_id_not_text_with_error", R"({"jobId":7,"error":"e"})", complaint },
        RenderRow { "error_not_text", R"({"jobId":"j","error":null})", complaint },
        RenderRow { "array_of_raster_fields", R"(["j1","AAAA",576,8])", complaint },
        RenderRow { "array_of_failed_fields", R"(["j1","e"])", complaint },
        RenderRow { "text", R"("j1")", complaint },
        RenderRow { "null", "null", complaint }));

struct ParamsRow {
    std::string_view name;
    std::string_view json;
    std::string_view expected; // "type payload-JSON", or the error text
};

void PrintTo(ParamsRow const& row, std::ostream* out)
{
    *out << row.name;
}

class PrintTestParamsReader : public testing::TestWithParam<ParamsRow> { };

TEST_P(PrintTestParamsReader, ReadsTheRecordOrItsArray)
{
    auto const& row = GetParam();
    auto read = read_print_test_params(nlohmann::json::parse(row.json));
    // The payload is re-dumped, and nlohmann's default object keeps keys sorted, so
    // {"b":…,"a":null} is expected back as {"a":null,"b":[1,2]}.
    EXPECT_EQ(read ? read->type + " " + read->payload.dump() : read.error(), row.expected) << row.json;
}

// A record needs both "type" and "payload", but the payload may be null or any JSON value. When
// both are missing, the missing type is reported first. An array must have exactly two elements
// with text first, and its length is checked before the type of its first element.
INSTANTIATE_TEST_SUITE_P(Table, PrintTestParamsReader,
    testing::Values(
        ParamsRow { "record", R"({"type":"receipt","payload":{"b":[1,2],"a":null}})", R"(receipt {"a":null,"b":[1,2]})" },
        ParamsRow { "record_with_null_payload_and_other_members", R"({"extra":1,"payload":null,"type":"ticket"})", "ticket null" },
        ParamsRow { "array", R"(["ticket",[1,"x"]])", R"(ticket [1,"x"])" },
        ParamsRow { "missing_payload", R"({"type":"receipt"})", "missing field `payload` of struct PrintTestParams" },
        ParamsRow { "missing_type", R"({"payload":1})", "missing field `type` of struct PrintTestParams" },
        ParamsRow { "missing_both", "{}", "missing field `type` of struct PrintTestParams" },
        ParamsRow { "type_not_text", R"({"type":5,"payload":1})",
            "invalid type: number, expected a string for field `type` of struct PrintTestParams" },
        ParamsRow { "type_null", R"({"type":null,"payload":1})",
            "invalid type: null, expected a string for field `type` of struct PrintTestParams" },
        ParamsRow { "array_of_one", R"(["receipt"])", "invalid length 1, expected struct PrintTestParams with 2 elements" },
        ParamsRow { "empty_array", "[]", "invalid length 0, expected struct PrintTestParams with 2 elements" },
        ParamsRow { "array_of_three", R"(["receipt",1,2])", "invalid length 3, expected struct PrintTestParams with 2 elements" },
        ParamsRow { "array_with_type_not_text", R"([1,2])",
            "invalid type: number, expected a string for field `type` of struct PrintTestParams" },
        ParamsRow { "text", R"("receipt")", "invalid type: string, expected struct PrintTestParams" },
        ParamsRow { "null", "null", "invalid type: null, expected struct PrintTestParams" }));

} // namespace
} // namespace tavrel::commands
