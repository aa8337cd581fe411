/*
 * Pins the two text forms of FormatTime: UTC with milliseconds and a trailing Z, and a local clock
 * with microseconds under a fixed zone two hours east. Each time is given as microseconds from
 * 1970 through At.
 */
#include "melbax/time_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

namespace melbax::testing {
namespace {

using std::chrono::microseconds;
using std::chrono::system_clock;

system_clock::time_point At(int64_t micros) {
  return system_clock::time_point(microseconds(micros));
}

TEST(FormatTime, UtcToTheMillisecondWithZ) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      // Cut, never rounded up into the next second.
      {999'999, "1970-01-01T00:00:00.999Z"},
      // 2024-02-29T23:59:59.5
      {1'709'251'199'500'000, "2024-02-29T23:59:59.500Z"},
      // Before 1970 the fraction still counts forward from the second.
      {-1'500, "1969-12-31T23:59:59.998Z"},
      {-1'000'000, "1969-12-31T23:59:59.000Z"},
  };
  for (const auto& [micros, text] : cases) {
    EXPECT_EQ(FormatTime(At(micros)), text) << micros;
    // Both calls must give the same text, so the style used when none is given is UTC.
    EXPECT_EQ(FormatTime(At(micros), TimeStyle::kUtc), text) << micros;
  }
}

class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) saved_ = tz;
    // had_ keeps an unset TZ apart from an empty one, so TearDown restores exactly what it found.
    had_ = tz != nullptr;
    setenv("TZ", "XXX-02", 1);  // two hours east of UTC
    tzset();
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

TEST_F(LocalZone, ClockIsTheLocalTimeOfDayToTheMicrosecond) {
  // The time is 2024-02-29T23:59:59.000042 UTC, read two hours east.
  EXPECT_EQ(FormatTime(At(1'709'251'199'000'042), TimeStyle::kLocalClock),
            "01:59:59.000042");
  // One microsecond before 1970 is 23:59:59.999999 UTC, which is 01:59:59.999999 two hours east.
  EXPECT_EQ(FormatTime(At(-1), TimeStyle::kLocalClock), "01:59:59.999999");
}

}  // namespace
}  // namespace melbax::testing
