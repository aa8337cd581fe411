/*
 * Tests ParseUtcStamp, ReadReception and Rank: parsing a UTC stamp, per-line transaction rates and
 * value latencies from received messages, and picking an element at a fraction of a sorted list.
 */
#include "gateway_figures.h"

#include <gtest/gtest.h>

namespace kaviros::bench {
namespace {

// 2026-12-13T10:37:36Z, counted by hand from the epoch.
constexpr double kStamp = 1797158256;

TEST(GatewayFigures, ReadsAStampInUtcWithItsFractionOfASecond) {
  double seconds = 0;
  ASSERT_TRUE(ParseUtcStamp("2026-12-13T10:37:36.125Z", &seconds));
  EXPECT_DOUBLE_EQ(seconds, kStamp + 0.125);
}

TEST(GatewayFigures, RefusesWhatIsNoStamp) {
  double seconds = 0;
  // Each text differs from a valid stamp in one way: a space in place of T, no Z, or text after
  // the Z.
  EXPECT_FALSE(ParseUtcStamp("2026-12-13 10:37:36.125Z", &seconds));
  EXPECT_FALSE(ParseUtcStamp("2026-12-13T10:37:36.125", &seconds));
  EXPECT_FALSE(ParseUtcStamp("2026-12-13T10:37:36.125Z trailing", &seconds));
}

// Line l1 goes from 1000 to 1700 between 100 s and 120 s, and l2 from 50 to 750 between 101 s and
// 121 s. Each is 700 in 20 s, so both rates are 35.
TEST(GatewayFigures, RatesPerLineBetweenItsFirstAndLastHealth) {
  const std::vector<Subscriber::Message> messages = {
      {100, "kaviros/bench/l1/status", R"({"transactions": 1000})"},
      {101, "kaviros/bench/l2/status", R"({"transactions": 50})"},
      {110, "kaviros/bench/l1/status", R"({"transactions": 1300})"},
      {120, "kaviros/bench/l1/status", R"({"transactions": 1700})"},
      // A line heard from once has no rate.
      {120, "kaviros/bench/l3/status", R"({"transactions": 9})"},
      {121, "kaviros/bench/l2/status", R"({"transactions": 750})"},
  };
  const GatewayReception reception = ReadReception(messages);
  ASSERT_EQ(reception.lineRates.size(), 2u);
  EXPECT_DOUBLE_EQ(reception.lineRates[0], 35.0);  // 700 in 20 s
  EXPECT_DOUBLE_EQ(reception.lineRates[1], 35.0);  // 700 in 20 s
  // Status messages carry no "ts", so they add no latency.
  EXPECT_TRUE(reception.latenciesMs.empty());
}

TEST(GatewayFigures, LatencyFromEachValuesStampToItsArrivalSorted) {
  // The first value arrives 10 ms after the stamp's second with a stamp at 6 ms, giving 4 ms. The
  // second arrives at 1.003 s against 1.002 s, giving 1 ms. Sorting puts 1 first.
  const std::vector<Subscriber::Message> messages = {
      {kStamp + 0.010, "kaviros/bench/l1/vF0",
       R"({"value": 1, "ts": "2026-12-13T10:37:36.006Z"})"},
      {kStamp + 1.003, "kaviros/bench/l2/v00",
       R"({"value": 2, "ts": "2026-12-13T10:37:37.002Z"})"},
      {kStamp + 2, "kaviros/bench/l2/v02", "not json"},
      {kStamp + 2, "kaviros/bench/l2/v03", R"({"value": 3})"},
  };
  const GatewayReception reception = ReadReception(messages);
  ASSERT_EQ(reception.latenciesMs.size(), 2u);
  EXPECT_NEAR(reception.latenciesMs[0], 1.0, 1e-3);
  EXPECT_NEAR(reception.latenciesMs[1], 4.0, 1e-3);
  EXPECT_TRUE(reception.lineRates.empty());
}

// The expectations fit the element at index 5 of ten for 0.5 and index 9 for 0.99. A single
// element is returned for any fraction.
TEST(GatewayFigures, RankTakesTheElementAtTheFractionOfTheCount) {
  const std::vector<double> sorted = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(Rank(sorted, 0.5), 6);
  EXPECT_EQ(Rank(sorted, 0.99), 10);
  EXPECT_EQ(Rank({7}, 0.99), 7);
}

}  // namespace
}  // namespace kaviros::bench
