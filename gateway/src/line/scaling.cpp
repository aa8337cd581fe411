/*
 * Converts raw controller values to engineering units and back. Engineering rounds to the decimals
 * of the scale and offset. RawForWrite inverts that conversion, rounds to an integer, and checks
 * the result against the type's range and the variable's limits, in that order. It reuses
 * Engineering so the limits apply to the value that will actually be written.
 */
#include "line/scaling.h"

#include <cmath>
#include <cstdio>

namespace gateway {
namespace {

// Counts the digits after the point in the %.10g form of the absolute value: 0.1 gives 1, 2 gives
// 0. An exponent form such as 1e-12 gives 10, which Engineering treats as "do not round".
int Decimals(double number) {
  char text[64];
  std::snprintf(text, sizeof text, "%.10g", std::fabs(number));
  const std::string s = text;
  if (s.find('e') != std::string::npos) return 10;
  const auto dot = s.find('.');
  return dot == std::string::npos ? 0 : static_cast<int>(s.size() - dot - 1);
}

}  // namespace

double Engineering(const VariableConfig& v, int64_t raw) {
  const double value = static_cast<double>(raw) * v.scale + v.offset;
  // Example: scale 0.1 and offset 0 give 1 decimal and a unit of 10, so raw 205 becomes
  // 20.500000000000004, then 205.00000000000003 after multiplying, then 205 after rounding, and
  // 20.5 after dividing by 10.
  const int decimals = std::max(Decimals(v.scale), Decimals(v.offset));
  if (decimals >= 10) return value;
  const double unit = std::pow(10.0, decimals);
  return std::round(value * unit) / unit;
}

std::optional<int64_t> RawForWrite(const VariableConfig& v, double value,
                                   std::string& error) {
  // Example: 20.54 with scale 0.1 and offset 0 gives 205.4, which rounds to raw 205.
  const double raw = std::round((value - v.offset) / v.scale);
  const auto range = melbax::RangeOf(v.address.type());
  // The negated comparison also refuses a NaN raw value, and a type without a known range is
  // refused too.
  if (!range || !(raw >= static_cast<double>(range->min) &&
                  raw <= static_cast<double>(range->max))) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "raw value %.0f is outside the range of %s", raw,
                  melbax::DataTypeName(v.address.type()));
    error = text;
    return std::nullopt;
  }
  // The limits hold for what is written, after the rounding.
  const double written = Engineering(v, static_cast<int64_t>(raw));
  if ((v.min && written < *v.min) || (v.max && written > *v.max)) {
    char text[200];
    std::snprintf(
        text, sizeof text, "value %g (written as %g) is outside %g to %g",
        value, written, v.min ? *v.min : -INFINITY, v.max ? *v.max : INFINITY);
    error = text;
    return std::nullopt;
  }
  return static_cast<int64_t>(raw);
}

}  // namespace gateway
