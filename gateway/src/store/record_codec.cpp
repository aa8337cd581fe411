/*
 * Turns a StoredValue into a compact little-endian record and back, and sums a record for the
 * journal's integrity check. EncodeValue writes a 16-byte fixed header (format, flags, quality,
 * cause, result, attempt time), then one 8-byte word for each optional field whose flag bit is
 * set, then four texts, each behind a 2-byte length. DecodeValue reads the same order through
 * Reader, which bounds every read by the bytes left, and gives nullopt for anything short, out of
 * range or left over. The seq is not part of the bytes; callers pass it separately to DecodeValue
 * and RecordSum.
 */
#include "store/record_codec.h"

#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace gateway::store {
namespace {

// DecodeValue refuses any record whose first byte differs, so a record in another layout comes
// back unreadable instead of misread.
constexpr uint8_t kFormat = 1;
// Three bits say which optional 8-byte words follow the header, in this bit order, and kLastOk
// carries the sample's lastOk itself; on decode any value above 15, all four bits together, is
// refused.
enum Flag : uint8_t {
  kHasRaw = 1,
  kHasValue = 2,
  kHasGoodAt = 4,
  kLastOk = 8,
};
// Names and units come from the plant file; an error from the driver.
constexpr size_t kMaxText = 0xFFFF;

// Writes the low `bytes` bytes of value, least significant first; higher bits are dropped, so
// Put(out, 0x1234, 1) writes only 0x34 and the caller must pick a width the value fits.
void Put(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
}

void PutText(std::string& out, const std::string& text) {
  // Text over 65535 bytes keeps only its first 65535, so the length always fits the 2-byte prefix.
  const size_t n = std::min(text.size(), kMaxText);
  Put(out, n, 2);
  out.append(text, 0, n);
}

// A cursor over borrowed bytes, which must outlive it; at_ only moves forward and never past the
// end, so the subtractions in Get and Text cannot wrap.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool Get(uint64_t& value, int bytes) {
    if (bytes_.size() - at_ < static_cast<size_t>(bytes)) return false;
    value = 0;
    for (int i = 0; i < bytes; ++i) {
      // Cast through uint8_t first, so a char with its high bit set is not sign-extended into the
      // upper bits.
      value |= uint64_t{static_cast<uint8_t>(bytes_[at_ + i])} << (8 * i);
    }
    at_ += static_cast<size_t>(bytes);
    return true;
  }
  bool Text(std::string& text) {
    uint64_t n = 0;
    // The length prefix is consumed even when the text behind it is short; DecodeValue then gives
    // up, so the moved cursor is not used again.
    if (!Get(n, 2) || bytes_.size() - at_ < n) return false;
    text.assign(bytes_.substr(at_, n));
    at_ += n;
    return true;
  }
  bool AtEnd() const { return at_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  size_t at_ = 0;
};

// None for a time the clock cannot hold: damaged bytes may say anything.
std::optional<WallClock::time_point> FromMicros(uint64_t word) {
  // Read back as signed, so a time before the epoch, stored by MicrosOf's two's-complement cast,
  // comes back negative.
  const auto micros = static_cast<int64_t>(word);
  constexpr int64_t kMost =
      std::chrono::duration_cast<std::chrono::microseconds>(
          WallClock::duration::max())
          .count();
  // The accepted range is symmetric about the epoch and bounded by what WallClock's duration can
  // hold.
  if (micros > kMost || micros < -kMost) return std::nullopt;
  return WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(
      std::chrono::microseconds(micros)));
}

}  // namespace

// duration_cast truncates toward zero, so anything finer than a microsecond is lost: 1999 ns
// becomes 1 µs.
int64_t MicrosOf(WallClock::time_point time) {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             time.time_since_epoch())
      .count();
}

std::string EncodeValue(const StoredValue& v) {
  const Sample& s = v.sample;
  std::string out;
  // 48 is the most the fixed parts take: 16 header bytes, up to three 8-byte words and four 2-byte
  // lengths.
  out.reserve(48 + v.line.size() + v.variable.size() + v.unit.size() +
              s.error.size());
  uint8_t flags = 0;
  if (s.raw) flags |= kHasRaw;
  if (s.value) flags |= kHasValue;
  if (s.goodAt) flags |= kHasGoodAt;
  if (s.lastOk) flags |= kLastOk;
  Put(out, kFormat, 1);
  Put(out, flags, 1);
  Put(out, static_cast<uint8_t>(v.quality), 1);
  Put(out, static_cast<uint8_t>(s.cause), 1);
  // Stored through uint32_t so a negative result keeps its bits; DecodeValue casts back, turning
  // FF FF FF FF into -1.
  Put(out, static_cast<uint32_t>(s.result), 4);
  Put(out, static_cast<uint64_t>(MicrosOf(s.attemptAt)), 8);
  if (s.raw) Put(out, static_cast<uint64_t>(*s.raw), 8);
  // bit_cast keeps the double's bits exactly, so -0.0 and every finite value round-trip unchanged.
  if (s.value) Put(out, std::bit_cast<uint64_t>(*s.value), 8);
  if (s.goodAt) Put(out, static_cast<uint64_t>(MicrosOf(*s.goodAt)), 8);
  // The texts go last and in this order, which DecodeValue reads in the same order.
  PutText(out, v.line);
  PutText(out, v.variable);
  PutText(out, v.unit);
  PutText(out, s.error);
  return out;
}

std::optional<StoredValue> DecodeValue(uint64_t seq, std::string_view bytes) {
  Reader in(bytes);
  StoredValue v;
  v.seq = seq;
  Sample& s = v.sample;
  // Every field is read into a uint64_t because Reader::Get fills only that type.
  uint64_t format = 0, flags = 0, quality = 0, cause = 0, result = 0, at = 0;
  if (!in.Get(format, 1) || format != kFormat || !in.Get(flags, 1) ||
      !in.Get(quality, 1) || !in.Get(cause, 1) || !in.Get(result, 4) ||
      !in.Get(at, 8)) {
    return std::nullopt;
  }
  // The range checks come before the casts, so a damaged byte never becomes an enumerator value
  // the enums do not name.
  if (flags > (kHasRaw | kHasValue | kHasGoodAt | kLastOk) ||
      quality > static_cast<uint8_t>(Quality::kFailed) ||
      cause > static_cast<uint8_t>(melbax::Cause::kPortLost)) {
    return std::nullopt;
  }
  v.quality = static_cast<Quality>(quality);
  s.cause = static_cast<melbax::Cause>(cause);
  s.result = static_cast<int32_t>(static_cast<uint32_t>(result));
  // The attempt time is mandatory; a value the clock cannot hold makes the whole record
  // unreadable.
  const auto attemptAt = FromMicros(at);
  if (!attemptAt) return std::nullopt;
  s.attemptAt = *attemptAt;
  s.lastOk = (flags & kLastOk) != 0;
  uint64_t word = 0;
  if ((flags & kHasRaw) != 0) {
    if (!in.Get(word, 8)) return std::nullopt;
    s.raw = static_cast<int64_t>(word);
  }
  if ((flags & kHasValue) != 0) {
    if (!in.Get(word, 8)) return std::nullopt;
    s.value = std::bit_cast<double>(word);
    // A NaN or infinity is taken as damage, like a short record.
    if (!std::isfinite(*s.value)) return std::nullopt;
  }
  if ((flags & kHasGoodAt) != 0) {
    if (!in.Get(word, 8)) return std::nullopt;
    s.goodAt = FromMicros(word);
    if (!s.goodAt) return std::nullopt;
  }
  // AtEnd makes any trailing byte a failure, so a valid record with junk after it is still
  // refused.
  if (!in.Text(v.line) || !in.Text(v.variable) || !in.Text(v.unit) ||
      !in.Text(s.error) || !in.AtEnd()) {
    return std::nullopt;
  }
  return v;
}

// FNV-1a: a torn or garbled record, not an adversary, is what it finds.
uint64_t RecordSum(uint64_t seq, std::string_view bytes) {
  // The standard 64-bit FNV offset basis and prime.
  uint64_t hash = 14695981039346656037ull;
  const auto mix = [&hash](uint8_t byte) {
    hash ^= byte;
    hash *= 1099511628211ull;
  };
  // The seq's eight bytes go in first, low byte first, then the record; whoever writes a sum and
  // whoever checks it must mix in this same order to agree.
  for (int i = 0; i < 8; ++i) mix(static_cast<uint8_t>(seq >> (8 * i)));
  for (const char c : bytes) mix(static_cast<uint8_t>(c));
  return hash;
}

}  // namespace gateway::store
