#include "json_output.h"

#include <cstdio>
#include <ctime>

namespace melbax::tool {
namespace {

Json Messages(const Outcome& outcome) {
  Json texts = Json::array();
  for (const Message& message : outcome.messages) texts.push_back(message.text);
  return texts;
}

// The controller's words hold the bits; int16 and int32 read them signed.
int64_t RawOf(DataType type, int64_t value) {
  switch (type) {
    case DataType::kUint16:
    case DataType::kInt16:
      return value & 0xFFFF;
    case DataType::kInt32:
      return value & 0xFFFFFFFF;
    case DataType::kBit:
    case DataType::kBlock:
      break;
  }
  return value;
}

Json Head(Clock::time_point time, const Variable& variable) {
  Json j;
  j["time"] = UtcTime(time);
  j["address"] = variable.address();
  j["type"] = DataTypeName(variable.type());
  return j;
}

}  // namespace

std::string UtcTime(Clock::time_point time) {
  const std::time_t seconds = Clock::to_time_t(time);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                    time.time_since_epoch())
                    .count() %
                1000000;
  if (micros < 0) micros += 1000000;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ",
                utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                utc.tm_min, utc.tm_sec, static_cast<long long>(micros));
  return text;
}

Json VariableJson(Clock::time_point time, const Variable& variable,
                  const Outcome& outcome) {
  Json j = Head(time, variable);
  if (!outcome.ok()) {
    j["raw"] = nullptr;
    j["value"] = nullptr;
  } else if (variable.type() == DataType::kBlock) {
    Json raw = Json::array();
    Json value = Json::array();
    for (const uint16_t word : variable.block()) {
      raw.push_back(word);
      value.push_back(static_cast<int16_t>(word));
    }
    j["raw"] = raw;
    j["value"] = value;
  } else {
    j["raw"] = RawOf(variable.type(), variable.value());
    j["value"] = variable.value();
  }
  j["result"] = outcome.result;
  j["messages"] = Messages(outcome);
  return j;
}

Json WrittenJson(Clock::time_point time, const Variable& variable,
                 int64_t value, const Outcome& outcome) {
  Json j = Head(time, variable);
  j["raw"] = RawOf(variable.type(), value);
  j["value"] = value;
  j["written"] = outcome.ok();
  j["result"] = outcome.result;
  j["messages"] = Messages(outcome);
  return j;
}

Json StatusJson(Clock::time_point time, int station,
                std::optional<uint16_t> status, const Outcome& outcome) {
  Json j;
  j["time"] = UtcTime(time);
  j["station"] = station;
  if (status) {
    j["status"] = *status;
    j["text"] = FormatStatus(*status);
  } else {
    j["status"] = nullptr;
    j["text"] = nullptr;
  }
  j["result"] = outcome.result;
  j["messages"] = Messages(outcome);
  return j;
}

Json ResetJson(Clock::time_point time, int station, const Outcome& outcome) {
  Json j;
  j["time"] = UtcTime(time);
  j["station"] = station;
  j["result"] = outcome.result;
  j["messages"] = Messages(outcome);
  return j;
}

Json InfoJson(const Driver& driver) {
  const DriverInfo& info = driver.info();
  Json j;
  j["driver"] = driver.path();
  j["device"] = driver.deviceName();
  j["line"] = {{"text", FormatLine(info.line)},
               {"baud", info.line.baudRate},
               {"dataBits", info.line.byteSize},
               {"parity", info.line.parity},
               {"stopBits", info.line.stopBits}};
  j["instanceSize"] = info.instanceSize;
  j["banner"] = driver.banner();
  return j;
}

}  // namespace melbax::tool
