// Every door a plant asks for besides the broker's profile: the one place
// that knows them by name.
#pragma once

#include "core/door.h"
#include "plant/plant.h"

namespace gateway {

Doors MakeDoors(const Plant& plant, const DoorContext& context);

// A reload that adds a door's table: the door opens when the gateway
// starts again, which the log says.
void WarnOfNewDoors(const Plant& running, const Plant& next);

}  // namespace gateway
