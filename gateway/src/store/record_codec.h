// A stored value's bytes in the journal, and the checksum that tells a
// record written whole from one that a torn write or a bad sector left.
// Decoding takes any bytes and never reads past them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/stored_value.h"

namespace gateway::store {

// Everything but the seq, which is the record's key.
std::string EncodeValue(const StoredValue& value);
std::optional<StoredValue> DecodeValue(uint64_t seq, std::string_view bytes);

// Over the seq and the bytes, so that a record moved to another key is
// found out too.
uint64_t RecordSum(uint64_t seq, std::string_view bytes);

// Microseconds since the epoch: the record's read time as the journal
// orders its ages.
int64_t MicrosOf(WallClock::time_point time);

}  // namespace gateway::store
