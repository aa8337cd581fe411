/*
 * Parses set requests, either a bare number or an object with "value" and an optional "id". The
 * checks run in order: size, UTF-8, JSON, the id, keys, value type and finiteness, stopping at the
 * first error. A readable id is kept even on a later error, so the refusal can answer it. Results
 * and health are rendered as compact ordered JSON.
 */
#include "json/request_json.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "json/forms.h"

namespace gateway {
namespace {

using json = nlohmann::ordered_json;

// Returns an empty string and fills parsed on success; otherwise it returns the message and leaves
// parsed untouched.
std::string IdError(const json& id, RequestId& parsed) {
  if (id.is_string()) {
    const auto& text = id.get_ref<const std::string&>();
    // Counts characters, not bytes, so 128 multi-byte characters still pass.
    if (Utf8Characters(text) > kMaxIdCharacters) {
      return "'id' is longer than " + std::to_string(kMaxIdCharacters) +
             " characters";
    }
    for (const char c : text) {
      // Rejects bytes below 0x20 and DEL; UTF-8 multi-byte sequences use bytes above 0x7F and
      // pass.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
        return "'id' holds a control character";
      }
    }
    parsed = {RequestId::Kind::kString, text};
    return "";
  }
  if (id.is_number_integer()) {
    // Keeps the integer as its JSON text, e.g. 42 as "42", which ResultJson parses back into a
    // number; 1.5 is refused.
    parsed = {RequestId::Kind::kNumber, id.dump()};
    return "";
  }
  return "'id' must be a string or an integer";
}

}  // namespace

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
  // With no callback and exceptions off, bad JSON yields a discarded value instead of throwing.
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
    // Only "id" and "value" are allowed: {"value":1,"unit":"V"} is refused, with the id already
    // set if it was given.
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
  // Integers are converted to double, so very large ones lose precision.
  request.value = value->get<double>();
  if (!std::isfinite(request.value)) {
    parsed.error = "'value' must be finite";
    return parsed;
  }
  parsed.request = std::move(request);
  return parsed;
}

// Indent -1 gives compact output; replace substitutes invalid UTF-8 instead of throwing.
std::string SetResultPayload(const SetResult& r) {
  // Every string here was checked or escaped; replace rather than throw
  // should one ever slip through.
  return ResultJson<json>(r).dump(-1, ' ', false,
                                  json::error_handler_t::replace);
}

std::string HealthPayload(const HealthReport& health) {
  return HealthJson<json>(health).dump(-1, ' ', false,
                                       json::error_handler_t::replace);
}

}  // namespace gateway
