/*
 * Models one or more temperature-controller stations that answer decoded request telegrams, with a
 * simulated heating process behind each station. Handle decodes a frame outside the lock and then,
 * under mutex_, reads or writes the parameter table of one station or of all stations (broadcast)
 * and builds the reply bytes. Advance and AdvanceTo turn elapsed time into fixed 100 ms steps of a
 * PI loop driving a first-order plant. The accessors let a test read or force the same state the
 * wire sees. Every public method takes mutex_, and the private helpers assume it is already held.
 */
#include "r2600sim/controller.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "r2600sim/gate_table.h"

namespace r2600sim {
namespace {

using std::chrono::nanoseconds;

// One factory value for the parameter table. Indices not listed here start at zero.
struct ParamDefault {
  uint8_t index;
  uint32_t value;
};

// Factory settings of a temperature controller. Temperatures in 0.1 degC.
constexpr ParamDefault kDefaults[] = {
    {kParamSetpoint, 750},          // 75.0 degC
    {kParamSetpoint2, 500},         //
    {kParamRampRate, 100},          // 10.0 degC per minute; 0: no ramp
    {kParamProportionalBand, 200},  // 20.0 degC
    {kParamIntegralTime, 120},      // s; 0: no integral action
    {0x05, 30},                     // derivative time, s (not modelled)
    {0x06, 20},                     // switching cycle, s
    {kParamSetpointHigh, 2000},     //
    {kParamSetpointLow, 0},         //
    {kParamAlarmHigh, 1000},        //
    {kParamAlarmLow, 100},          //
    {0x0E, 0},                      // input range start
    {0x0F, 4000},                   // input range end
    {0x10, 30},                     // alarm delay, s
    {0x11, 10},                     // input filter, 0.1 s
    {kParamOutputHigh, 100},        // %
    {kParamOutputLow, 0},           // %: heating only
    {0x15, 5},                      // switching hysteresis
    {0x18, 10},                     // alarm hysteresis
    {0x20, 1},                      // display mode
    {0x33, 3},                      // input type
    {0x60, 0x0210},                 // firmware version
    {kParamSerialNumber, 24000},    // plus the station address
    {0x0D, 1},                      // decimal places
    {kParamControlMode, 1},         // 1 automatic, 0 off
    {0x1D, 2},                      // alarm 1 function
    {0x1E, 0},                      // alarm 2 function
    {0x22, 0},                      // configuration lock
    {0x23, 3},                      // interface speed code
    {0x28, 1},                      // unit: degC
    {0x30, 1},                      // output 1 function
    {0x31, 0},                      // output 2 function
    {0x32, 2},                      // input filter class
    {0x35, 0x05},                   // switching outputs, one bit each
    {0x36, 0xA0},                   // relay mask, one bit each
    {0x39, 0},                      // keypad lock
    {0x3A, 7},                      // display brightness
    {kParamOperatingSeconds, 360000},
};

// Plant model in 0.1 degC units. With a constant output the temperature settles at kAmbient +
// kPlantGain * output, so 27.5 % holds 750 (75.0 degC). kPlantLag is the time constant of that
// approach.
constexpr double kAmbient = 200;   // 20.0 degC
constexpr double kPlantGain = 20;  // 2.0 degC per % of output
constexpr double kPlantLag = 90;   // s
// The process advances in fixed 100 ms steps, so kStepsPerSecond must stay equal to 1e9 / kStepNs,
// or operating time and the process drift apart.
constexpr int64_t kStepNs = 100'000'000;
constexpr int64_t kStepsPerSecond = 10;
// Beyond an hour of catch-up the process has long settled.
constexpr int64_t kMaxStepsPerAdvance = 36000;

// Parameters and wire values are kept as raw unsigned words; the model treats their low 16 bits as
// two's complement, so 0xFF9C reads as -100.
int16_t Signed16(uint32_t raw) {
  return static_cast<int16_t>(static_cast<uint16_t>(raw & 0xFFFF));
}

// Saturates instead of wrapping, so a process value beyond the int16 range reports 32767 or
// -32768.
int16_t Round16(double v) {
  return static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
}

// F0 and every index above it are pseudo-indices: cycle values, reset and status. Reads and writes
// refuse them as parameters.
bool IsPseudoIndex(uint8_t index) { return index >= kIndexCycleFirst; }

// Builds log lines in a fixed 160-byte buffer; vsnprintf cuts any longer text, for example a long
// rejection reason.
__attribute__((format(printf, 1, 2))) std::string Format(const char* format,
                                                         ...) {
  char line[160];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  return line;
}

}  // namespace

std::string Describe(const Outcome& o) {
  const unsigned st = o.station;
  const unsigned pi = o.index;
  switch (o.verdict) {
    case Verdict::kRejected:
      return "ignored: " + o.reason;
    case Verdict::kOtherStation:
      return Format("station %02X is not played here, not answered", st);
    case Verdict::kNotAnswered:
      if (o.kind == RequestKind::kReset) {
        return Format("reset st=%02X, not answered", st);
      }
      // Only a broadcast write reaches here with kNotAnswered. The reason is set when at least one
      // station refused it.
      if (o.kind == RequestKind::kWrite) {
        return Format("write st=%02X PI=%02X 0x%X, not answered%s%s", st, pi,
                      o.value, o.reason.empty() ? "" : ": refused, ",
                      o.reason.c_str());
      }
      return Format("request to st=%02X, not answered", st);
    case Verdict::kAnswered:
      break;
  }
  switch (o.kind) {
    case RequestKind::kReadParameter:
      if (!o.reason.empty()) {
        return Format("read st=%02X PI=%02X -> %s", st, pi, o.reason.c_str());
      }
      return Format("read st=%02X PI=%02X -> 0x%X", st, pi, o.value);
    case RequestKind::kReadCycle:
      // The cycle-value reply carries 7 data bytes starting at offset 6, after the 4-byte long
      // header plus station and status. Index 12 is the last byte needed, hence 13.
      if (o.reply.size() >= 13) {
        const auto& r = o.reply;
        return Format("cycle values st=%02X -> F0=%d F1=%d F2=%d F3=%d", st,
                      Signed16(LittleEndian({&r[6], 2})),
                      Signed16(LittleEndian({&r[8], 2})),
                      static_cast<int8_t>(r[10]),
                      Signed16(LittleEndian({&r[11], 2})));
      }
      return Format("cycle values st=%02X", st);
    case RequestKind::kReadStatus:
      return Format("status st=%02X -> 0x%02X", st, o.value);
    case RequestKind::kWrite:
      if (!o.reason.empty()) {
        return Format("write st=%02X PI=%02X 0x%X -> refused: %s", st, pi,
                      o.value, o.reason.c_str());
      }
      // A difference means Write clamped the value. For example, a setpoint write of 2500 against
      // a high limit of 2000 is logged as kept 0x7D0.
      if (o.stored != o.value) {
        return Format("write st=%02X PI=%02X 0x%X -> kept 0x%X (limit)", st, pi,
                      o.value, o.stored);
      }
      return Format("write st=%02X PI=%02X 0x%X -> done", st, pi, o.value);
    case RequestKind::kReset:
    case RequestKind::kUnknown:
      break;
  }
  return Format("st=%02X", st);
}

// Each listed address gets its own copy of the defaults. A duplicate address just reinitialises
// the same station.
Controller::Controller(ControllerOptions options)
    : service_request_(options.service_request), frozen_(options.frozen) {
  for (uint8_t address : options.stations) {
    Station& s = stations_[address];
    for (const auto& d : kDefaults) s.params[d.index] = d.value;
    // Each station differs a little, so mixed-up stations show.
    s.params[kParamSetpoint] = 725 + 25u * (address % 8u);
    s.params[kParamSerialNumber] = 24000u + address;
    // Both the actual value and the effective setpoint start at ambient, so the setpoint ramps up
    // from 20.0 degC towards its target.
    s.process.actual = kAmbient;
    s.process.setpoint = kAmbient;
  }
  for (uint8_t index : options.read_only) read_only_[index] = true;
}

Controller::Station* Controller::Find(uint8_t station) {
  auto it = stations_.find(station);
  return it == stations_.end() ? nullptr : &it->second;
}

const Controller::Station* Controller::Find(uint8_t station) const {
  auto it = stations_.find(station);
  return it == stations_.end() ? nullptr : &it->second;
}

bool Controller::Plays(uint8_t station) const {
  std::lock_guard lock(mutex_);
  return Find(station) != nullptr;
}

std::vector<uint8_t> Controller::Stations() const {
  std::lock_guard lock(mutex_);
  std::vector<uint8_t> out;
  for (const auto& [address, s] : stations_) out.push_back(address);
  return out;
}

// Called with mutex_ held. First the effective setpoint moves towards parameter 0x00 at the ramp
// rate (0.1 degC per minute, divided by 60 to get per second). With the default 100 and dt 0.1 s
// it moves 0.1667 per step. Then the PI output is computed, and then the plant takes one explicit
// Euler step.
void Controller::Step(Station& s, double dt) {
  Process& p = s.process;
  const auto& par = s.params;
  const double target = Signed16(par[kParamSetpoint]);
  const double ramp = Signed16(par[kParamRampRate]) / 60.0;  // per second
  if (ramp <= 0) {
    p.setpoint = target;
  } else if (p.setpoint < target) {
    p.setpoint = std::min(target, p.setpoint + ramp * dt);
  } else {
    p.setpoint = std::max(target, p.setpoint - ramp * dt);
  }

  const double high =
      std::clamp<double>(Signed16(par[kParamOutputHigh]), -100, 100);
  // Low is clamped to -100..100 and never exceeds high, so the clamps below always get a valid
  // range.
  const double low = std::min<double>(
      high, std::clamp<double>(Signed16(par[kParamOutputLow]), -100, 100));
  // Control mode 0 switches the loop off. Output and the integral are zeroed, and the plant cools
  // towards ambient.
  if (par[kParamControlMode] == 0) {
    p.output = 0;
    p.integral = 0;
  } else {
    // A band below 1 is treated as 1, so the division is never by zero. With the default band of
    // 200, an error of 550 gives a proportional term of 275, which the output clamp caps at 100.
    const double band =
        std::max<double>(1, Signed16(par[kParamProportionalBand]));
    const double proportional = 100.0 * (p.setpoint - p.actual) / band;
    const double tn = Signed16(par[kParamIntegralTime]);
    if (tn > 0) {
      // Clamping the integral to the output range keeps it from winding up while the output is
      // saturated.
      p.integral = std::clamp(p.integral + proportional * dt / tn, low, high);
    } else {
      p.integral = 0;
    }
    p.output = std::clamp(proportional + p.integral, low, high);
  }
  // Output and deviation are recomputed on every step, so values forced through SetValue or
  // SetCycle last only until the next step unless the model is frozen.
  p.actual += dt * (kAmbient + kPlantGain * p.output - p.actual) / kPlantLag;
  p.deviation = p.actual - p.setpoint;
}

void Controller::StepAll(double dt) {
  for (auto& [address, s] : stations_) Step(s, dt);
}

void Controller::Advance(nanoseconds elapsed) {
  std::lock_guard lock(mutex_);
  // While frozen, the elapsed time is dropped, not saved, so neither the process nor the
  // operating-time counter catches up later.
  if (frozen_ || elapsed.count() <= 0) return;
  // Time below one step is carried in pending_ns_. For example, 250 ms gives 2 steps and keeps 50
  // ms for the next call.
  pending_ns_ += elapsed.count();
  int64_t steps = pending_ns_ / kStepNs;
  pending_ns_ %= kStepNs;
  for (auto& [address, s] : stations_) {
    // The operating-time counter gets the whole time, settled or not.
    const int64_t ticks = s.process.ticks + steps;
    s.params[kParamOperatingSeconds] +=
        static_cast<uint32_t>(ticks / kStepsPerSecond);
    s.process.ticks = ticks % kStepsPerSecond;
  }
  // The cap only limits the process simulation. The steps beyond it are lost to the process but
  // not to the operating-time counter.
  steps = std::min(steps, kMaxStepsPerAdvance);
  for (int64_t i = 0; i < steps; ++i) {
    StepAll(static_cast<double>(kStepNs) / 1e9);
  }
}

// last_ moves even while frozen, so the frozen interval is skipped, not replayed, after
// SetFrozen(false).
void Controller::AdvanceTo(std::chrono::steady_clock::time_point now) {
  nanoseconds elapsed{0};
  {
    std::lock_guard lock(mutex_);
    if (last_) elapsed = now - *last_;
    last_ = now;
  }
  Advance(elapsed);
}

// Latched fault bits are combined with alarm bits computed on every call from the rounded actual
// value. The alarm bits therefore clear by themselves, and the latched ones only on reset.
uint8_t Controller::StatusOf(const Station& s) {
  const int16_t actual = Round16(s.process.actual);
  uint8_t status = s.latched;
  if (actual > Signed16(s.params[kParamAlarmHigh]))
    status |= kEquipmentAlarmHigh;
  if (actual < Signed16(s.params[kParamAlarmLow])) status |= kEquipmentAlarmLow;
  if (s.params[kParamControlMode] == 0) status |= kEquipmentControlOff;
  return status;
}

CycleValues Controller::CycleOf(const Station& s) {
  const Process& p = s.process;
  // F2 is saturated to the int8 range before it goes into the one-byte wire field.
  return CycleValues{
      Round16(p.actual), Round16(p.setpoint),
      static_cast<int8_t>(std::clamp(std::lround(p.output), -128L, 127L)),
      Round16(p.deviation)};
}

// Called with mutex_ held. The width check comes first, then the data length, then read-only, so
// the reason names the first rule that fails. On refusal, the parameter and *stored are left
// untouched.
std::string Controller::Write(Station& s, uint8_t index,
                              std::span<const uint8_t> data, uint32_t* stored) {
  const Width width = DefaultWidth(index);
  if (width == Width::kNone || IsPseudoIndex(index)) return "no such parameter";
  if (data.size() != ValueSize(width)) return "wrong number of data bytes";
  if (read_only_[index]) return "read-only parameter";
  uint32_t value = LittleEndian(data);
  int32_t low = 0;
  int32_t high = 0;
  bool limited = false;
  // Setpoint writes are clamped to the setpoint limits only while low <= high. With inverted
  // limits they are stored unclamped.
  if (index == kParamSetpoint || index == kParamSetpoint2) {
    low = Signed16(s.params[kParamSetpointLow]);
    high = Signed16(s.params[kParamSetpointHigh]);
    limited = low <= high;
  } else if (index == kParamOutputHigh || index == kParamOutputLow) {
    low = -100;
    high = 100;
    limited = true;
  }
  if (limited) {
    // Limited values are kept as 16-bit two's complement. For example, writing 150 to the output
    // high limit stores 100, and writing -150 stores 0xFF9C.
    value =
        static_cast<uint16_t>(std::clamp<int32_t>(Signed16(value), low, high));
  }
  s.params[index] = value;
  *stored = value;
  return {};
}

// Decoding happens before taking the lock. `data` points into `frame`, so the caller's buffer must
// outlive this call.
Outcome Controller::Handle(std::span<const uint8_t> frame) {
  Outcome out;
  Request request;
  const bool valid = DecodeRequest(frame, &request, &out.reason);
  out.kind = request.kind;
  out.station = request.station;
  out.index = request.index;
  const std::span<const uint8_t> data = request.data;
  std::lock_guard lock(mutex_);
  if (!valid) {
    ++counters_.rejected;
    out.verdict = Verdict::kRejected;
    return out;
  }
  ++counters_.requests;
  if (out.kind == RequestKind::kWrite) out.value = LittleEndian(data);

  // A broadcast is applied to every station and never answered. out.stored ends up as the value
  // kept by the last station in address order, and out.reason as the last refusal.
  if (out.station == kBroadcast) {
    ++counters_.broadcasts;
    out.verdict = Verdict::kNotAnswered;
    for (auto& [address, s] : stations_) {
      if (out.kind == RequestKind::kWrite) {
        std::string refused = Write(s, out.index, data, &out.stored);
        if (!refused.empty()) out.reason = refused;
      } else if (out.kind == RequestKind::kReset) {
        s.latched = 0;
        ++s.resets;
      }
    }
    if (out.kind == RequestKind::kWrite) {
      ++(out.reason.empty() ? counters_.writes : counters_.writes_refused);
    }
    // A broadcast counts as one reset or write, however many stations it reaches. Broadcast reads
    // do nothing beyond the broadcasts count.
    if (out.kind == RequestKind::kReset) ++counters_.resets;
    return out;
  }

  Station* s = Find(out.station);
  if (s == nullptr) {
    ++counters_.other_station;
    out.verdict = Verdict::kOtherStation;
    return out;
  }

  out.verdict = Verdict::kAnswered;
  switch (out.kind) {
    case RequestKind::kReadCycle: {
      const CycleValues c = CycleOf(*s);
      Bytes values;
      // F0, F1 and F3 go out as two little-endian bytes each, and F2 as one byte: 7 data bytes in
      // all.
      PutLittleEndian(values, static_cast<uint16_t>(c.actual), 2);
      PutLittleEndian(values, static_cast<uint16_t>(c.setpoint), 2);
      values.push_back(static_cast<uint8_t>(c.output));
      PutLittleEndian(values, static_cast<uint16_t>(c.deviation), 2);
      out.reply = LongReply(out.station, 0, values);
      ++counters_.reads;
      break;
    }
    case RequestKind::kReadStatus:
      out.value = StatusOf(*s);
      out.reply = ShortReply(out.station, static_cast<uint8_t>(out.value));
      ++counters_.reads;
      break;
    // A reset clears only the latched status bits. Parameters and the process keep their state,
    // and no reply is sent.
    case RequestKind::kReset:
      s->latched = 0;
      ++s->resets;
      ++counters_.resets;
      out.verdict = Verdict::kNotAnswered;
      break;
    case RequestKind::kReadParameter: {
      const Width width = DefaultWidth(out.index);
      if (width == Width::kNone || IsPseudoIndex(out.index)) {
        // Answered like a value-range error: short, service-request bit.
        out.reason = "no such parameter";
        out.reply = ShortReply(out.station, kStatusServiceRequest);
        break;
      }
      out.value = s->params[out.index];
      Bytes payload;
      // The payload is the index, then 3 extension bytes for indices outside 0x30-0x3F, then the
      // value. Eight bytes covers the longest case with a 4-byte value.
      payload.reserve(8);
      payload.push_back(out.index);
      if (HasExtension(out.index)) {
        for (uint8_t b : kExtension) payload.push_back(b);
      }
      PutLittleEndian(payload, out.value, ValueSize(width));
      out.reply = LongReply(out.station, 0, payload);
      ++counters_.reads;
      break;
    }
    case RequestKind::kWrite: {
      out.reason = Write(*s, out.index, data, &out.stored);
      // A refused write answers with not-ready alone, replacing the service-request bit. An
      // accepted one carries service request only when it is enabled.
      uint8_t status = service_request_ ? kStatusServiceRequest : 0;
      if (!out.reason.empty()) {
        status = kStatusNotReady;
        ++counters_.writes_refused;
      } else {
        ++counters_.writes;
      }
      out.reply = ShortReply(out.station, status);
      break;
    }
    // A kind that decoded as valid but has no case here is marked rejected. It stays counted in
    // requests, not in rejected.
    case RequestKind::kUnknown:
      out.verdict = Verdict::kRejected;
      break;
  }
  if (!out.reply.empty()) ++counters_.replies;
  return out;
}

std::optional<uint32_t> Controller::Value(uint8_t station,
                                          uint8_t index) const {
  std::lock_guard lock(mutex_);
  const Station* s = Find(station);
  if (s == nullptr) return std::nullopt;
  // F2 is returned as one byte, as on the wire, so -5 % reads as 0xFB and not 0xFFFB.
  if (IsCycleIndex(index)) {
    const CycleValues c = CycleOf(*s);
    switch (index) {
      case 0xF0:
        return static_cast<uint16_t>(c.actual);
      case 0xF1:
        return static_cast<uint16_t>(c.setpoint);
      case 0xF2:
        return static_cast<uint8_t>(c.output);
      default:
        return static_cast<uint16_t>(c.deviation);
    }
  }
  if (index == kIndexStatus) return StatusOf(*s);
  if (IsPseudoIndex(index) || DefaultWidth(index) == Width::kNone) {
    return std::nullopt;
  }
  return s->params[index];
}

// Cycle values are written to the process as signed 16-bit (F2: 8-bit). Parameters are masked to
// their width with no limits and no read-only check, unlike writes from the wire.
bool Controller::SetValue(uint8_t station, uint8_t index, uint32_t value) {
  std::lock_guard lock(mutex_);
  Station* s = Find(station);
  if (s == nullptr) return false;
  Process& p = s->process;
  switch (index) {
    case 0xF0:
      p.actual = Signed16(value);
      return true;
    case 0xF1:
      p.setpoint = Signed16(value);
      return true;
    case 0xF2:
      p.output = static_cast<int8_t>(value & 0xFF);
      return true;
    case 0xF3:
      p.deviation = Signed16(value);
      return true;
    default:
      break;
  }
  const Width width = DefaultWidth(index);
  if (IsPseudoIndex(index) || width == Width::kNone) return false;
  s->params[index] = value & ValueMask(width);
  return true;
}

std::optional<CycleValues> Controller::Cycle(uint8_t station) const {
  std::lock_guard lock(mutex_);
  const Station* s = Find(station);
  if (s == nullptr) return std::nullopt;
  return CycleOf(*s);
}

bool Controller::SetCycle(uint8_t station, const CycleValues& values) {
  std::lock_guard lock(mutex_);
  Station* s = Find(station);
  if (s == nullptr) return false;
  s->process.actual = values.actual;
  s->process.setpoint = values.setpoint;
  s->process.output = values.output;
  s->process.deviation = values.deviation;
  return true;
}

std::optional<uint8_t> Controller::EquipmentStatus(uint8_t station) const {
  std::lock_guard lock(mutex_);
  const Station* s = Find(station);
  if (s == nullptr) return std::nullopt;
  return StatusOf(*s);
}

// Bits are ORed in, so repeated faults accumulate. Only a reset clears them.
bool Controller::RaiseEquipmentFault(uint8_t station, uint8_t bits) {
  std::lock_guard lock(mutex_);
  Station* s = Find(station);
  if (s == nullptr) return false;
  s->latched |= bits;
  return true;
}

void Controller::SetFrozen(bool frozen) {
  std::lock_guard lock(mutex_);
  frozen_ = frozen;
}

bool Controller::Frozen() const {
  std::lock_guard lock(mutex_);
  return frozen_;
}

void Controller::SetServiceRequest(bool on) {
  std::lock_guard lock(mutex_);
  service_request_ = on;
}

bool Controller::ServiceRequest() const {
  std::lock_guard lock(mutex_);
  return service_request_;
}

void Controller::SetReadOnly(uint8_t index, bool read_only) {
  std::lock_guard lock(mutex_);
  read_only_[index] = read_only;
}

bool Controller::ReadOnly(uint8_t index) const {
  std::lock_guard lock(mutex_);
  return read_only_[index];
}

ControllerCounters Controller::Counters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

// Counts both addressed and broadcast resets. An unplayed station reports 0.
uint64_t Controller::Resets(uint8_t station) const {
  std::lock_guard lock(mutex_);
  const Station* s = Find(station);
  return s == nullptr ? 0 : s->resets;
}

}  // namespace r2600sim
