#pragma once

// The readers of the command arguments that are records: the page's RenderResult (argument
// `result` of submit_render_result) and the PrintTestParams (argument `data` of print_test_page).
// The error of each reader is the complaint that ends the call's invalid-arguments rejection.

#include <tavrel/jobs/print_service.h>
#include <tavrel/jobs/render.h>
#include <tavrel/result/result.h>

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace tavrel::commands {

inline constexpr std::string_view render_result_complaint = "data did not match any variant of untagged enum RenderResult";

// Raster {jobId, bitmapBase64, width, height} when the value is an object that carries all four
// with valid values, else Failed {jobId, error}, else render_result_complaint. Other members are
// skipped. width and height must be JSON integers from 0 to 2^64 - 1 (576 passes, 576.0 does
// not); they are carried as sent.
Result<jobs::RenderResult> read_render_result(nlohmann::json const& value);

// An object with the members type (a string) and payload (any value), other members ignored, or
// an array of exactly these two values in that order. Every error names the record
// "struct PrintTestParams".
Result<jobs::PrintTestParams> read_print_test_params(nlohmann::json const& value);

} // namespace tavrel::commands
