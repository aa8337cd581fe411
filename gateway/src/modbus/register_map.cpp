/*
 * Builds, from the plant's variables that carry a register, a list of entries sorted by first
 * register and a 65536-slot table giving each register the index of its entry, so a request's
 * range is resolved one register at a time. Covering and Exactly answer reads and writes from that
 * table, ToWords and FromWords move a raw value into and out of its registers, and DescribeMap
 * prints the listener settings and the map as a table.
 */
#include "modbus/register_map.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "line/publish_policy.h"
#include "plant/modbus_section.h"

namespace gateway::modbus {

RegisterMap::RegisterMap(const Plant& plant) : owner_(65536, -1) {
  for (const LineConfig& line : plant.lines) {
    for (size_t i = 0; i < line.variables.size(); ++i) {
      const VariableConfig& v = line.variables[i];
      if (!v.modbusRegister) continue;
      entries_.push_back({static_cast<uint16_t>(*v.modbusRegister),
                          RegisterCount(v.address.type()), line.name, i, v,
                          FreshnessBound(v, line)});
    }
  }
  // Entries are sorted before the owner slots are filled, so each slot holds the sorted position
  // and Covering returns entries in register order.
  std::sort(entries_.begin(), entries_.end(),
            [](const Mapped& a, const Mapped& b) { return a.first < b.first; });
  // The plant reader refused overlaps and registers past the last.
  for (size_t e = 0; e < entries_.size(); ++e) {
    for (int r = 0; r < entries_[e].count; ++r) {
      owner_[entries_[e].first + static_cast<size_t>(r)] =
          static_cast<int32_t>(e);
    }
  }
}

bool RegisterMap::Covering(uint16_t start, uint16_t count,
                           std::vector<const Mapped*>& touched) const {
  touched.clear();
  // The end is summed in size_t: start 65535 with count 2 gives 65537, past the table, rather than
  // wrapping to 1; an empty table means a default-constructed map.
  if (owner_.empty() || start + size_t{count} > owner_.size()) return false;
  for (size_t r = start; r < start + size_t{count}; ++r) {
    const int32_t e = owner_[r];
    if (e < 0) return false;
    const Mapped* m = &entries_[static_cast<size_t>(e)];
    // Neighbouring registers of one entry give the same pointer, so a 32-bit value read whole is
    // listed once: registers 10 to 12, with an int32 at 10 and a 16-bit value at 12, give two
    // entries.
    if (touched.empty() || touched.back() != m) touched.push_back(m);
  }
  return true;
}

const Mapped* RegisterMap::Exactly(uint16_t start, uint16_t count) const {
  // A range starting in the middle of a 32-bit value finds an entry whose first differs, so
  // nothing is returned.
  if (owner_.empty() || owner_[start] < 0) return nullptr;
  const Mapped& m = entries_[static_cast<size_t>(owner_[start])];
  return m.first == start && m.count == count ? &m : nullptr;
}

void ToWords(melbax::DataType type, int64_t raw, uint16_t* words) {
  if (type == melbax::DataType::kInt32) {
    // For -2: bits 0xFFFFFFFE give words 0xFFFF then 0xFFFE; other types keep only the low 16
    // bits, so int16 -1 becomes 0xFFFF.
    const auto bits = static_cast<uint32_t>(raw);
    words[0] = static_cast<uint16_t>(bits >> 16);
    words[1] = static_cast<uint16_t>(bits & 0xFFFF);
    return;
  }
  words[0] = static_cast<uint16_t>(raw);
}

int64_t FromWords(melbax::DataType type, const uint16_t* words) {
  switch (type) {
    case melbax::DataType::kInt32:
      // High word first, reinterpreted as signed: 0xFFFF, 0xFFFE gives -2.
      return static_cast<int32_t>(static_cast<uint32_t>(words[0]) << 16 |
                                  words[1]);
    case melbax::DataType::kInt16:
      return static_cast<int16_t>(words[0]);
    default:
      return words[0];
  }
}

std::string DescribeMap(const Plant& plant) {
  if (!plant.modbus) return "";
  const ModbusConfig& m = *plant.modbus;
  std::ostringstream out;
  const bool v6 = m.host.find(':') != std::string::npos;
  out << "modbus: listen " << (v6 ? "[" : "") << m.host << (v6 ? "]" : "")
      << ":" << m.port << ", unit id " << m.unitId << ", at most "
      << m.maxConnections << " connections, idle " << m.idleS << " s"
      << (m.allow.empty() ? "" : ", clients from 'allow' only") << "\n";
  const RegisterMap map(plant);
  if (map.entries().empty()) {
    out << "  no variable has a 'register'\n";
    return out.str();
  }
  // Functions 3 and 4 read the same registers; 6 or 16 write.
  out << "  register  count  type    access      scale    offset   unit"
         "      variable\n";
  for (const Mapped& e : map.entries()) {
    const VariableConfig& v = e.config;
    char row[160];
    std::snprintf(row, sizeof row, "  %-8u  %-5d  %-6s  %-10s  %-7g  %-7g  ",
                  unsigned{e.first}, e.count,
                  melbax::DataTypeName(v.address.type()),
                  v.writable ? "read/write" : "read", v.scale, v.offset);
    out << row;
    char unit[16];
    std::snprintf(unit, sizeof unit, "%-8s  ",
                  v.unit.empty() ? "-" : v.unit.c_str());
    // A unit longer than eight characters is printed whole, widening its column, since the 16-byte
    // buffer would cut it short.
    out << (v.unit.size() > 8 ? v.unit + "  " : std::string(unit)) << e.line
        << "/" << v.name << " (" << v.address.text << ")\n";
  }
  return out.str();
}

}  // namespace gateway::modbus
