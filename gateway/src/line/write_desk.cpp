/*
 * Admits write requests to a line's queue and remembers ids so that a redelivered request is never
 * written twice. IdMemory maps each key to a pending or finished result and guards this with its
 * own mutex. It forgets the oldest claims once it holds more than capacity_. WriteDesk::Admit runs
 * its checks in a fixed order, claims the id, and queues the job. The worker takes jobs with Pop
 * and reports through Answered, which records the result or forgets the key so the request may
 * come again.
 */
#include "line/write_desk.h"

#include "line/scaling.h"

namespace gateway {

IdMemory::Seen IdMemory::Claim(const std::string& key,
                               std::optional<SetResult>& earlier) {
  std::lock_guard lock(mutex_);
  const auto found = seen_.find(key);
  if (found != seen_.end()) {
    // A pending entry has no result yet, so earlier stays empty.
    earlier = found->second.result;
    return earlier ? Seen::kDone : Seen::kPending;
  }
  // Claim numbers only grow, so an order_ record can be told apart from a later claim of the same
  // key.
  const uint64_t claim = ++claims_;
  seen_.emplace(key, Entry{std::nullopt, claim});
  order_.emplace_back(key, claim);
  // Eviction follows claim order, not use. Example with capacity 2: claim a (1), claim b (2),
  // forget a, claim a (3), claim c (4). Popping a/1 keeps a, which is now claim 3, and popping b/2
  // erases b.
  while (order_.size() > capacity_) {
    const auto& [oldest, which] = order_.front();
    const auto entry = seen_.find(oldest);
    // A key forgotten and claimed again stays for its later claim.
    if (entry != seen_.end() && entry->second.claim == which) {
      seen_.erase(entry);
    }
    order_.pop_front();
  }
  return Seen::kNew;
}

void IdMemory::Done(const std::string& key, const SetResult& result) {
  std::lock_guard lock(mutex_);
  const auto found = seen_.find(key);
  // A key already evicted or forgotten is not created again.
  if (found != seen_.end()) found->second.result = result;
}

void IdMemory::Forget(const std::string& key) {
  std::lock_guard lock(mutex_);
  // Its order_ record stays and is skipped at eviction, because the key is missing or carries a
  // later claim.
  seen_.erase(key);
}

WriteVerdict WriteDesk::Admit(size_t variable, const VariableConfig& v,
                              const ParsedRequest& parsed, bool retained,
                              bool readOnly) {
  const auto refuse = [&](Verdict verdict, std::string error) {
    return WriteVerdict{
        verdict,
        FailedResult(parsed.id, melbax::Cause::kRefused, std::move(error))};
  };
  // A retained request comes again at every subscription: a write from it
  // would be done again whenever the gateway starts.
  if (retained) {
    return refuse(Verdict::kRetained,
                  "refused: the request was retained by the broker; writes "
                  "are taken only from live requests");
  }
  // Checks run in order: retained, unreadable, read-only, not writable, out of range, busy, id. A
  // request refused earlier in that order claims no id.
  if (!parsed.request) return refuse(Verdict::kUnreadable, parsed.error);
  if (readOnly) return refuse(Verdict::kReadOnly, "the gateway runs read-only");
  if (!v.writable) {
    return refuse(Verdict::kNotWritable,
                  "variable " + v.name + " is not writable");
  }
  std::string error;
  const std::optional<int64_t> raw =
      RawForWrite(v, parsed.request->value, error);
  if (!raw) return refuse(Verdict::kOutOfRange, error);

  WriteJob job{variable, *parsed.request, *raw, Engineering(v, *raw), ""};
  if (job.request.id.kind != RequestId::Kind::kNone) {
    // Joining the line, the variable and the id key keeps the same id on another variable or line
    // distinct.
    job.key = line_ + "/" + v.name + "\n" + job.request.id.Key();
  }
  // The queue bound is checked before the id claim, so a busy refusal leaves no claim and the same
  // request may be sent again.
  if (queue_.size() >= bound_) {
    return refuse(Verdict::kBusy,
                  "busy: " + std::to_string(bound_) +
                      " writes are waiting on this line; try again later");
  }
  if (!job.key.empty()) {
    std::optional<SetResult> earlier;
    switch (ids_.Claim(job.key, earlier)) {
      case IdMemory::Seen::kNew:
        break;
      case IdMemory::Seen::kPending:
        // A pending duplicate gets no answer now.
        return {Verdict::kPending, std::nullopt};  // answered once done
      case IdMemory::Seen::kDone:
        return {Verdict::kAnsweredAgain, earlier};
    }
  }
  queue_.push_back(std::move(job));
  return {Verdict::kQueued, std::nullopt};
}

std::optional<WriteJob> WriteDesk::Pop() {
  if (queue_.empty()) return std::nullopt;
  WriteJob job = std::move(queue_.front());
  queue_.pop_front();
  return job;
}

std::deque<WriteJob> WriteDesk::TakeAll() {
  std::deque<WriteJob> left;
  // The swap leaves the queue empty.
  left.swap(queue_);
  return left;
}

void WriteDesk::Answered(const WriteJob& job, const SetResult& result,
                         bool tried) {
  // A job without an id has nothing to remember.
  if (job.key.empty()) return;
  if (tried) {
    ids_.Done(job.key, result);
  } else {
    ids_.Forget(job.key);
  }
}

}  // namespace gateway
