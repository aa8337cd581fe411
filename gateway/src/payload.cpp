/*
 * Turns samples and write results into JSON payloads and parses write requests, converting between
 * raw and engineering units in both directions. Engineering scales a raw value and rounds it to
 * the decimals that Decimals counts in the scale and offset. RawForWrite undoes that scaling after
 * checking the variable's writable flag, its limits and the type's range. ordered_json keeps keys
 * in the order they are set.
 */
#include "payload.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

namespace gateway {
namespace {

using json = nlohmann::ordered_json;

// Counts the digits after the point in the %.10g text: 0.1 gives 1, 0.25 gives 2 and 100 gives 0.
// A number printed with an exponent, such as 1e-05, gives 10.
int Decimals(double number) {
  char text[64];
  std::snprintf(text, sizeof text, "%.10g", std::fabs(number));
  const std::string s = text;
  if (s.find('e') != std::string::npos) return 10;
  const auto dot = s.find('.');
  return dot == std::string::npos ? 0 : static_cast<int>(s.size() - dot - 1);
}

}  // namespace

std::string IsoTime(WallClock::time_point time) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      time.time_since_epoch())
                      .count();
  const time_t seconds = static_cast<time_t>(ms / 1000);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
  return text;
}

double Engineering(const VariableConfig& v, int64_t raw) {
  const double value = static_cast<double>(raw) * v.scale + v.offset;
  // With scale 0.1 and offset 0, raw 205 gives 20.500000000000004 and decimals 1. With unit 10,
  // round(205.00000000000004) / 10 gives 20.5.
  const int decimals = std::max(Decimals(v.scale), Decimals(v.offset));
  // A count of 10 means exponent form, so the value is returned unrounded.
  if (decimals >= 10) return value;
  const double unit = std::pow(10.0, decimals);
  return std::round(value * unit) / unit;
}

std::string ValuePayload(const VariableConfig& v, const Sample& sample) {
  json j;
  // raw keeps the last good value, so a failed sample still shows it. Nulls appear only when there
  // has been no good value yet.
  if (sample.raw) {
    j["value"] = Engineering(v, *sample.raw);
    j["raw"] = *sample.raw;
  } else {
    j["value"] = nullptr;
    j["raw"] = nullptr;
  }
  j["unit"] = v.unit;
  j["ts"] = IsoTime(sample.time);
  j["quality"] = sample.good ? "good" : "failed";
  if (!sample.good) {
    j["result"] = sample.result;
    j["error"] = sample.error;
  }
  return j.dump();
}

std::optional<SetRequest> ParseSetRequest(const std::string& payload,
                                          std::string& error) {
  // With exceptions off, bad JSON comes back discarded. A bare number such as 21.5 is valid JSON
  // and is taken as the value itself.
  const json j = json::parse(payload, nullptr, false);
  if (j.is_discarded()) {
    error = "the request is neither a number nor JSON";
    return std::nullopt;
  }
  SetRequest request;
  const json* value = &j;
  if (j.is_object()) {
    const auto id = j.find("id");
    if (id != j.end()) {
      if (!id->is_string() && !id->is_number()) {
        error = "'id' must be a string";
        return std::nullopt;
      }
      // A numeric id is kept as its JSON text, so 7 becomes "7".
      request.id = id->is_string() ? id->get<std::string>() : id->dump();
    }
    const auto found = j.find("value");
    if (found == j.end()) {
      error = "the request has no 'value'";
      return std::nullopt;
    }
    value = &*found;
  }
  if (!value->is_number()) {
    error = "'value' must be a number";
    return std::nullopt;
  }
  request.value = value->get<double>();
  if (!std::isfinite(request.value)) {
    error = "'value' must be finite";
    return std::nullopt;
  }
  return request;
}

std::string SetResultPayload(const SetResult& r) {
  json j;
  // An empty id goes out as null.
  j["id"] = r.id.empty() ? json(nullptr) : json(r.id);
  j["ok"] = r.ok;
  j["value"] = r.value ? json(*r.value) : json(nullptr);
  j["raw"] = r.raw ? json(*r.raw) : json(nullptr);
  j["result"] = r.result;
  j["error"] = r.error;
  return j.dump();
}

std::optional<int64_t> RawForWrite(const VariableConfig& v, double value,
                                   std::string& error) {
  if (!v.writable) {
    error = "variable " + v.name + " is not writable";
    return std::nullopt;
  }
  // Limits are optional and inclusive.
  if ((v.min && value < *v.min) || (v.max && value > *v.max)) {
    char text[160];
    std::snprintf(text, sizeof text, "value %g is outside %g to %g", value,
                  v.min ? *v.min : -INFINITY, v.max ? *v.max : INFINITY);
    error = text;
    return std::nullopt;
  }
  // The inverse of Engineering: 20.5 with scale 0.1 and offset 0 gives round(205) = 205.
  const double raw = std::round((value - v.offset) / v.scale);
  const auto range = melbax::RangeOf(v.type);
  // Written negated so that a NaN, which fails every comparison, is refused too. A type without a
  // range refuses every write.
  if (!range || !(raw >= static_cast<double>(range->min) &&
                  raw <= static_cast<double>(range->max))) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "raw value %.0f is outside the range "
                  "of %s",
                  raw, melbax::DataTypeName(v.type));
    error = text;
    return std::nullopt;
  }
  return static_cast<int64_t>(raw);
}

}  // namespace gateway
