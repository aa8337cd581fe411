/*
 * Drives the real driver through a melbax::Instance against the FaultyLine. Begin starts the
 * driver on the pseudo-terminal, declares the variables and a block, sets known cycle values and
 * fixes a time bound per kind. Each Step draws a transaction kind, runs it, checks any value the
 * driver accepted against the controller's frozen model, and classifies a wrong one from the
 * telegrams the trace sink captured; it then waits for the simulator to catch up. RunSoak repeats
 * Step until the transaction count or the time limit is reached, and FaultChances scales the fault
 * weights to the requested rate.
 */
#include "soak_run.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>

#include "melbax/instance.h"

namespace kaviros::soak {

// Order follows Kind, since Step indexes this by the kind's numeric value.
const char* const kKindNames[kKinds] = {"read", "block read", "status read",
                                        "value write", "bit write"};

namespace {

using melbax::DataType;
using Millis = std::chrono::duration<double, std::milli>;

constexpr int kAttempts = KAVI_ATTEMPTS;

// Relative weights of the faults; their sum is the fault rate.
constexpr std::array<double, kFaultKinds> kWeights = {
    0,    // none
    2,    // silence
    2,    // delay
    4,    // flip
    1,    // checksum
    1,    // station
    2,    // truncate
    1.5,  // extra
    1.5,  // garbage
    2,    // drop
    1.5,  // status
    3,    // burst
};

// Its order must match kKindNames, kExchanges and the report arrays indexed by kind.
enum class Kind { kRead, kBlock, kStatus, kValueWrite, kBitWrite };
// Exchanges a transaction may make: a bit write reads, writes and may read
// back; a value write may read back.
constexpr int kExchanges[kKinds] = {1, 1, 1, 2, 3};

struct Var {
  std::string address;
  DataType type;
  bool writable;
  // Filled in by Declare in Begin.
  melbax::Variable v;
};

// Variables marked not writable are only picked for reads.
std::vector<Var> Variables() {
  return {
      {"0110", DataType::kUint16, true, {}},  // 16 bit, extension bytes
      {"0133", DataType::kInt16, true, {}},   // 16 bit, none
      {"0135", DataType::kUint16, true, {}},  // 8 bit, none
      {"010D", DataType::kInt16, true, {}},   // 8 bit, extension bytes
      {"0121", DataType::kInt32, false, {}},  // 32 bit
      {"0164", DataType::kUint16, false, {}},
      {"011003", DataType::kBit, true, {}},
      {"011015", DataType::kBit, true, {}},
      {"013505", DataType::kBit, true, {}},
      {"010D07", DataType::kBit, true, {}},
      {"012131", DataType::kBit, false, {}},
      {"01F0", DataType::kInt16, false, {}},
      {"01F1", DataType::kInt16, false, {}},
      {"01F2", DataType::kInt16, false, {}},
      {"01F3", DataType::kInt16, false, {}},
      {"0205", DataType::kUint16, true, {}},
      {"0228", DataType::kInt16, true, {}},
      {"023A", DataType::kUint16, true, {}},
      {"022801", DataType::kBit, true, {}},
  };
}

uint8_t StationOf(const melbax::Variable& v) {
  return static_cast<uint8_t>(v.station());
}
uint8_t IndexOf(const melbax::Variable& v) {
  return static_cast<uint8_t>(v.paramIndex());
}

// What the driver must leave in the slot for the model's value.
uint32_t Expected(const Var& var, uint32_t value) {
  // A full word for 32-bit, the addressed bit for a bit variable. Behind an 8-bit gate only the
  // low byte counts and is sign-extended for kInt16: 0x1F9C gives 0xFF9C, or 0x009C as kUint16.
  // Otherwise the low 16 bits.
  const melbax::Variable& v = var.v;
  switch (var.type) {
    case DataType::kInt32:
      return value;
    case DataType::kBit:
      return (value >> v.bitNumber()) & 1u;
    default:
      break;
  }
  if (v.gateWidth() == KAVI_GATE_8BIT) {
    const uint32_t byte = value & 0xFFu;
    return var.type == DataType::kInt16 && (byte & 0x80u) ? 0xFF00u | byte
                                                          : byte;
  }
  return value & 0xFFFFu;
}

// The dword slot holds 32-bit values and bits behind a 32-bit gate; everything else is read from
// the word.
uint32_t Stored(const Var& var) {
  const ValueSlot& slot = var.v.slot();
  const bool dword =
      var.type == DataType::kInt32 ||
      (var.type == DataType::kBit && var.v.gateWidth() == KAVI_GATE_32BIT);
  return dword ? slot.dword : slot.single.word;
}

struct Exchange {
  Bytes request;
  // Replies attach to the most recent request, so a retry's reply lands beside the earlier
  // attempts.
  std::vector<Bytes> replies;  // as read, one per attempt
};

class Soak {
 public:
  Soak(const Options& options, FaultyLine& line,
       std::shared_ptr<melbax::Driver> driver)
      : options_(options),
        line_(line),
        instance_(std::move(driver)),
        random_(options.seed ^ 0x9E3779B97F4A7C15ull) {
    instance_.SetTraceSink([this](const melbax::TraceEvent& event) {
      // Each sent telegram opens a new exchange. Received bytes go to the last one and are dropped
      // if nothing has been sent yet.
      if (event.direction == melbax::TraceDirection::kSent) {
        ++sent_;
        exchanges_.push_back(
            {Bytes(event.bytes, event.bytes + event.count), {}});
      } else if (!exchanges_.empty()) {
        exchanges_.back().replies.emplace_back(event.bytes,
                                               event.bytes + event.count);
      }
    });
    instance_.SetMessageObserver([](const melbax::Message&) {});
  }

  bool Begin(std::string* error) {
    std::string why;
    // An empty name means the pseudo-terminal could not be mapped, and `why` says why.
    const std::string name = melbax::DriverPortName(line_.Port(), why);
    if (name.empty()) {
      *error = why;
      return false;
    }
    melbax::PortConfig port;
    port.name = name;
    port.readTimeoutMs = options_.timeoutMs;
    const melbax::Outcome started = instance_.Start(port);
    if (!started.ok()) {
      *error = "the driver did not start on " + name;
      return false;
    }
    vars_ = Variables();
    for (Var& var : vars_) {
      if (!instance_.Declare(var.address, var.type, var.v).ok()) {
        *error = "the driver refused to declare " + var.address;
        return false;
      }
    }
    // The block reads indices F0 to F3 together; BlockRead checks all four against the model.
    if (!instance_.Declare("01F0", DataType::kBlock, block_).ok()) {
      *error = "the driver refused to declare the block 01F0";
      return false;
    }
    // Known cycle values, F2 negative so that its sign extension shows.
    line_.controller().SetCycle(0x01, {1234, -567, -42, 1801});
    line_.controller().SetCycle(0x02, {-100, 250, 99, -350});
    // Each exchange may spend kAttempts tries at up to twice the read time-out. A bit write, with
    // three exchanges, gets 6 × kAttempts × timeoutMs.
    const double bound = 2.0 * kAttempts * options_.timeoutMs;
    for (size_t k = 0; k < kKinds; ++k) {
      report_.boundMs[k] = bound * kExchanges[k];
    }
    return true;
  }

  void Step() {
    const Kind kind = Draw();
    // Cleared so that Wrong sees only this transaction's telegrams.
    exchanges_.clear();
    const auto started = Clock::now();
    int32_t result = 0;
    switch (kind) {
      case Kind::kRead:
        result = Read();
        break;
      case Kind::kBlock:
        result = BlockRead();
        break;
      case Kind::kStatus:
        result = StatusRead();
        break;
      case Kind::kValueWrite:
        result = ValueWrite();
        break;
      case Kind::kBitWrite:
        result = BitWrite();
        break;
    }
    const double ms = Millis(Clock::now() - started).count();
    const auto k = static_cast<size_t>(kind);
    ++report_.transactions;
    // Only results 0 to 2 are tallied; anything else becomes a problem.
    if (result >= 0 && result <= 2) {
      ++report_.results[k][static_cast<size_t>(result)];
    } else {
      Problem("result " + std::to_string(result) + " from a " + kKindNames[k]);
    }
    report_.longestMs[k] = std::max(report_.longestMs[k], ms);
    // A hang, not a slow machine: well past the bound.
    if (ms > 2 * report_.boundMs[k] + 2000) {
      ++report_.hangs;
      Problem(std::string(kKindNames[k]) + " took " + std::to_string(ms) +
              " ms, bound " + std::to_string(report_.boundMs[k]) + " ms");
    }
    // Waits before the next transaction so the model's values are final when the next truth is
    // read.
    Settle();
  }

  Report& report() { return report_; }

 private:
  Kind Draw() {
    // Out of 100: 45 reads, 8 block reads, 7 status reads, 25 value writes and 15 bit writes.
    const int u = std::uniform_int_distribution<int>(0, 99)(random_);
    if (u < 45) return Kind::kRead;
    if (u < 53) return Kind::kBlock;
    if (u < 60) return Kind::kStatus;
    if (u < 85) return Kind::kValueWrite;
    return Kind::kBitWrite;
  }

  // With notType false only variables of `type` are kept; with true only the others. Pick(true,
  // kBit, true), for example, yields a writable non-bit variable.
  Var& Pick(bool writable, std::optional<DataType> type = std::nullopt,
            bool notType = false) {
    std::vector<Var*> fit;
    for (Var& var : vars_) {
      if (writable && !var.writable) continue;
      if (type && ((var.type == *type) == notType)) continue;
      fit.push_back(&var);
    }
    return *fit[std::uniform_int_distribution<size_t>(0,
                                                      fit.size() - 1)(random_)];
  }

  uint32_t Truth(uint8_t station, uint8_t index) {
    const std::optional<uint32_t> value =
        line_.controller().Value(station, index);
    // A missing model value is reported as a problem and taken as 0.
    if (!value) Problem("the model has no value for a declared variable");
    return value.value_or(0);
  }

  // A wrong value: which reply carried it, and how damaged was that one. A
  // true reply that came late (to this request or to another: a write's
  // acknowledgement reads like an equipment status) is no damage.
  void Wrong(const std::string& what, bool lastReplyOnly) {
    // fewest is the least damage among replies that are neither exact nor late; late marks a true
    // reply that arrived out of place.
    size_t fewest = std::numeric_limits<size_t>::max();
    bool late = false;
    for (size_t i = 0; i < exchanges_.size(); ++i) {
      const Exchange& exchange = exchanges_[i];
      for (size_t j = 0; j < exchange.replies.size(); ++j) {
        const bool last =
            i + 1 == exchanges_.size() && j + 1 == exchange.replies.size();
        // For a read only the final reply can have set the value; a write may have been confirmed
        // by any reply.
        if (lastReplyOnly && !last) continue;
        const Bytes& reply = exchange.replies[j];
        const FaultyLine::Closest c = line_.Compare(exchange.request, reply);
        if (!c.handled) {
          Problem(what +
                  ": a reply to a request the controller never "
                  "answered");
          continue;
        }
        // An exact copy of the latest true reply explains nothing and is skipped.
        if (c.differences == 0 && c.latest) continue;
        // An exact but older reply, or one the controller gave to some request, counts as late and
        // not damaged.
        if (c.differences == 0 || line_.Gave(reply)) {
          late = true;
        } else {
          fewest = std::min(fewest, c.differences);
        }
      }
    }
    // Checked first: a single corrupted byte anywhere in the transaction fails the soak even if a
    // late reply was also present.
    if (fewest == 1) {
      ++report_.wrongSingle;
      Problem(what + " from a reply with one corrupted byte");
    } else if (late) {
      ++report_.wrongStale;
      if (options_.showWrong) Show(what);
    } else if (fewest != std::numeric_limits<size_t>::max()) {
      ++report_.wrongSeveral;
      if (options_.showWrong) Show(what);
    } else {
      ++report_.wrongOther;
      Problem(what + " with no damaged or late reply to explain it");
    }
  }

  int32_t Read() {
    Var& var = Pick(false);
    // Taken before the read, which is sound because the controllers are frozen between writes.
    const uint32_t truth = Truth(StationOf(var.v), IndexOf(var.v));
    const melbax::Outcome outcome = instance_.Read(var.v);
    if (outcome.ok()) {
      ++report_.valuesChecked;
      if (Stored(var) != Expected(var, truth)) {
        Wrong("read of " + var.address + " gave a wrong value", true);
      }
    }
    return outcome.result;
  }

  int32_t BlockRead() {
    const uint8_t station = StationOf(block_);
    const melbax::Outcome outcome = instance_.Read(block_);
    if (outcome.ok()) {
      ++report_.valuesChecked;
      const std::array<uint16_t, 4> got = block_.block();
      // F2 is compared as a sign-extended byte: the cycle value -42 must arrive as 0xFFD6.
      const std::array<uint16_t, 4> want = {
          static_cast<uint16_t>(Truth(station, 0xF0)),
          static_cast<uint16_t>(Truth(station, 0xF1)),
          static_cast<uint16_t>(static_cast<int8_t>(Truth(station, 0xF2))),
          static_cast<uint16_t>(Truth(station, 0xF3))};
      if (got != want) Wrong("block read gave wrong values", true);
    }
    return outcome.result;
  }

  int32_t StatusRead() {
    const int station =
        std::uniform_int_distribution<int>(0, 3)(random_) == 0 ? 2 : 1;
    uint16_t status = 0;
    const uint32_t truth = Truth(static_cast<uint8_t>(station), 0xF5);
    const melbax::Outcome outcome = instance_.ReadStatus(station, status);
    if (outcome.ok()) {
      ++report_.valuesChecked;
      if (status != truth) Wrong("status read gave a wrong value", true);
    }
    return outcome.result;
  }

  void ServiceRequestByChance() {
    // Three writes in ten set the service request flag.
    line_.controller().SetServiceRequest(
        std::uniform_int_distribution<int>(0, 9)(random_) < 3);
  }

  // Waits until the simulator has handled every request sent, so that the
  // model's values are final; late replies may still be on their way.
  void Settle() {
    // sent_ counts every telegram since the start, so the wait is for the cumulative handled
    // count.
    if (!line_.WaitHandled(sent_, std::chrono::seconds(5))) {
      ++report_.unsettled;
    }
  }

  // After a write the driver reported done, the model must hold `want`.
  // Acknowledgements carry no more than the station, so a late one of an
  // earlier write can confirm this one before the controller has even
  // read it: counted, and the value checked once it has.
  void CheckWritten(const Var& var, uint32_t want, int32_t result) {
    if (result != KAVI_OK) return;
    ++report_.valuesChecked;
    const uint8_t station = StationOf(var.v);
    const uint8_t index = IndexOf(var.v);
    // Recorded before settling, to tell an early confirmation from a write that never took effect.
    const bool early = Truth(station, index) != want;
    Settle();
    if (Truth(station, index) != want) {
      Wrong("write of " + var.address + " left a wrong value", false);
    } else if (early) {
      ++report_.confirmedEarly;
    }
  }

  int32_t ValueWrite() {
    Var& var = Pick(true, DataType::kBit, true);
    ServiceRequestByChance();
    int64_t value = 0;
    uint32_t mask = 0xFFFF;
    if (var.v.gateWidth() == KAVI_GATE_8BIT) {
      mask = 0xFF;
      value = var.type == DataType::kInt16
                  ? std::uniform_int_distribution<int64_t>(-128, 127)(random_)
                  : std::uniform_int_distribution<int64_t>(0, 255)(random_);
    } else {
      value =
          var.type == DataType::kInt16
              ? std::uniform_int_distribution<int64_t>(-32768, 32767)(random_)
              : std::uniform_int_distribution<int64_t>(0, 65535)(random_);
    }
    const melbax::Outcome outcome = instance_.Write(var.v, value);
    // The mask matches what the model holds: -5 behind an 8-bit gate becomes 0xFB.
    CheckWritten(var, static_cast<uint32_t>(value) & mask, outcome.result);
    return outcome.result;
  }

  int32_t BitWrite() {
    Var& var = Pick(true, DataType::kBit);
    ServiceRequestByChance();
    const uint32_t before = Truth(StationOf(var.v), IndexOf(var.v));
    const uint32_t bit = std::uniform_int_distribution<uint32_t>(0, 1)(random_);
    const int b = var.v.bitNumber();
    // Only the chosen bit changes: before 0x0004, bit 2 written as 0, gives want 0x0000.
    const uint32_t want = (before & ~(1u << b)) | (bit << b);
    const melbax::Outcome outcome = instance_.Write(var.v, bit);
    CheckWritten(var, want, outcome.result);
    return outcome.result;
  }

  // The telegrams of the transaction, for a wrong value worth a look.
  void Show(const std::string& what) const {
    std::printf("soak: %s:\n", what.c_str());
    for (const Exchange& exchange : exchanges_) {
      std::printf("soak:   >");
      for (uint8_t b : exchange.request) std::printf(" %02X", b);
      std::printf("\n");
      for (const Bytes& reply : exchange.replies) {
        std::printf("soak:   <");
        for (uint8_t b : reply) std::printf(" %02X", b);
        std::printf("\n");
      }
    }
  }

  void Problem(const std::string& text) {
    if (options_.showWrong) Show(text);
    // Every problem is shown when asked, but the report keeps only the first 20.
    if (report_.problems.size() < 20) report_.problems.push_back(text);
  }

  // A reference, so the Options passed to RunSoak must outlive the Soak.
  const Options& options_;
  FaultyLine& line_;
  melbax::Instance instance_;
  std::mt19937_64 random_;
  std::vector<Var> vars_;
  melbax::Variable block_;
  std::vector<Exchange> exchanges_;
  uint64_t sent_ = 0;
  Report report_;
};

}  // namespace

std::array<double, kFaultKinds> FaultChances(double rate) {
  double weights = 0;
  for (double w : kWeights) weights += w;
  std::array<double, kFaultKinds> chances{};
  for (size_t i = 0; i < kFaultKinds; ++i) {
    chances[i] = rate * kWeights[i] / weights;
  }
  return chances;
}

bool RunSoak(const Options& options, FaultyLine& line,
             std::shared_ptr<melbax::Driver> driver, Report* report,
             std::string* error) {
  // Taken before Begin, so both the time limit and the reported seconds include setup.
  const auto started = Clock::now();
  Soak soak(options, line, std::move(driver));
  if (!soak.Begin(error)) return false;
  const auto until =
      started + std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(options.minutes * 60));
  while (soak.report().transactions < options.transactions &&
         (options.minutes <= 0 || Clock::now() < until)) {
    soak.Step();
    const uint64_t n = soak.report().transactions;
    // A line every `progress` transactions, flushed so it shows at once even when stdout is piped.
    if (options.progress > 0 && n % options.progress == 0) {
      std::printf(
          "soak: %" PRIu64 " transactions, %.0f s\n", n,
          std::chrono::duration<double>(Clock::now() - started).count());
      std::fflush(stdout);
    }
  }
  *report = soak.report();
  report->seconds =
      std::chrono::duration<double>(Clock::now() - started).count();
  return true;
}

}  // namespace kaviros::soak
