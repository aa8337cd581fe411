// The gateway's request parser on any topic and payload, as the broker
// hands them over, then the write desk with a writable variable. Answers
// are checked against rules written out again here.
//
// Input: one byte of flags (bit 0: retained), the topic up to the first
// NUL, the payload after it.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_input.h"
#include "json/request_json.h"
#include "json/topics.h"
#include "line/write_desk.h"

namespace kavi::fuzz {
namespace {

bool CleanId(const std::string& id) {
  size_t characters = 0;
  for (const char c : id) {
    const auto byte = static_cast<uint8_t>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
    if ((byte & 0xC0) != 0x80) ++characters;
  }
  return characters <= 128;
}

// A result goes out as JSON that reads back, with the id as it came.
void CheckResult(const gateway::SetResult& result) {
  const std::string text = gateway::SetResultPayload(result);
  Check(text.size() < 4096, "a result stays small");
  const auto j = nlohmann::json::parse(text, nullptr, false);
  Check(!j.is_discarded() && j.is_object(), "a result is a JSON object");
  switch (result.id.kind) {
    case gateway::RequestId::Kind::kNone:
      Check(j["id"].is_null(), "no id, null");
      break;
    case gateway::RequestId::Kind::kString:
      Check(j["id"] == result.id.text, "a string id comes back as it was");
      break;
    case gateway::RequestId::Kind::kNumber:
      Check(j["id"].is_number_integer(), "a number id comes back a number");
      break;
  }
}

}  // namespace
}  // namespace kavi::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kavi::fuzz::Check;
  kavi::fuzz::Input input(data, size);
  const auto [retained, topic, payload] = kavi::fuzz::ReadBrokerMessage(input);

  const gateway::Topics topics("kaviros", "hall");
  if (const auto target = topics.ParseSet(topic)) {
    Check(!target->line.empty() && !target->variable.empty(),
          "a target names a line and a variable");
    Check(target->line.find('/') == std::string::npos &&
              target->variable.find('/') == std::string::npos,
          "a target's names are single levels");
    Check(topics.Set(target->line, target->variable) == topic,
          "the topic is the one the target makes");
  }

  const gateway::ParsedRequest parsed = gateway::ParseSetRequest(payload);
  Check(parsed.request.has_value() == parsed.error.empty(),
        "a request or a reason, not both");
  if (parsed.request) {
    Check(payload.size() <= 1024, "an accepted payload is at most 1 KiB");
    Check(std::isfinite(parsed.request->value), "a value is finite");
    Check(parsed.id == parsed.request->id, "the id is the request's");
  }
  if (parsed.id.kind == gateway::RequestId::Kind::kString) {
    Check(kavi::fuzz::CleanId(parsed.id.text), "an id is short and clean");
  }

  gateway::VariableConfig v;
  v.name = "target";
  v.writable = true;
  v.scale = 0.1;
  v.min = -100;
  v.max = 100;
  gateway::IdMemory ids(8);
  gateway::WriteDesk desk("line1", 2, ids);
  const auto admission = desk.Admit(0, v, parsed, retained, false);
  const bool queued = admission.verdict == gateway::Verdict::kQueued;
  Check(queued != admission.answer.has_value(), "queued, or answered at once");
  Check(queued == admission.taken(), "a fresh desk takes only what it queues");
  if (queued) {
    Check(!retained, "a retained request is never queued");
    const auto job = desk.Pop();
    Check(job && job->raw >= -1000 && job->raw <= 1000,
          "what is written lies within min and max");
  } else {
    Check(!admission.answer->ok, "an answer at once is a refusal");
    Check(!admission.answer->error.empty(), "a refusal says why");
    kavi::fuzz::CheckResult(*admission.answer);
  }
  return 0;
}
