/*
 * Builds each message's topic from the line and variable names and hands it to the publish
 * function. Values and health are retained and write results are not.
 */
#include "line/json_sink.h"

#include "line/payload.h"

namespace gateway {

void JsonSink::Value(const LineConfig& line, size_t variable,
                     const Sample& sample, Quality quality) {
  const VariableConfig& v = line.variables[variable];
  publish_(topics_.Value(line.name, v.name), ValuePayload(v, sample, quality),
           true);
}

void JsonSink::Health(const LineConfig& line, const std::string& json) {
  publish_(topics_.LineStatus(line.name), json, true);
}

void JsonSink::Result(const LineConfig& line, size_t variable,
                      const SetResult& result) {
  Result(line.name, line.variables[variable].name, result);
}

// Takes names rather than indices, so it can answer for names absent from the configuration; the
// indexed overload resolves names and forwards here.
void JsonSink::Result(const std::string& line, const std::string& variable,
                      const SetResult& result) {
  publish_(topics_.SetResult(line, variable), SetResultPayload(result), false);
}

}  // namespace gateway
