/*
 * Renders one value as compact JSON in a fixed key order, adding keys as the quality worsens;
 * invalid UTF-8 is replaced rather than thrown on.
 */
#include "json/value_json.h"

#include <nlohmann/json.hpp>

#include "melbax/time_text.h"

namespace gateway {
namespace {

using json = nlohmann::ordered_json;

}  // namespace

std::string ValuePayload(const std::string& unit, const Sample& sample,
                         Quality quality, std::optional<uint64_t> seq) {
  json j;
  // Value and raw appear only together; if either is missing, both are null.
  if (sample.raw && sample.value) {
    j["value"] = *sample.value;
    j["raw"] = *sample.raw;
  } else {
    j["value"] = nullptr;
    j["raw"] = nullptr;
  }
  j["unit"] = unit;
  j["ts"] = melbax::FormatTime(sample.attemptAt);
  j["quality"] = QualityName(quality);
  // For any quality other than good, good_ts gives the last good time, or null if there never was
  // one.
  if (quality != Quality::kGood) {
    j["good_ts"] = sample.goodAt ? json(melbax::FormatTime(*sample.goodAt))
                                 : json(nullptr);
  }
  if (quality == Quality::kFailed) {
    j["result"] = sample.result;
    j["cause"] = melbax::CauseName(sample.cause);
    j["error"] = sample.error;
  }
  // "seq" appears only when a journal recorded the value.
  if (seq) j["seq"] = *seq;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace gateway
