#include "line/request.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/text.h"

namespace gateway {
namespace {

using json = nlohmann::ordered_json;

std::string IdError(const json& id, RequestId& parsed) {
  if (id.is_string()) {
    const auto& text = id.get_ref<const std::string&>();
    if (Utf8Characters(text) > kMaxIdCharacters) {
      return "'id' is longer than " + std::to_string(kMaxIdCharacters) +
             " characters";
    }
    for (const char c : text) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
        return "'id' holds a control character";
      }
    }
    parsed = {RequestId::Kind::kString, text};
    return "";
  }
  if (id.is_number_integer()) {
    parsed = {RequestId::Kind::kNumber, id.dump()};
    return "";
  }
  return "'id' must be a string or an integer";
}

}  // namespace

std::string RequestId::Key() const {
  switch (kind) {
    case Kind::kNone:
      return "";
    case Kind::kString:
      return "s:" + text;
    case Kind::kNumber:
      return "n:" + text;
  }
  return "";
}

std::string RequestId::Shown() const {
  switch (kind) {
    case Kind::kNone:
      return "(no id)";
    case Kind::kString:
      return "\"" + Printable(text, 40) + "\"";
    case Kind::kNumber:
      return text;
  }
  return "";
}

ParsedRequest ParseSetRequest(std::string_view payload) {
  ParsedRequest parsed;
  if (payload.size() > kMaxRequestBytes) {
    parsed.error = "the request is longer than " +
                   std::to_string(kMaxRequestBytes) + " bytes";
    return parsed;
  }
  if (!ValidUtf8(payload)) {
    parsed.error = "the request is not UTF-8";
    return parsed;
  }
  const json j = json::parse(payload, nullptr, false);
  if (j.is_discarded()) {
    parsed.error = "the request is neither a number nor JSON";
    return parsed;
  }
  SetRequest request;
  const json* value = &j;
  if (j.is_object()) {
    // The id first, so that a refusal for any other reason still answers it.
    if (const auto id = j.find("id"); id != j.end()) {
      parsed.error = IdError(*id, request.id);
      if (!parsed.error.empty()) return parsed;
      parsed.id = request.id;
    }
    for (const auto& [key, item] : j.items()) {
      if (key != "id" && key != "value") {
        parsed.error = "unknown key '" + Printable(key, 40) + "'";
        return parsed;
      }
    }
    const auto found = j.find("value");
    if (found == j.end()) {
      parsed.error = "the request has no 'value'";
      return parsed;
    }
    value = &*found;
  }
  if (!value->is_number()) {
    parsed.error = "'value' must be a number";
    return parsed;
  }
  request.value = value->get<double>();
  if (!std::isfinite(request.value)) {
    parsed.error = "'value' must be finite";
    return parsed;
  }
  parsed.request = std::move(request);
  return parsed;
}

std::string SetResultPayload(const SetResult& r) {
  json j;
  switch (r.id.kind) {
    case RequestId::Kind::kNone:
      j["id"] = nullptr;
      break;
    case RequestId::Kind::kString:
      j["id"] = r.id.text;
      break;
    case RequestId::Kind::kNumber:
      j["id"] = json::parse(r.id.text, nullptr, false);
      break;
  }
  j["ok"] = r.ok;
  j["value"] = r.value ? json(*r.value) : json(nullptr);
  j["raw"] = r.raw ? json(*r.raw) : json(nullptr);
  j["verified"] = r.verified;
  j["result"] = r.result;
  j["cause"] = melbax::CauseName(r.cause);
  j["error"] = r.error;
  // Every string here was checked or escaped; replace rather than throw
  // should one ever slip through.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace gateway
