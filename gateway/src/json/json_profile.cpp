#include "json/json_profile.h"

#include <set>

#include "common/log.h"
#include "common/text.h"
#include "json/request_json.h"
#include "json/value_json.h"

namespace gateway {
namespace {

// History is taken by every subscriber that was away, once at least.
constexpr int kHistoryQos = 1;

}  // namespace

JsonProfile::JsonProfile(const Plant& plant, Core& core, ProfileLinks links)
    : topics_(plant.broker.prefix, plant.name),
      qos_(plant.broker.qos),
      core_(core),
      links_(std::move(links)) {
  if (links_.journal == nullptr) return;
  links_.journal->Attach(
      [this](const store::StoredValue& value, MqttLink::Delivered delivered) {
        return links_.sendNow(MqttLink::Message{
            topics_.History(value.line, value.variable),
            ValuePayload(value.unit, value.sample, value.quality, value.seq),
            kHistoryQos, false, std::move(delivered)});
      });
}

// The current values first: history never holds a live value back.
void JsonProfile::Connected() {
  core_.Republish();
  if (links_.journal) links_.journal->StartReplay();
}

void JsonProfile::Disconnected() {
  if (links_.journal) links_.journal->StopReplay();
}

MqttLink::Session JsonProfile::Session() {
  const MqttLink::Message offline{topics_.GatewayStatus(), "offline", qos_,
                                  true};
  MqttLink::Session session;
  session.subscriptions = {topics_.SetSubscription()};
  session.will = [offline] { return offline; };
  session.hello =
      MqttLink::Message{topics_.GatewayStatus(), "online", qos_, true};
  session.goodbye = [offline] { return offline; };
  return session;
}

void JsonProfile::Take(const std::string& topic, const std::string& payload,
                       bool retained) {
  const auto target = topics_.ParseSet(topic);
  if (!target) return;
  const WriteVerdict verdict = core_.Write(target->line, target->variable,
                                           ParseSetRequest(payload), retained);
  // A known variable's line has answered through the sink already; no
  // such line or variable is answered here, so that nobody waits for
  // nothing.
  if (verdict.verdict != Verdict::kUnknown) return;
  Log(Level::kWarning, "write request for unknown " +
                           Printable(target->line, 64) + "/" +
                           Printable(target->variable, 64) + " answered");
  links_.publish(topics_.SetResult(target->line, target->variable),
                 SetResultPayload(*verdict.answer), false, {});
}

// What was published and is no longer in the plant (all of it when the
// base of the topics changed) is cleared.
void JsonProfile::Replant(const Plant& before, const Plant& after, bool) {
  const Topics next(after.broker.prefix, after.name);
  std::set<std::string> gone;
  for (const LineConfig& line : before.lines) {
    gone.insert(topics_.LineStatus(line.name));
    for (const VariableConfig& v : line.variables) {
      gone.insert(topics_.Value(line.name, v.name));
    }
  }
  for (const LineConfig& line : after.lines) {
    gone.erase(next.LineStatus(line.name));
    for (const VariableConfig& v : line.variables) {
      gone.erase(next.Value(line.name, v.name));
    }
  }
  for (const std::string& topic : gone) links_.publish(topic, "", true, {});
}

void JsonProfile::Value(const LineConfig& line, size_t variable,
                        const Sample& sample, Quality quality) {
  const VariableConfig& v = line.variables[variable];
  std::optional<uint64_t> seq;
  if (links_.journal) {
    seq = links_.journal->Record(line.name, v.name, v.unit, sample, quality);
  }
  links_.publish(topics_.Value(line.name, v.name),
                 ValuePayload(v, sample, quality, seq), true,
                 // The link ends before its profile does.
                 [this, name = line.name, seq] {
                   if (links_.delivered) links_.delivered(name);
                   if (seq) links_.journal->Delivered(*seq);
                 });
}

void JsonProfile::Health(const LineConfig& line, const HealthReport& health) {
  links_.publish(topics_.LineStatus(line.name), HealthPayload(health), true,
                 {});
}

void JsonProfile::Result(const LineConfig& line, size_t variable,
                         const SetResult& result) {
  links_.publish(topics_.SetResult(line.name, line.variables[variable].name),
                 SetResultPayload(result), false, {});
}

}  // namespace gateway
