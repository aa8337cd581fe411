/*
 * Checks a plant against the driver. It starts a driver instance, declares each variable's address
 * and type in file order, and returns the first refusal or write bar as a message located in the
 * plant file. It returns empty when every variable passes. WriteBarText turns a write bar into
 * that message.
 */
#include "plant/declaration.h"

#include "plant/fields.h"

namespace gateway {

using plant_file::Located;
using plant_file::Quoted;

std::string WriteBarText(const VariableConfig& v, melbax::WriteBar bar) {
  const std::string address = "address " + Quoted(v.address.text);
  switch (bar) {
    case melbax::WriteBar::kNone:
      // No bar: the empty text means the variable may be written.
      return {};
    case melbax::WriteBar::kBlock:
      return "a block cannot be written";
    case melbax::WriteBar::kCycleValue:
      return "cycle values (F0 to F3) are measured, not writable";
    case melbax::WriteBar::kStatus:
      return address +
             " is the station's status (F5), which the driver cannot write";
    case melbax::WriteBar::kInt32:
      return "int32 variables cannot be writable: the driver writes 8- and "
             "16-bit parameters and their bits only";
    case melbax::WriteBar::kBitOf32Bit:
      return address +
             " is a bit of a 32-bit parameter, which the driver cannot write";
  }
  // Reached only for a value outside the listed bars.
  return {};
}

std::string DeclareAddresses(const Plant& plant,
                             std::shared_ptr<const melbax::Driver> driver) {
  melbax::Instance instance(driver);
  // Every driver message is ignored here; refusals are read from the Outcome instead.
  instance.SetMessageObserver([](const melbax::Message&) {});
  const melbax::Outcome started = instance.Start();
  // This failure is tied to no position in the file.
  if (!started.ok()) return plant.file + ": the driver did not start";
  for (const LineConfig& line : plant.lines) {
    for (const VariableConfig& v : line.variables) {
      melbax::Variable variable;
      const melbax::Outcome declared =
          instance.Declare(v.address.text, v.address.type(), variable);
      if (declared.ok()) {
        if (!v.writable) continue;
        // Only the declaration tells the bits of 32-bit parameters.
        const std::string why = WriteBarText(v, melbax::WriteBarOf(variable));
        if (!why.empty()) return Located(plant.file, v.writableAt, why);
        continue;
      }
      // The driver's last message explains the refusal; when there is none, the result code does.
      std::string why = declared.messages.empty()
                            ? "result " + std::to_string(declared.result)
                            : declared.messages.back().text;
      return Located(plant.file, v.addressAt,
                     "address " + Quoted(v.address.text) + " (" +
                         melbax::DataTypeName(v.address.type()) +
                         ") refused by the driver: " + why);
    }
  }
  return {};
}

}  // namespace gateway
