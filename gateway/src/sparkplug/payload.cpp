/*
 * Converts between the gateway's plain Metric and Value structs and the protobuf Payload.
 * EncodePayload fills one protobuf metric per input and picks its value field through SetValue by
 * datatype. DecodeCommand checks the byte size before parsing and the metric count after it. It
 * then reads each metric through Number, so a bad metric carries its own error while the others
 * stay usable.
 */
#include "sparkplug/payload.h"

#include <cmath>

#include "src/sparkplug/sparkplug_b.pb.h"

namespace gateway::sparkplug {
namespace {

using Pb = kaviros::sparkplug::Payload;

// Types of 32 bits and fewer go in int_value, the wider ones in
// long_value: a host reads the field by the datatype.
bool Narrow(std::optional<DataType> type) {
  // With no datatype, as in data messages, an integer counts as wide and goes in long_value.
  switch (type.value_or(DataType::kInt64)) {
    case DataType::kInt8:
    case DataType::kInt16:
    case DataType::kInt32:
    case DataType::kUInt8:
    case DataType::kUInt16:
    case DataType::kUInt32:
      return true;
    default:
      return false;
  }
}

// Serves both Metric and PropertyValue, which have the same value setters.
template <typename Out>
void SetValue(Out& out, const Value& value, std::optional<DataType> type) {
  if (const auto* i = std::get_if<int64_t>(&value)) {
    // Two's complement in the unsigned field, as the standard carries it.
    if (Narrow(type)) {
      // Bits are kept as they are: -1 as Int32 goes out as 0xFFFFFFFF.
      out.set_int_value(static_cast<uint32_t>(*i));
    } else {
      // Here -1 goes out as 2^64-1; the reader undoes this by datatype.
      out.set_long_value(static_cast<uint64_t>(*i));
    }
  } else if (const auto* d = std::get_if<double>(&value)) {
    out.set_double_value(*d);
  } else if (const auto* b = std::get_if<bool>(&value)) {
    out.set_boolean_value(*b);
  } else if (const auto* s = std::get_if<std::string>(&value)) {
    out.set_string_value(*s);
  } else {
    // The monostate alternative, sent as a null value.
    out.set_is_null(true);
  }
}

// A command's value as a number, read by its datatype where it has one.
std::optional<double> Number(const Pb::Metric& m, std::string& error) {
  // A missing datatype leaves type empty, so every comparison below is false and the default
  // reading applies.
  const auto type = m.has_datatype()
                        ? std::optional<DataType>(DataType(m.datatype()))
                        : std::nullopt;
  switch (m.value_case()) {
    case Pb::Metric::kIntValue: {
      const uint32_t v = m.int_value();
      // Signed narrow types take back their sign from the low bits: 0xFFFFFFFF as Int8 reads -1,
      // but with no datatype it reads 4294967295.
      if (type == DataType::kInt8) return static_cast<int8_t>(v);
      if (type == DataType::kInt16) return static_cast<int16_t>(v);
      if (type == DataType::kInt32) return static_cast<int32_t>(v);
      return v;
    }
    case Pb::Metric::kLongValue: {
      const uint64_t v = m.long_value();
      // Only unsigned types read long_value as unsigned; 2^64-1 reads about 1.8e19 as UInt64 and
      // -1 otherwise.
      if (type == DataType::kUInt64 || type == DataType::kUInt32) {
        return static_cast<double>(v);
      }
      return static_cast<double>(static_cast<int64_t>(v));
    }
    case Pb::Metric::kFloatValue:
      return m.float_value();
    case Pb::Metric::kDoubleValue:
      return m.double_value();
    case Pb::Metric::kBooleanValue:
      // A boolean also yields a number, 1 or 0, so it can be written to a numeric variable.
      return m.boolean_value() ? 1.0 : 0.0;
    case Pb::Metric::VALUE_NOT_SET:
      error = "it holds no value";
      return std::nullopt;
    // Strings and any other kind of value set no number.
    default:
      error = "its value is not a number or a boolean";
      return std::nullopt;
  }
}

}  // namespace

std::string EncodePayload(uint64_t timestamp, std::optional<uint64_t> seq,
                          const std::vector<Metric>& metrics) {
  Pb payload;
  payload.set_timestamp(timestamp);
  for (const Metric& in : metrics) {
    Pb::Metric* out = payload.add_metrics();
    // An empty name leaves the field unset, so the metric is identified by its alias alone.
    if (!in.name.empty()) out->set_name(in.name);
    if (in.alias) out->set_alias(*in.alias);
    if (in.timestamp) out->set_timestamp(*in.timestamp);
    if (in.historical) out->set_is_historical(true);
    if (in.datatype) out->set_datatype(static_cast<uint32_t>(*in.datatype));
    SetValue(*out, in.value, in.datatype);
    // No PropertySet is created for a metric without properties.
    if (in.properties.empty()) continue;
    Pb::PropertySet* set = out->mutable_properties();
    for (const Property& p : in.properties) {
      set->add_keys(p.key);
      Pb::PropertyValue* value = set->add_values();
      value->set_type(static_cast<uint32_t>(p.type));
      SetValue(*value, p.value, p.type);
    }
  }
  // With no seq the field stays unset, as in a death certificate.
  if (seq) payload.set_seq(*seq);
  return payload.SerializeAsString();
}

Command DecodeCommand(std::string_view bytes) {
  Command command;
  // Refused before parsing, so an oversized payload costs no parse.
  if (bytes.size() > kMaxCommandBytes) {
    command.error = "the command is longer than " +
                    std::to_string(kMaxCommandBytes) + " bytes";
    return command;
  }
  Pb payload;
  if (!payload.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    command.error = "the command is not a Sparkplug B payload";
    return command;
  }
  // The count can be known only after parsing; one failure refuses the whole command.
  if (static_cast<size_t>(payload.metrics_size()) > kMaxCommandMetrics) {
    command.error = "the command holds more than " +
                    std::to_string(kMaxCommandMetrics) + " metrics";
    return command;
  }
  for (const Pb::Metric& m : payload.metrics()) {
    CommandMetric out;
    out.name = m.name();
    if (m.has_alias()) out.alias = m.alias();
    if (!m.has_name() && !m.has_alias()) {
      out.error = "a metric has neither name nor alias";
    } else if (m.is_null()) {
      out.error = "its value is null";
    } else {
      out.number = Number(m, out.error);
      // A NaN or infinity from a float or double field is refused for that metric only.
      if (out.number && !std::isfinite(*out.number)) {
        out.number.reset();
        out.error = "its value is not finite";
      }
      // Kept apart from the number, so a consumer can tell a sent boolean from a numeric 1 or 0.
      if (m.value_case() == Pb::Metric::kBooleanValue) {
        out.boolean = m.boolean_value();
      }
    }
    command.metrics.push_back(std::move(out));
  }
  return command;
}

}  // namespace gateway::sparkplug
