// The one exchange every read and write makes: up to five attempts, each
// discarding pending input, sending the request and judging the reply.
#pragma once

#include <cstdint>

#include "kaviros/kaviros.h"
#include "telegram/telegram.h"

namespace kavi {

enum class ReplyFrame : uint8_t {
  kLong,   // a parameter or cycle-value reply
  kShort,  // a write's acknowledgement or the equipment status
  kNone,   // station FF: written to, nothing comes back
};

enum class ExchangeResult : uint8_t {
  kReplied,      // a valid reply is in rxBuffer (or none was due)
  kRefused,      // the reply says no: not repeated; it stays in rxBuffer
  kNoValidReply  // five attempts without a valid reply
};

// The caller's retry messages, each taking the attempt number.
struct RetryMessages {
  const char* sendFailed;
  const char* replyFailed;
};

ExchangeResult RunExchange(InstanceBlock& block, const IoRequest& request,
                           const RequestBuffer& telegram, int32_t length,
                           ReplyFrame frame, const RetryMessages& messages);

}  // namespace kavi
