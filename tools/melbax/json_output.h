// melbax --json: what each command did, as JSON objects for scripts.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "format.h"
#include "melbax/driver.h"
#include "melbax/instance.h"
#include "monitor_view.h"
#include "scan_summary.h"

namespace melbax::tool {

// Fields in the order written, so that the lines read well too.
using Json = nlohmann::ordered_json;

// time, address, type, raw, value, result, cause, messages. raw is the value as
// the controller's words hold it (unsigned), value as the type reads it; both
// null when the read failed, arrays of four for a block.
Json VariableJson(Clock::time_point time, const Variable& variable,
                  const Outcome& outcome);

// As VariableJson, for the value that was to be written, with "written".
Json WrittenJson(Clock::time_point time, const Variable& variable,
                 int64_t value, const Outcome& outcome);

// time, station, status (null unless read), text, result, cause, messages.
Json StatusJson(Clock::time_point time, int station,
                std::optional<uint16_t> status, const Outcome& outcome);

// As StatusJson, with the line setting ("9600 8E1") after the time.
Json ScanReplyJson(Clock::time_point time, const LineSettings& line,
                   int station, std::optional<uint16_t> status,
                   const Outcome& outcome);

// summary (the sentence), stopped, and per setting: line, answered and
// garbled (stations as "01"), tried, total.
Json ScanSummaryJson(const std::vector<ScanSetting>& settings, bool stopped);

// time, station, result, cause, messages.
Json ResetJson(Clock::time_point time, int station, const Outcome& outcome);

// time, poll, and each variable as VariableJson has it (without its time),
// with its reads and failed reads so far.
Json PollJson(Clock::time_point time, const std::vector<MonitorRow>& rows,
              int64_t poll);

// driver, device, line (text and record codes), instance size, banner.
Json InfoJson(const Driver& driver);

}  // namespace melbax::tool
