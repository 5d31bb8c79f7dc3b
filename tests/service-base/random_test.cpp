#include <tavrel/service_base/random.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

namespace {

using namespace tavrel::service_base;

TEST(Random, FillsLargeBuffersCompletely)
{
    // Over 32 MiB getrandom(2) delivers in parts; the tail must be filled as well.
    std::vector<std::uint8_t> bytes((32 << 20) + 17, 0);
    fill_random(bytes);
    auto tail = std::span(bytes).last(4096);
    EXPECT_TRUE(std::any_of(tail.begin(), tail.end(), [](auto byte) { return byte != 0; })) << "tail left zero";

    fill_random(std::span<std::uint8_t> {}); // nothing to fill is fine
}

TEST(Random, GivesDifferentBytesEachTime)
{
    EXPECT_NE(random_bytes<16>(), random_bytes<16>());
}

TEST(Uuid, HasVersionFourLayoutAndIsFresh)
{
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto uuid = new_uuid_v4();
        ASSERT_EQ(uuid.size(), 36u) << uuid;
        for (std::size_t at = 0; at < uuid.size(); ++at) {
            bool dash = at == 8 || at == 13 || at == 18 || at == 23;
            char c = uuid[at];
            if (dash)
                ASSERT_EQ(c, '-') << uuid;
            else
                ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << uuid << " at " << at;
        }
        EXPECT_EQ(uuid[14], '4') << uuid;
        EXPECT_NE(std::string_view("89ab").find(uuid[19]), std::string_view::npos) << uuid;
        EXPECT_TRUE(seen.insert(uuid).second) << "repeated " << uuid;
    }
}

} // namespace
