/*
 * Turns driver values into text for printing. Printf formats into a 128-byte buffer, and snprintf
 * cuts anything longer. FormatValue shows integers in decimal with hex masked to the type's width
 * and blocks as four signed fields. FormatLine spells out a line record, FormatStatus names known
 * status bits and reports the rest, and HexBytes joins bytes as two-digit hex.
 */
#include "format.h"

#include <cstdio>

#include "melbax/line.h"

namespace melbax::tool {
namespace {

std::string Printf(const char* format, auto... args) {
  char text[128];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

}  // namespace

std::string FormatValue(DataType type, int64_t value) {
  switch (type) {
    case DataType::kBit:
      return std::to_string(value);
    case DataType::kInt32:
      return Printf("%lld (0x%08llX)", static_cast<long long>(value),
                    static_cast<unsigned long long>(value) & 0xFFFFFFFFull);
    case DataType::kUint16:
    case DataType::kInt16:
      return Printf("%lld (0x%04llX)", static_cast<long long>(value),
                    static_cast<unsigned long long>(value) & 0xFFFFull);
    case DataType::kBlock:
      break;
  }
  return std::to_string(value);
}

std::string FormatValue(const Variable& variable) {
  if (variable.type() != DataType::kBlock) {
    return FormatValue(variable.type(), variable.value());
  }
  const auto words = variable.block();
  std::string text;
  // Exactly four words are read, so the block must hold at least four.
  for (int i = 0; i < 4; ++i) {
    if (i > 0) text += ' ';
    text += Printf("F%d=%d", i, static_cast<int16_t>(words[i]));
  }
  return text;
}

std::string FormatLine(const LineSettings& line) {
  // Only the low byte of stopBits and parity is used: a stopBits of 0x0100 counts as code 0 and
  // prints "1 stop bit".
  const uint16_t stop = line.stopBits & 0xFF;
  const char* parity = ParityName(line.parity & 0xFF);
  const char* stopBits = StopBitsText(stop);
  return Printf("%d baud, %u data bits, %s parity, %s%s", line.baudRate,
                line.byteSize & 0xFFu,
                parity == nullptr                    ? "unknown"
                : parity == std::string_view("none") ? "no"
                                                     : parity,
                stopBits != nullptr ? stopBits : "unknown",
                stop == 0 ? " stop bit" : " stop bits");
}

std::string FormatStatus(uint16_t status) {
  struct Bit {
    uint16_t mask;
    const char* meaning;
  };
  static const Bit kBits[] = {{0x08, "request disabled / equipment not ready"},
                              {0x10, "instruction acknowledgement"},
                              {0x20, "transmission error"},
                              {0x80, "service request"}};
  std::string text = Printf("0x%02X", status);
  std::string meanings;
  uint16_t rest = status;
  // Each named bit is cleared from rest: 0x89 names 0x08 and 0x80 and leaves 0x01, printed as
  // "other bits 0x01".
  for (const Bit& bit : kBits) {
    if (status & bit.mask) {
      meanings += meanings.empty() ? "" : ", ";
      meanings += bit.meaning;
      rest = static_cast<uint16_t>(rest & ~bit.mask);
    }
  }
  if (rest != 0) {
    meanings += meanings.empty() ? "" : ", ";
    meanings += Printf("other bits 0x%02X", rest);
  }
  // A zero status prints "0x00: no bits set".
  return text + ": " + (meanings.empty() ? "no bits set" : meanings);
}

std::string HexBytes(const uint8_t* bytes, uint32_t count) {
  std::string text;
  // Three characters per byte covers two hex digits and a space.
  text.reserve(count * 3);
  for (uint32_t i = 0; i < count; ++i) {
    if (i > 0) text += ' ';
    text += Printf("%02X", bytes[i]);
  }
  return text;
}

}  // namespace melbax::tool
