// The JSON objects that the broker's topics and the web API share: a
// write's result and a line's health. Templates, so that the broker's
// ordered objects and the API's plain ones are made alike, with no text
// in between.
#pragma once

#include <nlohmann/json.hpp>

#include "line/line_health.h"
#include "line/request.h"
#include "melbax/address.h"

namespace gateway {

template <class Json>
Json ResultJson(const SetResult& r) {
  Json j;
  switch (r.id.kind) {
    case RequestId::Kind::kNone:
      j["id"] = nullptr;
      break;
    case RequestId::Kind::kString:
      j["id"] = r.id.text;
      break;
    case RequestId::Kind::kNumber:
      j["id"] = Json::parse(r.id.text, nullptr, false);
      break;
  }
  j["ok"] = r.ok;
  j["value"] = r.value ? Json(*r.value) : Json(nullptr);
  j["raw"] = r.raw ? Json(*r.raw) : Json(nullptr);
  j["verified"] = r.verified;
  j["result"] = r.result;
  j["cause"] = melbax::CauseName(r.cause);
  j["error"] = r.error;
  return j;
}

// {"state", "transactions", "failures", "writes", "error" when the port is
// lost, "requests" once the broker answered the subscription, and
// "failing_stations": {"<station>": {"failures_in_row", "slow", "error"}}}.
template <class Json>
Json HealthJson(const HealthReport& h) {
  Json j;
  j["state"] = h.state;
  j["transactions"] = h.transactions;
  j["failures"] = h.failures;
  j["writes"] = h.writes;
  if (!h.error.empty()) j["error"] = h.error;
  if (h.subscribed) {
    j["requests"] = *h.subscribed ? "subscribed" : "refused by the broker";
  }
  Json failing = Json::object();
  for (const HealthReport::Failing& f : h.failing) {
    failing[melbax::StationText(f.station)] = {
        {"failures_in_row", f.failuresInRow},
        {"slow", f.slow},
        {"error", f.error}};
  }
  j["failing_stations"] = failing;
  return j;
}

}  // namespace gateway
