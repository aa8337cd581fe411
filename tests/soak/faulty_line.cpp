/*
 * Sits between the simulator and the driver: every reply the simulator builds passes through
 * Shape. Shape draws a fault for the reply from the chances in LineOptions. It either hands the
 * reply to the simulator's own injector or, for a burst, corrupts two to four bytes itself and
 * sorts the result into BurstCounters. Before it returns, Shape records under the mutex the clean
 * reply for each request, the latest one and every reply ever given; Compare, Gave and the counter
 * getters read these copies under the same lock. Start must install the hook before replies flow,
 * and the destructor stops the simulator.
 */
#include "faulty_line.h"

#include <algorithm>
#include <limits>

#include "r2600sim/wire.h"

namespace kaviros::soak {
namespace {

// Indexed by the numeric value of Fault, so the order must follow the enum exactly; FaultName does
// no range check.
constexpr const char* kNames[kFaultKinds] = {
    "none",     "silence", "delay",   "flip", "checksum", "station",
    "truncate", "extra",   "garbage", "drop", "status",   "burst"};

// The bytes of a reply that carry its value or status, and its checksum:
// the only ones a corruption may touch and still pass every other check.
struct Layout {
  // Index of the status byte within the reply.
  size_t status;
  // Half-open range [valueFirst, valueEnd) of the value bytes; it is empty for a short reply.
  size_t valueFirst;
  size_t valueEnd;
  // Index of the checksum byte.
  size_t checksum;
  // First byte of the sum, which runs up to but not including the checksum.
  size_t sumFirst;
};

// Found from the clean reply's framing and the request's length. A 5-byte short reply sums bytes 1
// and 2 into byte 3 and has no value bytes. In a long reply, reply[1] gives l: with l = 4 the sum
// covers bytes 4 to 7, the checksum sits at 8, and the value ends there.
std::optional<Layout> LayoutOf(const Bytes& request, const Bytes& reply) {
  if (reply.size() == 5 && reply[0] == r2600sim::kShortStart) {
    return Layout{2, 2, 2, 3, 1};
  }
  if (reply.size() < 9 || reply[0] != r2600sim::kLongStart) {
    return std::nullopt;
  }
  const size_t l = reply[1];
  size_t first = 0;
  // A 5-byte request puts the value at 6. A longer request places it at 10 or 7, depending on the
  // extension flag in its byte 6. Any other request gets no layout, so its burst only counts in
  // `replies`.
  if (request.size() == 5) {
    first = 6;  // the cycle values
  } else if (request.size() > 6) {
    first = r2600sim::HasExtension(request[6]) ? 10 : 7;
  } else {
    return std::nullopt;
  }
  return Layout{5, first, 4 + l, 4 + l, 4};
}

// A byte-for-byte copy, used as the key and element of the maps and sets below.
std::string Text(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

const char* FaultName(Fault fault) {
  return kNames[static_cast<size_t>(fault)];
}

namespace {

// Only the station list comes from the line options; every other simulator setting keeps its
// default.
r2600sim::SimulatorOptions SimulatorSetup(const LineOptions& line) {
  r2600sim::SimulatorOptions options;
  options.controller.stations = line.stations;
  options.controller.frozen = true;  // values change only by the soak's writes
  return options;
}

}  // namespace

// options_ is declared before simulator_ and random_, so both are built from the moved-in member
// and not from the moved-from parameter.
FaultyLine::FaultyLine(LineOptions options)
    : options_(std::move(options)),
      simulator_(SimulatorSetup(options_)),
      random_(options_.seed) {}

// Stops the simulator first, since its reply hook points back into this object.
FaultyLine::~FaultyLine() { Stop(); }

bool FaultyLine::Start(std::string* error) {
  // The hook goes in before the simulator starts, so even the first reply is shaped and recorded.
  simulator_.SetReplyHook([this](std::span<const uint8_t> request,
                                 const r2600sim::Outcome& outcome) {
    return Shape(request, outcome);
  });
  return simulator_.Start(error);
}

void FaultyLine::Stop() { simulator_.Stop(); }

FaultyLine::Closest FaultyLine::Compare(const Bytes& request,
                                        const Bytes& reply) const {
  std::lock_guard lock(mutex_);
  // Returned unchanged when the request was never answered: no length match, not latest, not
  // handled.
  Closest closest{std::numeric_limits<size_t>::max(), false, false};
  const std::string key = Text(request);
  const auto found = clean_.find(key);
  const auto latestFound = latest_.find(key);
  // Shape fills both maps together, so a miss in either means no reply was ever recorded for these
  // bytes.
  if (found == clean_.end() || latestFound == latest_.end()) return closest;
  closest.handled = true;
  const std::string& latest = latestFound->second;
  for (const std::string& clean : found->second) {
    // Only replies of the same length are compared; if none has it, differences stays SIZE_MAX.
    if (clean.size() != reply.size()) continue;
    size_t differences = 0;
    for (size_t i = 0; i < clean.size(); ++i) {
      differences += static_cast<uint8_t>(clean[i]) != reply[i] ? 1 : 0;
    }
    // Ties favour the latest reply. If the received reply is one byte off both an older reply and
    // the latest one, the result is {1, true, true}.
    if (differences < closest.differences ||
        (differences == closest.differences && clean == latest)) {
      closest = {differences, clean == latest, true};
    }
  }
  return closest;
}

bool FaultyLine::Gave(const Bytes& reply) const {
  std::lock_guard lock(mutex_);
  return given_.count(Text(reply)) > 0;
}

std::array<uint64_t, kFaultKinds> FaultyLine::Faults() const {
  std::lock_guard lock(mutex_);
  return faults_;
}

uint64_t FaultyLine::Replies() const {
  std::lock_guard lock(mutex_);
  return replies_;
}

BurstCounters FaultyLine::Bursts() const {
  std::lock_guard lock(mutex_);
  return bursts_;
}

std::string FaultyLine::Failure() const { return simulator_.Failure(); }

// Walks the cumulative chances of kinds 1 to 11 and ignores chance[0]. With silence 0.1 and delay
// 0.2, u = 0.25 passes 0.1 and stops at 0.3, giving kDelay.
Fault FaultyLine::Draw() {
  const double u = std::uniform_real_distribution<double>(0, 1)(random_);
  double sum = 0;
  for (size_t i = 1; i < kFaultKinds; ++i) {
    sum += options_.chance[i];
    if (u < sum) return static_cast<Fault>(i);
  }
  // Reached when u lies beyond the sum of all chances, for example always when every chance is
  // zero.
  return Fault::kNone;
}

Bytes FaultyLine::Burst(const Bytes& clean) {
  Bytes bytes = clean;
  // Between 2 and 4 bytes, never more than the reply holds.
  const auto count = std::uniform_int_distribution<size_t>(
      2, std::min<size_t>(4, bytes.size()))(random_);
  std::vector<size_t> positions(bytes.size());
  for (size_t i = 0; i < positions.size(); ++i) positions[i] = i;
  // The first `count` shuffled positions are distinct, so exactly `count` bytes change.
  std::shuffle(positions.begin(), positions.end(), random_);
  for (size_t i = 0; i < count; ++i) {
    // Adding 1 to 255 modulo 256 never gives back the original byte, so every chosen byte really
    // differs.
    const auto change = std::uniform_int_distribution<int>(1, 255)(random_);
    bytes[positions[i]] = static_cast<uint8_t>(bytes[positions[i]] + change);
  }
  return bytes;
}

r2600sim::Injected FaultyLine::Shape(std::span<const uint8_t> request,
                                     const r2600sim::Outcome& outcome) {
  const Bytes frame(request.begin(), request.end());
  r2600sim::Injected shaped;
  {
    const Bytes clean = outcome.reply;
    Fault fault = Draw();
    // The equipment status is the value read: status bits set by the
    // controller are a different value, not a damaged one.
    const bool statusRead = frame.size() == 5 && frame[2] == 0x29;
    // A status fault on a status read is dropped and counted as none.
    if (fault == Fault::kStatus && statusRead) fault = Fault::kNone;
    Bytes sent;
    std::chrono::milliseconds delay{0};
    BurstCounters burst;
    if (fault == Fault::kBurst) {
      sent = Burst(clean);
      burst.replies = 1;
      if (const auto layout = LayoutOf(frame, clean)) {
        // Number of summed bytes. For a short reply this is 3 - 1 = 2, bytes 1 and 2.
        const size_t l = layout->checksum - layout->sumFirst;
        unsigned sum = 0;
        for (size_t i = 0; i < l; ++i) sum += sent[layout->sumFirst + i];
        // The receiver's 8-bit check, recomputed over the corrupted bytes.
        const bool fits = static_cast<uint8_t>(sum) == sent[layout->checksum];
        bool others = true;
        bool valueChanged = false;
        size_t summed = 0;
        // summed counts changed bytes from sumFirst through the checksum inclusive. valueChanged
        // notes any change in the value range. others turns false on a change anywhere outside
        // value, status and checksum.
        for (size_t i = 0; i < sent.size(); ++i) {
          if (i >= layout->sumFirst && i <= layout->checksum &&
              sent[i] != clean[i]) {
            ++summed;
          }
          const bool value = i >= layout->valueFirst && i < layout->valueEnd;
          if (value && sent[i] != clean[i]) valueChanged = true;
          if (!value && i != layout->status && i != layout->checksum &&
              sent[i] != clean[i]) {
            others = false;
          }
        }
        const uint8_t status = sent[layout->status];
        const bool statusPasses =
            sent.size() == 5 ? (status & 0xB8) == 0 : (status & 0x38) == 0;
        const bool f5 = statusRead;
        // For a status read the status byte is itself the value, so the value changed only if that
        // byte did.
        if (f5) valueChanged = status != clean[layout->status];
        burst.underSum = summed >= 2 ? 1 : 0;
        burst.sumFits = summed >= 2 && fits ? 1 : 0;
        // Counted only when the sum fits, no other byte is damaged, the value differs, and the
        // status byte either is the value or passes its mask.
        burst.undetectable =
            fits && others && valueChanged && (f5 || statusPasses) ? 1 : 0;
      }
    } else {
      // The cast relies on the Fault values other than kBurst matching the simulator's FaultKind
      // numbering.
      r2600sim::FaultStep step{static_cast<r2600sim::FaultKind>(fault), {}};
      const auto timeout = static_cast<uint32_t>(options_.readTimeout.count());
      if (fault == Fault::kDelay) {
        // From well inside one read time-out to past two of them.
        step.argument = std::uniform_int_distribution<uint32_t>(
            timeout / 4, 3 * timeout)(random_);
      } else if (fault == Fault::kStatus) {
        constexpr uint8_t kBits[] = {0x08, 0x10, 0x20, 0x80, 0x01, 0x40};
        step.argument = kBits[std::uniform_int_distribution<size_t>(
            0, std::size(kBits) - 1)(random_)];
      } else if (fault == Fault::kDrop) {
        step.argument = std::uniform_int_distribution<uint32_t>(1, 3)(random_);
      }
      r2600sim::Injected injected =
          r2600sim::InjectFault(step, clean, random_, std::chrono::seconds(1));
      sent = std::move(injected.bytes);
      delay = injected.delay;
    }
    {
      // The clean reply is recorded for faulted replies as well, since it is the truth the
      // driver's result is checked against; faults_ counts the kind after any downgrade.
      std::lock_guard lock(mutex_);
      ++replies_;
      ++faults_[static_cast<size_t>(fault)];
      bursts_.replies += burst.replies;
      bursts_.underSum += burst.underSum;
      bursts_.sumFits += burst.sumFits;
      bursts_.undetectable += burst.undetectable;
      // latest_ is overwritten, clean_ keeps every reply to the same request, and given_ keeps
      // every reply to any request.
      latest_[Text(frame)] = Text(clean);
      clean_[Text(frame)].insert(Text(clean));
      given_.insert(Text(clean));
    }
    // The burst's bytes are already corrupted here, so the simulator is told no fault of its own
    // kind.
    shaped.kind = fault == Fault::kBurst
                      ? r2600sim::FaultKind::kNone
                      : static_cast<r2600sim::FaultKind>(fault);
    shaped.bytes = std::move(sent);
    shaped.delay = delay;
  }
  return shaped;
}

}  // namespace kaviros::soak
