// One serial line: its driver instance, its thread, its schedule. Writes
// from MQTT are queued ahead of reads; nothing else touches the instance.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "melbax/instance.h"
#include "payload.h"
#include "plant.h"

namespace gateway {

using Steady = std::chrono::steady_clock;
using PublishFunction = std::function<void(
    const std::string& topic, const std::string& payload, bool retain)>;

struct LineOptions {
  std::string base;  // "<prefix>/<gateway name>"
  bool readOnly = false;
};

class LineWorker {
 public:
  LineWorker(LineConfig config, std::shared_ptr<const melbax::Driver> driver,
             PublishFunction publish, LineOptions options);
  ~LineWorker();
  LineWorker(const LineWorker&) = delete;
  LineWorker& operator=(const LineWorker&) = delete;

  void Start();
  // Ends the thread after the exchange in progress, closes the port and
  // ends the driver instance.
  void Stop();

  // A /set payload for `variable`, from the MQTT thread.
  void RequestWrite(const std::string& variable, const std::string& payload);
  // Every current value and the line's health, again.
  void Republish();

  const std::string& name() const { return config_.name; }
  const LineConfig& config() const { return config_; }

 private:
  struct Member {
    size_t variable;  // index into config_.variables
    int cycleIndex;   // 0-3 for F0-F3 in a block; -1 otherwise
  };
  // One exchange: a single read, or the block read of F0-F3.
  struct Unit {
    int station = 0;
    melbax::Variable variable;
    std::vector<Member> members;
  };
  struct VariableState {
    Sample sample;
    Steady::time_point next;
    Steady::time_point lastPublished;
    std::optional<double> publishedValue;
    bool publishedGood = false;
    bool published = false;
    size_t unit = 0;
  };
  struct StationState {
    int failuresInRow = 0;
    std::string lastError;
    Steady::time_point lastAttempt;
  };
  struct WriteJob {
    size_t variable;
    SetRequest request;
  };

  void Run();
  bool Open();
  bool Reopen();
  void PollUnit(size_t unit, Steady::time_point now);
  void DoWrite(const WriteJob& job);
  Steady::time_point DueTime(size_t unit) const;
  void MarkPortLost(const std::string& why);
  void Update(size_t variable, const Sample& sample, bool force);
  void PublishValueLocked(size_t variable);
  void PublishStatusLocked();
  void PublishResult(size_t variable, const SetResult& result);
  bool PortFailure(const melbax::Outcome& outcome) const;
  std::string Topic(size_t variable) const;

  LineConfig config_;
  std::shared_ptr<const melbax::Driver> driver_;
  PublishFunction publish_;
  LineOptions options_;
  std::unique_ptr<melbax::Instance> instance_;
  std::string portName_;
  std::vector<Unit> units_;
  std::thread thread_;

  // Held while values and health change and are published, so that a
  // republish never sends an older value after a newer one.
  mutable std::mutex publishMutex_;
  std::vector<VariableState> states_;
  std::map<int, StationState> stations_;
  std::string state_ = "ok";
  std::string portError_;
  uint64_t transactions_ = 0;
  uint64_t failures_ = 0;
  uint64_t writes_ = 0;
  std::string lastStatus_;
  Steady::time_point lastStatusAt_;

  std::mutex queueMutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::deque<WriteJob> writes_queue_;
  // Ids of write requests per variable: queued or done, with the result
  // once there is one, so that a redelivered request is done once.
  std::map<std::pair<size_t, std::string>, std::optional<SetResult>> seen_;
  std::deque<std::pair<size_t, std::string>> seenOrder_;
  bool portLost_ = false;
};

}  // namespace gateway
