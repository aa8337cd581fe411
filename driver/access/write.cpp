/*
 * Writes a host value to the controller, or triggers its reset. SingleWrite routes by the
 * request's index byte: cycle values and the status index are refused, the reset index goes to
 * ResetEquipment, and every other index goes to WriteParameter. WriteParameter turns the host's
 * slot word into WriteData, through ValueData (range check) or BitData (read the current word,
 * then merge one bit). It then sends one write telegram through RunExchange. When the controller
 * flags attention instead of plainly replying, Verify checks the reply's status byte and reads the
 * parameter back against the expected word.
 */
#include "access/write.h"

#include "access/exchange.h"
#include "access/read.h"
#include "access/value_slot.h"
#include "binding/call_block.h"
#include "binding/host_log.h"
#include "telegram/telegram.h"

namespace kavi {
namespace {

// The data bytes of a write, and what a read-back must then show.
struct WriteData {
  // Low byte first; count says how many of them the telegram carries.
  uint8_t bytes[kLongestWriteValue];
  int32_t count;
  // Compared with the word a read-back leaves in the slot: the whole value for a value write, only
  // 0 or 1 for a bit write.
  uint16_t expected;
};

void InternalError() {
  Log(kLevelExchange, "KAVIR> WriteParameter() Internal error");
}

void NoThirtyTwoBit() {
  Log(kLevelExchange,
      "KAVIR> WriteParameter() Error: Writing to 32-bit gates is not "
      "supported");
}

// Little-endian split: word 0x1234 gives bytes 0x34, 0x12 with count 2, while an 8-bit gate sends
// just 0x34.
void SetData(WriteData& data, uint16_t word, int32_t gateWidth) {
  data.bytes[0] = static_cast<uint8_t>(word & 0xFF);
  data.bytes[1] = static_cast<uint8_t>(word >> 8);
  data.count = gateWidth == KAVI_GATE_8BIT ? 1 : 2;
}

// Reads on a request of the write's own into a 4-byte slot of its own.
Result ReadInto(InstanceBlock& block, IoRequest& request,
                uint8_t (&slot)[kSingleSlotBytes]) {
  // Points the copied request at the local slot, so the read's result never lands in the host's
  // slot.
  request.value = slot;
  return ReadSingle(block, request);
}

Result ValueData(const IoRequest& request, uint16_t value, WriteData& data) {
  switch (request.gateWidth) {
    case KAVI_GATE_8BIT:
      // A byte, or a byte's sign extension: anything else would reach the
      // controller as a different number.
      if (value > 0x00FF && value < 0xFF80) {
        Log(kLevelExchange, "KAVIR> WriteParameter() Only 8 bit can be stored");
        return Result::kRefused;
      }
      break;
    case KAVI_GATE_16BIT:
      break;
    case KAVI_GATE_32BIT:
      NoThirtyTwoBit();
      return Result::kRefused;
    default:
      InternalError();
      return Result::kRefused;
  }
  // For an 8-bit gate a sign-extended value passes the check and only its low byte goes out:
  // 0xFF80 is sent as 0x80.
  SetData(data, value, request.gateWidth);
  data.expected = value;
  return Result::kOk;
}

Result BitData(InstanceBlock& block, const IoRequest& request, uint16_t value,
               WriteData& data) {
  // The merge needs the current word from a read, and this station byte is exchanged without a
  // reply frame.
  if (StationByte(request) == kNoReplyStation) {
    Log(kLevelExchange,
        "KAVIR> WriteParameter() Error: Writing special digital gates to "
        "PLC-Address 0xFF is not possible");
    return Result::kRefused;
  }
  if (request.gateWidth == KAVI_GATE_32BIT) {
    NoThirtyTwoBit();
    return Result::kRefused;
  }
  if (request.gateWidth != KAVI_GATE_8BIT &&
      request.gateWidth != KAVI_GATE_16BIT) {
    InternalError();
    return Result::kRefused;
  }
  // A bit outside the parameter would leave it as it is, and report success.
  const int32_t bits = ValueWidth(request.gateWidth) * 8;
  // A negative bit number is refused here as well, since it would make the shift below undefined.
  if (request.bitNumber < 0 || request.bitNumber >= bits) {
    InternalError();
    return Result::kRefused;
  }

  // Turns the copy into a plain unsigned 16-bit value read, so the whole word comes back rather
  // than one bit.
  IoRequest current = request;
  current.bitNumber = -1;
  current.valueBits = 16;
  current.dataType = KAVI_TYPE_UINT16;
  uint8_t slot[kSingleSlotBytes] = {};
  const Result read = ReadInto(block, current, slot);
  if (read != Result::kOk) {
    Log(kLevelExchange,
        "KAVIR> WriteParameter() error SingleRead() for spec. dig. gate, "
        "rc=%d",
        HostResult(read));
    return read;
  }

  // The host's value is a boolean: any other word must not reach the
  // neighbouring bits.
  const uint16_t bit = value != 0 ? 1 : 0;
  // Example: current word 0x00A5, bitNumber 1, host value 5 gives bit 1, mask 0x0002, merged
  // 0x00A7.
  const uint16_t mask = static_cast<uint16_t>(1u << request.bitNumber);
  const uint16_t merged = static_cast<uint16_t>((LoadSlotWord(slot) & ~mask) |
                                                (bit << request.bitNumber));
  SetData(data, merged, request.gateWidth);
  data.expected = bit;
  return Result::kOk;
}

// The controller asked for attention after the write: what it holds now
// decides.
Result Verify(InstanceBlock& block, const IoRequest& request, uint8_t status,
              uint16_t expected) {
  // Any of these three bits in the short reply's status byte refuses the write without a
  // read-back.
  if ((status & (kStatusNotReady | kStatusAcknowledge |
                 kStatusTransmissionError)) != 0) {
    Log(kLevelExchange,
        "KAVIR> WriteParameter() device not able or ready to do this job");
    return Result::kRefused;
  }
  // Keeps the original bitNumber and type, so a bit write reads back just the bit, matching
  // data.expected.
  IoRequest readBack = request;
  uint8_t slot[kSingleSlotBytes] = {};
  if (ReadInto(block, readBack, slot) != Result::kOk) {
    Log(kLevelExchange, "KAVIR> WriteParameter() error while reading PI=%x",
        request.paramIndex);
    return Result::kRefused;
  }
  if (LoadSlotWord(slot) != expected) {
    Log(kLevelExchange,
        "KAVIR> WriteParameter() writing was not successful at the moment");
    return Result::kRefused;
  }
  return Result::kOk;
}

}  // namespace

Result SingleWrite(CallBlock* call) {
  const InstanceBlock& block = InstanceOf(call);
  const IoRequest& request = ParamsOf<IoRequest>(call);
  // Checked before the dispatch, so even a refused index with a closed port reports only the port.
  if (block.portOpen == 0) {
    Log(kLevelSetup, "KAVIR> SingleWrite() com-port is not open");
    return Result::kRefused;
  }
  const uint8_t index = IndexByte(request);
  Result result;
  if (IsCycleValueIndex(index)) {
    Log(kLevelExchange, "KAVIR> SingleWrite() Error:Try to write cycle data");
    result = Result::kRefused;
  } else if (index == kIndexReset) {
    result = ResetEquipment(call);
  } else if (index == kIndexStatus) {
    Log(kLevelExchange, "KAVIR> SingleWrite() Error:Try to write equipment ok");
    result = Result::kRefused;
  } else {
    result = WriteParameter(call);
  }
  if (result != Result::kOk) {
    Log(kLevelExchange, "KAVIR> SingleWrite() error while writing PI=0x%x",
        request.paramIndex);
  }
  return result;
}

Result WriteParameter(CallBlock* call) {
  InstanceBlock& block = InstanceOf(call);
  const IoRequest& request = ParamsOf<IoRequest>(call);
  if (request.value == nullptr) {
    InternalError();
    return Result::kRefused;
  }
  // The word at offset 2 holds the value for 8- and 16-bit writes, and the boolean for a bit
  // write.
  const uint16_t value = LoadSlotWord(request.value);

  WriteData data{};
  Result prepared;
  switch (request.valueBits) {
    case 1:
      prepared = BitData(block, request, value, data);
      break;
    case 16:
      prepared = ValueData(request, value, data);
      break;
    case 32:
      NoThirtyTwoBit();
      return Result::kRefused;
    default:
      InternalError();
      return Result::kRefused;
  }
  // A failed read in BitData passes on its own result, which may be other than refused.
  if (prepared != Result::kOk) return prepared;

  // Built once, in a buffer of its own: the reads of a bit write and of a
  // verification go through txBuffer and rxBuffer.
  RequestBuffer telegram;
  int32_t length = 0;
  if (BuildRequestWrite(TargetOf(request), data.bytes, data.count, telegram,
                        length) != 0) {
    return Result::kRefused;  // the builder has logged
  }

  // The no-reply station gets no reply frame, so that exchange can only end as sent; every other
  // station expects a short reply.
  const ExchangeResult exchanged =
      RunExchange(block, request, telegram, length,
                  StationByte(request) == kNoReplyStation ? ReplyFrame::kNone
                                                          : ReplyFrame::kShort,
                  {"KAVIR> WriteParameter() error sending request, retry %d",
                   "KAVIR> WriteParameter() error reading reply, retry %d"});
  // kReplied is success outright; kRefused leaves the decision to Verify; kNoValidReply after all
  // attempts falls through to severe.
  switch (exchanged) {
    case ExchangeResult::kReplied:
      return Result::kOk;
    case ExchangeResult::kRefused:
      return Verify(block, request, block.rxBuffer[kShortStatusByte],
                    data.expected);
    case ExchangeResult::kNoValidReply:
      break;
  }
  return Result::kSevere;
}

Result ResetEquipment(CallBlock* call) {
  InstanceBlock& block = InstanceOf(call);
  const IoRequest& request = ParamsOf<IoRequest>(call);
  int32_t length = 0;
  // Built straight into txBuffer, since no read follows that could reuse it before the send.
  if (BuildRequestShortSet(TargetOf(request), block.txBuffer, length) != 0) {
    return Result::kRefused;  // the builder has logged
  }
  // No reply is awaited: ok means only that the telegram was sent.
  if (!Send(block, block.txBuffer, length)) {
    Log(kLevelExchange, "KAVIR> ResetEquipment() error sending request");
    return Result::kSevere;
  }
  return Result::kOk;
}

}  // namespace kavi
