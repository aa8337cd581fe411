#include "address/address_parser.h"

#include "address/address_string.h"
#include "binding/call_block.h"
#include "binding/host_log.h"
#include "telegram/telegram.h"

namespace kavi {
namespace {

constexpr int32_t kBlockSize = 4;

}  // namespace

Result SingleAddressParser(CallBlock* call) {
  ParseRequest& request = ParamsOf<ParseRequest>(call);
  if (ParseAddress(InstanceOf(call).gateTypes, request,
                   AddressCheck::kEverything) != KAVI_OK) {
    return Result::kRefused;
  }
  // A single cycle value is read only as a signed 16-bit value.
  if (request.paramIndex >= kIndexF0 && request.paramIndex <= kIndexF3 &&
      request.dataType != KAVI_TYPE_INT16) {
    Log(kLevelExchange,
        "KAVIR> SingleAddressParser() wrong data type for block definition");
    return Result::kRefused;
  }
  return Result::kOk;
}

Result BlockAddressParser(CallBlock* call) {
  ParseRequest& request = ParamsOf<ParseRequest>(call);
  if (request.blockSize != kBlockSize) {
    Log(kLevelSetup, "KAVIR> BlockAddressParser() only blocksize 4 is allowed");
    return Result::kRefused;
  }
  if (ParseAddress(InstanceOf(call).gateTypes, request,
                   AddressCheck::kUpToIndex) != KAVI_OK) {
    return Result::kRefused;
  }
  if (request.paramIndex != kIndexF0) {
    Log(kLevelSetup,
        "KAVIR> BlockAddressParser() only a block beginning at F0 is allowed");
    return Result::kRefused;
  }
  // Four 16-bit values. The gate table is left alone: the entry of F2 keeps
  // its 8-bit width, so single reads of F2 still take one byte.
  request.gateWidth = KAVI_GATE_16BIT;
  request.valueBits = 16;
  request.bitNumber = -1;
  return Result::kOk;
}

}  // namespace kavi
