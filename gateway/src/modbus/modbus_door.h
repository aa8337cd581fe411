// The Modbus TCP door: registers to the core's values and writes. Reads
// are answered from the values the lines last handed out (a tap on the
// line stream, like the web's), never with an exchange of their own; a
// write goes to the core and its reply waits for the result, which names
// the door in its id as the other doors' results name theirs.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/door.h"
#include "line/scheduler.h"
#include "modbus/modbus_server.h"
#include "modbus/register_map.h"

namespace gateway::modbus {

class ModbusDoor : public Door {
 public:
  ModbusDoor(const Plant& plant, const DoorContext& context,
             std::function<SteadyTime()> clock = SteadyClock::now);
  ~ModbusDoor() override;

  bool Start(std::string& error) override;
  void Stop() override;
  void Replant(const Plant& plant) override;
  void Metrics(std::vector<DoorMetric>& into) const override;

  void Value(const LineConfig& line, size_t variable, const Sample& sample,
             Quality quality) override;
  void Health(const LineConfig&, const HealthReport&) override {}
  void Result(const LineConfig& line, size_t variable,
              const SetResult& result) override;
  void Station(const LineConfig&, int, bool, bool) override {}
  void Sampled(const LineConfig& line, size_t variable,
               const Sample& sample) override;

  // The server's handlers, on its thread.
  uint8_t ReadRegisters(uint16_t start, uint16_t count, uint16_t* words);
  ModbusServer::Answer WriteRegisters(uint16_t start, const uint16_t* words,
                                      uint16_t count, uint64_t ticket,
                                      const std::string& peer);

 private:
  // A variable's last read as the door needs it, written by its line's
  // thread and read by the server's without a lock: neither ever waits
  // for the other (a sequence lock, odd while a write is under way).
  struct Slot {
    std::string name;     // the variable's, so that a line stopping after
    std::string address;  // a reload cannot fill another's slot
    std::atomic<uint32_t> sequence{0};
    std::atomic<bool> ok{false};     // the last read was good
    std::atomic<int64_t> raw{0};     // its value
    std::atomic<int64_t> goodAt{0};  // when, on the steady clock
  };
  // The map and the slots of one plant; a reload puts the next in place.
  struct Table {
    RegisterMap map;
    std::map<std::string, std::deque<Slot>> lines;
    std::vector<Slot*> served;  // per entry of the map
  };
  void Keep(const LineConfig& line, size_t variable, const Sample& sample);

  DoorContext context_;
  ModbusConfig config_;  // kept until the gateway starts again
  std::function<SteadyTime()> clock_;
  std::unique_ptr<ModbusServer> server_;
  std::atomic<std::shared_ptr<Table>> table_;

  std::mutex mutex_;
  // The writes whose results the server waits for, by request id. A
  // result counts only from the variable written: an id is text any
  // other door's client may send too.
  struct Waiting {
    uint64_t ticket = 0;
    std::string line;
    std::string variable;
  };
  std::map<std::string, Waiting> waiting_;
};

// The Modbus door of a plant with [modbus]; none without.
std::unique_ptr<Door> MakeModbusDoor(const Plant& plant,
                                     const DoorContext& context);

}  // namespace gateway::modbus
