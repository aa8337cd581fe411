/*
 * Makes one request and reply exchange with up to kAttempts tries, each purging input, sending the
 * telegram and receiving the expected frame. A failed send or a reply judged kReplyRetry logs the
 * caller's message with the attempt number and tries again. Any other reply that is not ok ends
 * the exchange at once as kRefused.
 */
#include "access/exchange.h"

#include "access/value_slot.h"
#include "binding/host_log.h"
#include "serial/port.h"
#include "telegram/receive.h"

namespace kavi {

ExchangeResult RunExchange(InstanceBlock& block, const IoRequest& request,
                           const RequestBuffer& telegram, int32_t length,
                           ReplyFrame frame, const RetryMessages& messages) {
  for (int32_t attempt = 1; attempt <= kAttempts; ++attempt) {
    // Whatever a late reply left on the line must not pass for this one.
    ComPurgeInput(block.portHandle);
    if (!Send(block, telegram, length)) {
      Log(kLevelExchange, messages.sendFailed, attempt);
      continue;
    }
    // Station FF sends no reply, so success is decided by the send alone.
    if (frame == ReplyFrame::kNone) return ExchangeResult::kReplied;
    const int32_t received =
        frame == ReplyFrame::kShort
            ? ReceiveShortSet(request, block, block.rxBuffer)
            : ReceiveLongSet(request, block, block.rxBuffer);
    if (received == kReplyOk) return ExchangeResult::kReplied;
    // Only kReplyRetry leads to another attempt.
    if (received != kReplyRetry) return ExchangeResult::kRefused;
    Log(kLevelExchange, messages.replyFailed, attempt);
  }
  return ExchangeResult::kNoValidReply;
}

}  // namespace kavi
