// The agent's own page in WebKitGTK, the web view the program prints with, asked to render as the
// agent asks it (printRender, answered through submit_render_result). Bold lines must be bolder
// than regular ones in their digits, punctuation and Khmer, which the embedded Khmer face draws,
// and not only in their Latin letters, which come from the system's sans-serif.

#include <tavrel/service_base/base64.h>
#include <tavrel/escpos/decoder.h>
#include <tavrel/lib/app_context.h>
#include <tavrel/result/result.h>
#include <tavrel/shell/app.h>

#include "app_child.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::filesystem::path const artifacts = TAVREL_TEST_ARTIFACTS;

// A receipt whose bold and regular lines carry the same texts. The first item has no name: its
// bold row reads " x1" | "$1002.65" above the regular row "$1002.65 x 1" | "$1002.65". The second
// item's bold row reads "សួស្តី x1", and its variant, without attribute and price, the line "សួស្តី".
json const receipt {
    { "organizationId", "o" },
    { "orderId", "r" },
    { "targetPrinters", json::array() },
    { "header", { { "businessName", "B" } } },
    { "orderInfo", { { "orderNumber", "1" }, { "orderType", "takeaway" }, { "createdAt", "2024-05-01T10:00:00.000Z" } } },
    { "items",
        json::array({
            { { "name", "" }, { "quantity", 1 }, { "itemPriceUsd", 1002.65 }, { "unitPriceUsd", 1002.65 }, { "totalPriceUsd", 1002.65 } },
            { { "name", "សួស្តី" }, { "quantity", 1 }, { "itemPriceUsd", 0 }, { "unitPriceUsd", 0 }, { "totalPriceUsd", 0 },
                { "variants", json::array({ { { "name", "សួស្តី" }, { "priceUsd", 0 } } }) } },
        }) },
    { "subtotalUsd", 1002.65 },
    { "totalUsd", 1002.65 },
    { "payments", json::array() },
};

// The tops of the lines compared, from the layout's fixed amounts: an 8 px margin, the business
// name in large type (48 px), a rule (12 px), three rows (36 px each), a gap (10 px), the items
// heading and its rule, then the items' lines of 36 px with a dotted rule after each item.
constexpr int first_item_bold = 234;
constexpr int first_item_regular = 270;
constexpr int second_item_bold = 318;
constexpr int variant_line = 390;
// A line is read from 4 px above its top, where Khmer signs can reach, to its end: the web views
// place the text a few pixels differently in its 36 px, and no neighbour's ink comes that close.
constexpr int line_reach_above = 4;
constexpr int line_height = 36;
constexpr int paper_middle = 288;

struct Raster {
    std::uint32_t width { 0 };
    std::uint32_t height { 0 };
    std::vector<std::uint8_t> bytes;

    // Ink pixels of the line whose top is `top`, in the columns [from, to).
    int ink(int top, int from, int to) const
    {
        int count = 0;
        for (int y = top - line_reach_above; y < top + line_height; ++y) {
            for (int x = from; x < to; ++x)
                count += (bytes[y * (width / 8) + x / 8] >> (7 - x % 8)) & 1;
        }
        return count;
    }
};

// The agent's page in a window of its own; one render request, asked again until the page has
// loaded and answers.
class PageRenderer {
public:
    bool take_call(tavrel::shell::InvokeCall& call)
    {
        if (call.command != "submit_render_result")
            return false;
        auto const arguments = json::parse(call.arguments, nullptr, false);
        {
            std::lock_guard lock(m_mutex);
            m_answer = arguments.is_object() ? arguments.value("result", json()) : json();
        }
        m_answered.notify_all();
        call.responder.resolve("null");
        return true;
    }

    std::optional<json> render(tavrel::shell::AppHandle const& app, std::string const& event, json const& data)
    {
        // The page hears the event once it has loaded, which takes a while on a loaded machine:
        // the event is sent again each second, for most of the loop's time limit.
        for (int attempt = 0; attempt < 50; ++attempt) {
            json const request { { "data", data }, { "event", event }, { "jobId", "bold-" + std::to_string(attempt) } };
            (void)app.emit("printRender", request.dump());
            std::unique_lock lock(m_mutex);
            if (m_answered.wait_for(lock, 1s, [this] { return m_answer.has_value(); }))
                return m_answer;
        }
        return std::nullopt;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_answered;
    std::optional<json> m_answer;
};

TEST(PageRender, BoldLinesAreBolderInTheirDigitsAndKhmerToo)
{
    auto const output = artifacts / "page-render";
    std::filesystem::create_directories(output);
    auto const outcome = tavrel::test::run_in_child([&] {
        static PageRenderer renderer;
        tavrel::shell::Builder builder;
        builder.invoke_handler([](tavrel::shell::InvokeCall& call) { return renderer.take_call(call); });
        builder.setup([&](tavrel::shell::AppHandle const& app) -> tavrel::Result<void> {
            tavrel::test::arm_loop_time_limit(app);
            std::thread([app, output] {
                auto const answer = renderer.render(app, "receipt", receipt);
                auto const bitmap = answer ? tavrel::service_base::decode_base64(answer->value("bitmapBase64", "")) : std::unexpected(std::string("no answer"));
                if (!bitmap) {
                    tavrel::test::write_report("no raster: " + (answer ? answer->dump() : bitmap.error()));
                    app.exit(1);
                    return;
                }
                Raster const raster { answer->value("width", 0u), answer->value("height", 0u), *bitmap };
                (void)tavrel::escpos::write_png(output / "bold-receipt.png", raster.bytes, raster.width, raster.height);
                std::ostringstream report;
                report << raster.width << " " << raster.height << "\n"
                       << raster.ink(first_item_bold, paper_middle, raster.width) << " "
                       << raster.ink(first_item_regular, paper_middle, raster.width) << "\n"
                       << raster.ink(second_item_bold, 0, paper_middle) - raster.ink(first_item_bold, 0, paper_middle) << " "
                       << raster.ink(variant_line, 0, paper_middle) << "\n";
                tavrel::test::write_report(report.str());
                app.exit(0);
            }).detach();
            return {};
        });
        auto app = builder.build(tavrel::lib::build_app_context());
        if (!app)
            tavrel::shell::fatal("build failed: " + app.error());
        app->run();
    });
    ASSERT_TRUE(outcome.exited_with(0)) << outcome.describe();

    std::istringstream report(outcome.report);
    std::uint32_t width = 0, height = 0;
    int bold_digits = 0, regular_digits = 0, bold_khmer = 0, regular_khmer = 0;
    report >> width >> height >> bold_digits >> regular_digits >> bold_khmer >> regular_khmer;
    ASSERT_EQ(width, 576u) << outcome.report;
    ASSERT_GT(height, static_cast<std::uint32_t>(variant_line + line_height)) << outcome.report;
    auto const png = (output / "bold-receipt.png").string();
    ASSERT_GT(regular_digits, 0) << png;
    ASSERT_GT(regular_khmer, 0) << png;
    // The bold face has strokes about half as heavy again (WebKitGTK's synthetic bold of the
    // regular face thickens them about as much); the regular face drawn as it is for a bold line,
    // which is what some web views do with a web font that has no bold, has the regular line's ink.
    EXPECT_GT(bold_digits, regular_digits * 6 / 5) << "\"$1002.65\" bold against regular, in " << png;
    EXPECT_GT(bold_khmer, regular_khmer * 6 / 5) << "\"សួស្តី\" bold against regular, in " << png;
}

} // namespace
