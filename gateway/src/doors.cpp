/*
 * Builds the doors a plant asks for, and warns when a reload adds a door's table, since the doors
 * keep the settings they started with.
 */
#include "doors.h"

#include "common/log.h"
#include "modbus/modbus_door.h"
#include "web/web_door.h"

namespace gateway {

Doors MakeDoors(const Plant& plant, const DoorContext& context) {
  Doors doors;
  // A maker that returns an empty pointer adds nothing; the order here is the order in which the
  // gateway later starts and stops the doors.
  for (auto make : {web::MakeWebDoor, modbus::MakeModbusDoor}) {
    if (auto door = make(plant, context)) doors.push_back(std::move(door));
  }
  return doors;
}

void WarnOfNewDoors(const Plant& running, const Plant& next) {
  if (!running.http && next.http) {
    Log(Level::kWarning,
        "[http] changed: the web server keeps its settings until the "
        "gateway starts again");
  }
  if (!running.modbus && next.modbus) {
    Log(Level::kWarning,
        "[modbus] changed: the Modbus door keeps its settings until the "
        "gateway starts again");
  }
}

}  // namespace gateway
