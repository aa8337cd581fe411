// The Modbus TCP door's part of the plant file: [modbus] and each
// variable's `register`, read with the field rules every table shares.
#pragma once

#include <toml++/toml.h>

#include <optional>

#include "plant/plant.h"

namespace gateway {

// The registers a value of `type` takes: 32-bit values two, high word
// first; every other one.
int RegisterCount(melbax::DataType type);

// Whether `subnet` holds `address` (IPv4 as IPv6 maps it).
bool InSubnet(const Subnet& subnet, const std::array<uint8_t, 16>& address);

// "192.168.10.0/24", "10.1.2.3" (one address), "fd00::/8"; empty when it
// is none of these.
std::optional<Subnet> ParseSubnet(const std::string& text);

namespace plant_file {

// A variable's `register`, once its address is read.
void ReadRegister(const toml::table& table, VariableConfig& v);
// [modbus], once every line is read: no two variables share a register,
// and no variable has one without the table.
std::optional<ModbusConfig> ReadModbus(const toml::table& root,
                                       const Plant& plant);

}  // namespace plant_file
}  // namespace gateway
