// Whose reply came: the station a received telegram names, as far as its
// bytes go. Telegrams as the protocol page writes them.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "melbax/driver.h"

namespace melbax::testing {
namespace {

struct ReplyCase {
  const char* name;
  std::vector<uint8_t> bytes;
  std::optional<int> station;
};

class ReplyStationTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyStationTest, NamesTheStationOrNone) {
  const std::vector<uint8_t>& bytes = GetParam().bytes;
  EXPECT_EQ(ReplyStation(bytes.data(), static_cast<uint32_t>(bytes.size())),
            GetParam().station);
}

INSTANTIATE_TEST_SUITE_P(
    Telegrams, ReplyStationTest,
    ::testing::Values(
        ReplyCase{"StatusReply", {0x10, 0x01, 0x00, 0x01, 0x16}, 0x01},
        ReplyCase{"ShortHeadOnly", {0x10, 0x2A}, 0x2A},
        ReplyCase{"ParameterReply",
                  {0x68, 0x08, 0x08, 0x68, 0x03, 0x00, 0x10, 0x01, 0x01, 0x00,
                   0x34, 0x12, 0x5B, 0x16},
                  0x03},
        ReplyCase{"LongHeadToTheStation", {0x68, 0x08, 0x08, 0x68, 0xFA}, 0xFA},
        // The long frame's station comes after its length bytes, not at
        // the short frame's place.
        ReplyCase{"LongCutBeforeTheStation", {0x68, 0x08, 0x08, 0x68}, {}},
        ReplyCase{"StartAlone", {0x10}, {}},
        ReplyCase{"TailOfAReply", {0x01, 0x00, 0x01, 0x16}, {}},
        ReplyCase{"Nothing", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReplyStation, NoBytesAtAll) {
  EXPECT_EQ(ReplyStation(nullptr, 5), std::nullopt);
}

}  // namespace
}  // namespace melbax::testing
