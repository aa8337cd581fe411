/*
 * Builds one JSON record per event for the tool's output. Records about a variable open through
 * Head with time, address and type, and every record closes through AddOutcome with the driver's
 * result, the cause's name and the message texts. VariableJson gives the raw bits and the value,
 * or nulls for both when the read failed. PollJson reuses VariableJson for each monitor row, and
 * ScanReplyJson reuses StatusJson. InfoJson describes the driver, its device and its line record.
 */
#include "json_output.h"

#include "melbax/address.h"
#include "melbax/time_text.h"

namespace melbax::tool {
namespace {

// The driver's result, its cause and its messages, closing every record.
void AddOutcome(Json& j, const Outcome& outcome) {
  j["result"] = outcome.result;
  j["cause"] = CauseName(outcome.cause());
  Json texts = Json::array();
  // Only the text of each message goes into the record.
  for (const Message& message : outcome.messages) texts.push_back(message.text);
  j["messages"] = std::move(texts);
}

// The controller's words hold the bits; int16 and int32 read them signed.
int64_t RawOf(DataType type, int64_t value) {
  switch (type) {
    case DataType::kUint16:
    case DataType::kInt16:
      // The mask turns an int16 of -123 into a raw 65413, which is 0xFF85.
      return value & 0xFFFF;
    case DataType::kInt32:
      // An int32 of -1 becomes a raw 4294967295.
      return value & 0xFFFFFFFF;
    case DataType::kBit:
    case DataType::kBlock:
      break;
  }
  // Bits and blocks keep their value as it is.
  return value;
}

Json Head(Clock::time_point time, const Variable& variable) {
  Json j;
  j["time"] = FormatTime(time);
  j["address"] = variable.address();
  j["type"] = DataTypeName(variable.type());
  return j;
}

}  // namespace

Json VariableJson(Clock::time_point time, const Variable& variable,
                  const Outcome& outcome) {
  Json j = Head(time, variable);
  if (!outcome.ok()) {
    // After a failed read both fields are null, so no value left over in the variable is reported.
    j["raw"] = nullptr;
    j["value"] = nullptr;
  } else if (variable.type() == DataType::kBlock) {
    Json raw = Json::array();
    Json value = Json::array();
    for (const uint16_t word : variable.block()) {
      raw.push_back(word);
      // raw keeps the unsigned word and value its signed reading: 0xFF9C gives raw 65436 and value
      // -100.
      value.push_back(static_cast<int16_t>(word));
    }
    j["raw"] = raw;
    j["value"] = value;
  } else {
    j["raw"] = RawOf(variable.type(), variable.value());
    j["value"] = variable.value();
  }
  AddOutcome(j, outcome);
  return j;
}

Json WrittenJson(Clock::time_point time, const Variable& variable,
                 int64_t value, const Outcome& outcome) {
  Json j = Head(time, variable);
  // The record shows the requested value even when the write failed; the "written" field tells
  // whether it went through.
  j["raw"] = RawOf(variable.type(), value);
  j["value"] = value;
  j["written"] = outcome.ok();
  AddOutcome(j, outcome);
  return j;
}

Json StatusJson(Clock::time_point time, int station,
                std::optional<uint16_t> status, const Outcome& outcome) {
  Json j;
  j["time"] = FormatTime(time);
  j["station"] = station;
  if (status) {
    j["status"] = *status;
    j["text"] = FormatStatus(*status);
  } else {
    j["status"] = nullptr;
    j["text"] = nullptr;
  }
  AddOutcome(j, outcome);
  return j;
}

Json ScanReplyJson(Clock::time_point time, const LineSettings& line,
                   int station, std::optional<uint16_t> status,
                   const Outcome& outcome) {
  Json j = StatusJson(time, station, status, outcome);
  Json out;
  // The keys are rebuilt so that time is put in first, then line, then the rest of the status
  // record.
  out["time"] = j["time"];
  out["line"] = ScanLineText(line);
  for (auto& [key, value] : j.items()) {
    // time is skipped because it is already in place.
    if (key != "time") out[key] = value;
  }
  return out;
}

Json ScanSummaryJson(const std::vector<ScanSetting>& settings, bool stopped) {
  const auto stations = [](const std::vector<int>& list) {
    Json names = Json::array();
    // StationText turns each station number into the text used for it in the summary.
    for (const int station : list) names.push_back(StationText(station));
    return names;
  };
  Json j;
  j["summary"] = ScanSummaryText(settings, stopped);
  j["stopped"] = stopped;
  j["settings"] = Json::array();
  for (const ScanSetting& s : settings) {
    Json setting;
    setting["line"] = ScanLineText(s.line);
    setting["answered"] = stations(s.answered);
    setting["garbled"] = stations(s.garbled);
    setting["late"] = stations(s.late);
    setting["tried"] = s.tried;
    setting["total"] = s.total;
    j["settings"].push_back(std::move(setting));
  }
  return j;
}

Json ResetJson(Clock::time_point time, int station, const Outcome& outcome) {
  Json j;
  j["time"] = FormatTime(time);
  j["station"] = station;
  AddOutcome(j, outcome);
  return j;
}

Json PollJson(Clock::time_point time, const std::vector<MonitorRow>& rows,
              int64_t poll) {
  Json line;
  line["time"] = FormatTime(time);
  line["poll"] = poll;
  Json variables = Json::array();
  for (const MonitorRow& row : rows) {
    Json variable = VariableJson(time, row.variable, row.last);
    // Each poll line carries the time once, so the per-variable copy is dropped.
    variable.erase("time");
    // The running counts of reads and failures for the row are added to each variable.
    variable["reads"] = row.reads;
    variable["failed"] = row.failed;
    variables.push_back(std::move(variable));
  }
  line["variables"] = std::move(variables);
  return line;
}

Json InfoJson(const Driver& driver) {
  const DriverInfo& info = driver.info();
  Json j;
  j["driver"] = driver.path();
  j["device"] = driver.deviceName();
  // The line appears both as readable text and as the raw codes of the record, so scripts can use
  // either one.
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
