/*
 * Serves Modbus TCP register reads and writes for the gateway's variables. Line threads hand each
 * sample to Value or Sampled, and Keep stores it in that variable's Slot under a sequence lock.
 * The server thread's ReadRegisters reads those slots without a lock and answers only from good
 * values. WriteRegisters turns the words into a SetRequest in engineering units and records its
 * ticket in waiting_ before the core sees it; Result later matches the result to that entry and
 * lets the server finish the deferred reply. Replant builds a whole new Table and swaps it in
 * atomically, so each thread always works on one complete table.
 */
#include "modbus/modbus_door.h"

#include <cstdio>
#include <thread>

#include "common/log.h"
#include "line/scaling.h"
#include "plant/modbus_section.h"

namespace gateway::modbus {
namespace {

// What a refusal of the core means to a Modbus client.
uint8_t ExceptionOf(Verdict verdict) {
  // An unknown variable becomes an illegal address and a write the configuration forbids becomes
  // an illegal function. An unreadable or out-of-range value becomes an illegal value and a busy
  // core becomes device busy. Every other verdict, including any not listed, reports a device
  // failure.
  switch (verdict) {
    case Verdict::kUnknown:
      return kIllegalAddress;
    case Verdict::kReadOnly:
    case Verdict::kNotWritable:
      return kIllegalFunction;
    case Verdict::kUnreadable:
    case Verdict::kOutOfRange:
      return kIllegalValue;
    case Verdict::kBusy:
      return kDeviceBusy;
    default:
      return kDeviceFailure;
  }
}

// A write means what it says only once the controller holds the value.
uint8_t ExceptionOf(const SetResult& result) {
  // Zero is a normal reply; a result that is ok but not verified still fails.
  return result.ok && result.verified ? 0 : kDeviceFailure;
}

}  // namespace

ModbusDoor::ModbusDoor(const Plant& plant, const DoorContext& context,
                       std::function<SteadyTime()> clock)
    : context_(context), config_(*plant.modbus), clock_(std::move(clock)) {
  // Replant fills table_ before the server exists, so both handlers, which use the loaded table
  // without a null check, always find one.
  Replant(plant);
  // Made here, started later: a scrape may ask its counts at any time.
  server_ = std::make_unique<ModbusServer>(
      config_, ModbusServer::Handlers{
                   [this](uint16_t start, uint16_t count, uint16_t* words) {
                     return ReadRegisters(start, count, words);
                   },
                   [this](uint16_t start, const uint16_t* words, uint16_t count,
                          uint64_t ticket, const std::string& peer) {
                     return WriteRegisters(start, words, count, ticket, peer);
                   }});
}

ModbusDoor::~ModbusDoor() { Stop(); }

bool ModbusDoor::Start(std::string& error) { return server_->Start(error); }

void ModbusDoor::Stop() { server_->Stop(); }

void ModbusDoor::Replant(const Plant& plant) {
  // A fresh table instead of changes to the live one: the server thread may be reading the current
  // table's slots at this moment.
  auto next = std::make_shared<Table>();
  next->map = RegisterMap(plant);
  // This is null on the call from the constructor, so nothing is carried over then.
  const std::shared_ptr<Table> before = table_.load();
  for (const LineConfig& line : plant.lines) {
    // A deque, because emplace_back never moves its elements: the Slot pointers kept in `served`
    // stay valid, and a Slot holds atomics and cannot be moved anyway.
    std::deque<Slot>& slots = next->lines[line.name];
    const std::deque<Slot>* old = nullptr;
    if (before) {
      const auto found = before->lines.find(line.name);
      if (found != before->lines.end()) old = &found->second;
    }
    for (size_t i = 0; i < line.variables.size(); ++i) {
      const VariableConfig& v = line.variables[i];
      Slot& slot = slots.emplace_back();
      slot.name = v.name;
      slot.address = v.address.text;
      // A variable that stays keeps its value until the next read.
      if (old != nullptr && i < old->size() && (*old)[i].name == v.name &&
          (*old)[i].address == v.address.text) {
        slot.ok = (*old)[i].ok.load();
        slot.raw = (*old)[i].raw.load();
        slot.goodAt = (*old)[i].goodAt.load();
      }
    }
  }
  // `served` runs parallel to map.entries(); ReadRegisters finds an entry's slot by that entry's
  // index in the map.
  for (const Mapped& m : next->map.entries()) {
    next->served.push_back(&next->lines[m.line][m.variable]);
  }
  // Readers still holding the old table keep it alive through their shared_ptr until they finish.
  table_.store(std::move(next));
  // The server was built from config_ at construction, so only the registers follow a changed
  // section.
  if (plant.modbus != config_) {
    Log(Level::kWarning,
        "[modbus] changed: the Modbus door keeps its settings until the "
        "gateway starts again; the registers follow the plant file now");
  }
}

void ModbusDoor::Keep(const LineConfig& line, size_t variable,
                      const Sample& sample) {
  // The sequence is odd while the fields change and even once they are done. For example, it goes
  // 4 to 5 before the stores and 6 after, so a reader that saw 4 and then 6 throws away what it
  // read.
  const std::shared_ptr<Table> table = table_.load();
  const auto found = table->lines.find(line.name);
  // A sample for a line or index the current table lacks is dropped.
  if (found == table->lines.end() || variable >= found->second.size()) return;
  Slot& slot = found->second[variable];
  const VariableConfig& v = line.variables[variable];
  // After a reload the index may name another variable, and a line still running the old plant
  // must not fill it.
  if (slot.name != v.name || slot.address != v.address.text) return;
  // A read counts as good only if it succeeded and produced a raw value.
  const bool ok = sample.lastOk && sample.raw;
  const uint32_t sequence = slot.sequence.load(std::memory_order_relaxed);
  slot.sequence.store(sequence + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  slot.ok.store(ok, std::memory_order_relaxed);
  // On a failed read, raw and goodAt keep the last good read and only `ok` changes.
  if (ok) {
    slot.raw.store(*sample.raw, std::memory_order_relaxed);
    slot.goodAt.store(sample.goodAtSteady.time_since_epoch().count(),
                      std::memory_order_relaxed);
  }
  // This release store pairs with the reader's acquire load of the sequence.
  slot.sequence.store(sequence + 2, std::memory_order_release);
}

void ModbusDoor::Value(const LineConfig& line, size_t variable,
                       const Sample& sample, Quality) {
  Keep(line, variable, sample);
}

void ModbusDoor::Sampled(const LineConfig& line, size_t variable,
                         const Sample& sample) {
  Keep(line, variable, sample);
}

uint8_t ModbusDoor::ReadRegisters(uint16_t start, uint16_t count,
                                  uint16_t* words) {
  const std::shared_ptr<Table> table = table_.load();
  std::vector<const Mapped*> touched;
  // A range that Covering refuses is an illegal address; otherwise `touched` lists every entry
  // that overlaps the range.
  if (!table->map.Covering(start, count, touched)) return kIllegalAddress;
  const SteadyTime now = clock_();
  for (const Mapped* m : touched) {
    // The entry's offset in the map's array is its index into `served`.
    const Slot& slot =
        *table->served[static_cast<size_t>(m - table->map.entries().data())];
    // The quality's rule needs only these of a sample.
    Sample sample;
    int64_t raw = 0;
    // The reader retries until it reads all three fields between two equal, even sequence values.
    while (true) {
      const uint32_t before = slot.sequence.load(std::memory_order_acquire);
      // An odd value means Keep is midway through its stores; the thread yields and tries again.
      if ((before & 1) != 0) {
        std::this_thread::yield();
        continue;
      }
      sample.lastOk = slot.ok.load(std::memory_order_relaxed);
      raw = slot.raw.load(std::memory_order_relaxed);
      sample.goodAtSteady = SteadyTime(
          SteadyTime::duration(slot.goodAt.load(std::memory_order_relaxed)));
      std::atomic_thread_fence(std::memory_order_acquire);
      if (slot.sequence.load(std::memory_order_relaxed) == before) break;
    }
    // Never an old number: a value that is not good is no value.
    if (QualityOf(sample, now, m->bound) != Quality::kGood) {
      return kTargetFailed;
    }
    uint16_t held[2] = {0, 0};
    ToWords(m->config.address.type(), raw, held);
    // An entry may stick out past either end of the range, and only its overlapping words are
    // copied. For example, a two-word entry at first=99 read with start=100 and count=1 gives
    // at=-1 for r=0, which is skipped, and at=0 for r=1.
    for (int r = 0; r < m->count; ++r) {
      const int at = m->first + r - start;
      if (at >= 0 && at < count) words[at] = held[r];
    }
  }
  return 0;
}

ModbusServer::Answer ModbusDoor::WriteRegisters(uint16_t start,
                                                const uint16_t* words,
                                                uint16_t count, uint64_t ticket,
                                                const std::string& peer) {
  std::string line;
  std::string variable;
  ParsedRequest request;
  {
    const std::shared_ptr<Table> table = table_.load();
    // A write must cover exactly one variable's registers; a partial or spanning write is an
    // illegal address.
    const Mapped* m = table->map.Exactly(start, count);
    if (m == nullptr) return {kIllegalAddress, false};
    line = m->line;
    variable = m->config.name;
    const int64_t raw = FromWords(m->config.address.type(), words);
    // The core takes engineering units and scales back to this raw value.
    SetRequest set{Engineering(m->config, raw),
                   {RequestId::Kind::kString,
                    "modbus " + peer + " #" + std::to_string(ticket)}};
    request.id = set.id;
    request.request = set;
    // Before the core sees it: the result may come before Write returns.
    std::lock_guard lock(mutex_);
    waiting_[set.id.text] = {ticket, line, variable};
  }
  const WriteVerdict verdict =
      context_.lines.Write(line, variable, request, false);
  // Queued or pending means the result comes later through Result; the reply is deferred and the
  // server holds the connection.
  if (verdict.verdict == Verdict::kQueued ||
      verdict.verdict == Verdict::kPending) {
    Log(Level::kDebug, "Modbus TCP: " + request.id.Shown() + " writes " + line +
                           "/" + variable + "; the reply waits");
    return {0, true};
  }
  {
    // Any other verdict is answered now. Erasing the entry makes a later Result with this id find
    // nothing.
    std::lock_guard lock(mutex_);
    waiting_.erase(request.id.text);
  }
  // A repeated request id is answered from its earlier result when the core still has it.
  if (verdict.verdict == Verdict::kAnsweredAgain && verdict.answer) {
    return {ExceptionOf(*verdict.answer), false};
  }
  return {ExceptionOf(verdict.verdict), false};
}

void ModbusDoor::Result(const LineConfig& line, size_t variable,
                        const SetResult& result) {
  // Only string ids can be this door's; results of other kinds are not looked up at all.
  if (result.id.kind != RequestId::Kind::kString) return;
  uint64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    const auto found = waiting_.find(result.id.text);
    // Line and variable must match too, since another door's client may send the same id text.
    if (found == waiting_.end() || found->second.line != line.name ||
        found->second.variable != line.variables[variable].name) {
      return;
    }
    ticket = found->second.ticket;
    waiting_.erase(found);
  }
  // A refusal given at once is answered by WriteRegisters; the server
  // drops this one, its ticket no longer waiting.
  server_->Finish(ticket, ExceptionOf(result));
}

void ModbusDoor::Metrics(std::vector<DoorMetric>& into) const {
  const ModbusServer::Counts counts = server_->Counted();
  DoorMetric requests{"kaviros_modbus_requests_total",
                      "Modbus requests answered, by function and exception "
                      "(none for a normal reply).",
                      "counter",
                      {}};
  char code[8];
  for (const auto& [key, n] : counts.requests) {
    // The exception code in hex, e.g. 2 becomes "0x02"; a normal reply is labelled "none".
    std::snprintf(code, sizeof code, "0x%02X", key.second);
    requests.samples.push_back(
        {{{"function", std::to_string(key.first)},
          {"exception", key.second == 0 ? std::string("none") : code}},
         static_cast<double>(n)});
  }
  into.push_back(std::move(requests));
  into.push_back({"kaviros_modbus_connections",
                  "Modbus TCP connections open.",
                  "gauge",
                  {{{}, static_cast<double>(counts.open)}}});
  into.push_back({"kaviros_modbus_connections_refused_total",
                  "Modbus TCP connections closed at once: beyond "
                  "max_connections, or not from a network in 'allow'.",
                  "counter",
                  {{{}, static_cast<double>(counts.refused)}}});
}

std::unique_ptr<Door> MakeModbusDoor(const Plant& plant,
                                     const DoorContext& context) {
  // A plant without a [modbus] section gets no door.
  if (!plant.modbus) return nullptr;
  return std::make_unique<ModbusDoor>(plant, context);
}

}  // namespace gateway::modbus
