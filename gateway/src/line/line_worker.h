// One serial line: its driver instance, its thread, and the parts that
// decide for it: the scheduler (what is due), the publish policy (what is
// published, with which quality), the write desk (which writes wait) and
// the line's health. Nothing else touches the instance.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "line/line_health.h"
#include "line/line_sink.h"
#include "line/publish_policy.h"
#include "line/request.h"
#include "line/scheduler.h"
#include "line/write_desk.h"
#include "melbax/instance.h"
#include "plant/plant.h"

namespace gateway {

struct LineOptions {
  bool readOnly = false;
};

class LineWorker {
 public:
  LineWorker(LineConfig config, std::shared_ptr<const melbax::Driver> driver,
             LineSink& sink, LineOptions options, IdMemory& ids);
  ~LineWorker();
  LineWorker(const LineWorker&) = delete;
  LineWorker& operator=(const LineWorker&) = delete;

  void Start();
  // Asks the thread to end after the exchange in progress; returns at once,
  // so that many lines stop side by side.
  void RequestStop();
  // RequestStop, then waits for the thread, answers the writes still
  // waiting, closes the port and ends the driver instance.
  void Stop();

  // The index of a variable in config().variables.
  std::optional<size_t> VariableIndex(const std::string& variable) const;
  // A write request for variables[variable], from any door's thread: the
  // verdict at once; the result later through the sink, refusals included.
  WriteVerdict RequestWrite(size_t variable, const ParsedRequest& parsed,
                            bool retained);
  // Every current value and the line's health, again (after a connect).
  void Republish();
  // The broker granted or refused the subscription to write requests.
  void SetSubscribed(bool granted);

  // Write requests waiting now; read from any thread.
  size_t WritesWaiting() const { return waiting_.load(); }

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
    Published published;
    std::chrono::milliseconds bound{0};
    size_t unit = 0;
  };

  static std::vector<Unit> MakeUnits(const LineConfig& config);
  static std::vector<ScheduledUnit> Schedule(const LineConfig& config,
                                             const std::vector<Unit>& units);
  void Run();
  bool Open();
  bool Reopen();
  void Poll(size_t unit);
  void DoWrite(const WriteJob& job);
  // Stores what a read of `unit` came to; the publish mutex is held.
  void ApplyReadLocked(size_t unit, const melbax::Outcome& outcome,
                       SteadyTime now);
  void MarkPortLost(const std::string& why);
  void PublishVariableLocked(size_t variable, SteadyTime now, bool force);
  void PublishHealthLocked(SteadyTime now, bool force);
  // Publishes stale values and heartbeats that are due; returns when the
  // next one is.
  SteadyTime SweepLocked(SteadyTime now);
  void Answer(const WriteJob& job, const SetResult& result, bool tried);
  void PublishResult(size_t variable, const SetResult& result);
  // A command on the port, timed and counted for the sink.
  melbax::Outcome Timed(const std::function<melbax::Outcome()>& command);

  LineConfig config_;
  std::shared_ptr<const melbax::Driver> driver_;
  LineSink& sink_;
  LineOptions options_;
  std::unique_ptr<melbax::Instance> instance_;
  std::string portName_;
  std::vector<Unit> units_;
  std::thread thread_;

  // Held while values and health change and are published, so that a
  // republish never sends an older value after a newer one.
  mutable std::mutex publishMutex_;
  std::vector<VariableState> states_;
  LineHealth health_;
  Scheduler scheduler_;

  std::mutex queueMutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  WriteDesk desk_;
  std::atomic<size_t> waiting_{0};  // desk_.size(), for other threads
};

}  // namespace gateway
