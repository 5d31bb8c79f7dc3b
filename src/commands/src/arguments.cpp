/*
 * Reads the two record arguments from parsed JSON. read_render_result tries a raster first and a
 * failure second, builds each from members found with member and service_base::string_member, and
 * falls back to the fixed complaint. read_print_test_params accepts an object or a two-element
 * array and reports the first problem it finds, in the record's own wording.
 */
#include <tavrel/commands/arguments.h>

#include <tavrel/service_base/json.h>
#include <tavrel/shell/arguments.h>

#include <fmt/format.h>

#include <cstdint>
#include <optional>

namespace tavrel::commands {

namespace {

// The number rule of width and height: a JSON integer from 0 to 2^64 - 1. The JSON library keeps
// non-negative integers as unsigned and reads every number with a fraction or an exponent as
// floating point, so 576.0 is refused here. "-0" is the integer 0.
std::optional<std::uint64_t> pixel_count(nlohmann::json const* value)
{
    if (!value)
        return std::nullopt;
    // 576 is stored as unsigned and passes. -5 is a signed integer and fails, and 576.0 is
    // floating point and fails.
    if (value->is_number_unsigned())
        return value->get<std::uint64_t>();
    // A zero can only reach this line as a signed integer when it was sent as "-0".
    if (value->is_number_integer() && value->get<std::int64_t>() == 0)
        return 0;
    return std::nullopt;
}

nlohmann::json const* member(nlohmann::json const& object, std::string_view key)
{
    // find gives end() for a missing key, and the null pointer lets callers tell an absent member
    // from a present one.
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::optional<jobs::RenderRaster> read_raster(nlohmann::json const& value)
{
    if (!value.is_object())
        return std::nullopt;
    auto job_id = service_base::string_member(value, "jobId");
    auto bitmap = service_base::string_member(value, "bitmapBase64");
    auto width = pixel_count(member(value, "width"));
    auto height = pixel_count(member(value, "height"));
    // If any of the four is missing or has the wrong type, the whole raster is dropped. An object
    // with jobId, bitmapBase64, width 576.0 and error "x" is therefore read as Failed.
    if (!job_id || !bitmap || !width || !height)
        return std::nullopt;
    return jobs::RenderRaster { std::move(*job_id), std::move(*bitmap), *width, *height };
}

std::optional<jobs::RenderFailed> read_failed(nlohmann::json const& value)
{
    auto job_id = service_base::string_member(value, "jobId");
    auto error = service_base::string_member(value, "error");
    if (!job_id || !error)
        return std::nullopt;
    return jobs::RenderFailed { std::move(*job_id), std::move(*error) };
}

} // namespace

Result<jobs::RenderResult> read_render_result(nlohmann::json const& value)
{
    // Raster first: an object that is a valid raster stays one even when it also carries "error".
    if (auto raster = read_raster(value))
        return std::move(*raster);
    if (auto failed = read_failed(value))
        return std::move(*failed);
    // Neither shape matched, so the caller gets this fixed text as the complaint.
    return std::unexpected(std::string(render_result_complaint));
}

Result<jobs::PrintTestParams> read_print_test_params(nlohmann::json const& value)
{
    nlohmann::json const* type = nullptr;
    nlohmann::json const* payload = nullptr;
    if (value.is_object()) {
        type = member(value, "type");
        payload = member(value, "payload");
    } else if (value.is_array()) {
        // For example, ["a"] gives "invalid length 1, expected struct PrintTestParams with 2
        // elements".
        if (value.size() != 2)
            return std::unexpected(fmt::format("invalid length {}, expected struct PrintTestParams with 2 elements", value.size()));
        type = &value[0];
        payload = &value[1];
    } else {
        return std::unexpected(fmt::format("invalid type: {}, expected struct PrintTestParams", shell::json_kind(value)));
    }
    // type is checked before payload, so an object missing both reports only `type`.
    if (!type)
        return std::unexpected(std::string("missing field `type` of struct PrintTestParams"));
    if (!type->is_string())
        return std::unexpected(fmt::format("invalid type: {}, expected a string for field `type` of struct PrintTestParams", shell::json_kind(*type)));
    if (!payload)
        return std::unexpected(std::string("missing field `payload` of struct PrintTestParams"));
    // payload keeps whatever JSON value was sent; a null is present and is kept.
    return jobs::PrintTestParams { type->get<std::string>(), *payload };
}

} // namespace tavrel::commands
