/*
 * Turns a Snapshot into the JSON text that GET /api/state and each event carry. StateJson writes
 * the gateway, broker and optional store sections, then has Line describe each line's counters,
 * stations, variables and trends. Time and Age give each optional timestamp as formatted text and
 * as seconds before snapshot.now, or null when it is absent. Every age in one document is measured
 * against the same snapshot.now.
 */
#include "web/state_json.h"

#include <nlohmann/json.hpp>

#include "json/forms.h"
#include "melbax/address.h"
#include "melbax/time_text.h"

namespace gateway::web {
namespace {

using json = nlohmann::json;

// Positive when `to` is later: a value that was good 2.5 s before now gives 2.5.
double SecondsBetween(WallClock::time_point from, WallClock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

json Time(const std::optional<WallClock::time_point>& at) {
  return at ? json(melbax::FormatTime(*at)) : json(nullptr);
}

json Age(const std::optional<WallClock::time_point>& at,
         WallClock::time_point now) {
  return at ? json(SecondsBetween(*at, now)) : json(nullptr);
}

// The order matters: a station that is not known is "unknown" whatever `answered` holds, and only
// a known station with answered false is "failed".
const char* StationState(const StationView& s) {
  if (!s.known) return "unknown";
  if (!s.answered) return "failed";
  return "ok";
}

json Line(const LineView& line, WallClock::time_point now) {
  json j;
  j["name"] = line.name;
  j["port"] = line.port;
  j["health"] = line.health ? HealthJson<json>(*line.health) : json(nullptr);
  j["writesWaiting"] = line.writesWaiting;
  j["counters"] = {{"transactions", line.counters.transactions},
                   {"failures", line.counters.failures},
                   {"retries", line.counters.retries},
                   {"values", line.counters.values}};
  j["stations"] = json::array();
  for (const StationView& s : line.stations) {
    j["stations"].push_back({{"station", melbax::StationText(s.station)},
                             {"device", s.device},
                             {"state", StationState(s)},
                             {"slow", s.slow},
                             {"lastGood", Time(s.lastGood)},
                             {"ageS", Age(s.lastGood, now)}});
  }
  j["variables"] = json::array();
  for (const VariableView& v : line.variables) {
    json trend = json::array();
    for (const TrendPoint& p : v.trend) {
      // Points are negated: one taken 30 s before now becomes [-30, value], so the newest point
      // sits nearest 0.
      trend.push_back({-SecondsBetween(p.at, now), p.value});
    }
    j["variables"].push_back(
        {{"name", v.name},
         {"unit", v.unit},
         {"writable", v.writable},
         {"value", v.value ? json(*v.value) : json(nullptr)},
         {"quality", v.any ? json(QualityName(v.quality)) : json(nullptr)},
         {"goodAt", Time(v.goodAt)},
         {"ageS", Age(v.goodAt, now)},
         {"cause", v.cause},
         {"error", v.error},
         {"trend", std::move(trend)}});
  }
  return j;
}

}  // namespace

std::string StateJson(const Snapshot& s) {
  json j;
  j["version"] = s.version;
  j["now"] = melbax::FormatTime(s.now);
  j["gateway"] = {{"name", s.gateway},
                  {"profile", s.profile},
                  {"readOnly", s.readOnly},
                  {"httpWrites", s.httpWrites}};
  j["broker"] = {{"address", s.broker},
                 {"connected", s.connected},
                 {"reconnects", s.connects > 0 ? s.connects - 1 : 0}};
  // With no store the "store" key is left out entirely rather than written as null.
  if (s.store) {
    // What waits for the broker, and what the bounds cost.
    j["store"] = {
        {"values", s.store->values},
        {"bytes", s.store->bytes},
        {"oldestAgeS", s.store->oldestAgeS},
        {"replayed", s.store->replayed},
        {"evicted", s.store->evicted},
        {"corrupt", s.store->corrupt},
        {"state",
         s.store->evicted > 0 || s.store->corrupt > 0 ? "lost-values" : "ok"}};
  }
  j["lines"] = json::array();
  for (const LineView& line : s.lines) j["lines"].push_back(Line(line, s.now));
  j["results"] = json::array();
  for (const ResultView& r : s.results) {
    j["results"].push_back({{"at", melbax::FormatTime(r.at)},
                            {"line", r.line},
                            {"variable", r.variable},
                            {"result", ResultJson<json>(r.result)}});
  }
  // Compact output; with the replace handler, invalid UTF-8 in a name or an error is replaced
  // instead of throwing, so one bad string cannot fail the whole answer.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace gateway::web
