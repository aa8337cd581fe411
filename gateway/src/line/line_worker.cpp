/*
 * Runs one serial line on its own thread. The thread resolves and opens the port and declares one
 * driver variable per exchange unit. It then loops, asking the scheduler whether to read a unit,
 * perform a queued write or wait. Each read is stored in its members' samples, published through
 * the policy and the sink, and folded into the line's health. A port fault switches the loop to
 * failing queued writes and retrying the port with a growing delay. queueMutex_ guards the desk
 * and stop flag, publishMutex_ the samples and health, and no method shown holds both at once.
 */
#include "line/line_worker.h"

#include <algorithm>
#include <map>

#include "common/log.h"
#include "common/text.h"
#include "line/scaling.h"
#include "melbax/address.h"

namespace gateway {
namespace {

// First reopen delay after a loss; each failed attempt doubles it up to kReopenMost, so attempts
// come 0.5, 1, 2, 4, 8 and 16 s apart, then every 30 s.
constexpr auto kReopenFirst = std::chrono::milliseconds(500);
constexpr auto kReopenMost = std::chrono::seconds(30);

// The last message the driver gave for the command; with none, a text built from the numeric
// result.
std::string LastText(const melbax::Outcome& outcome) {
  return outcome.messages.empty() ? "result " + std::to_string(outcome.result)
                                  : outcome.messages.back().text;
}

bool PortFailure(const melbax::Outcome& outcome) {
  return melbax::IsPortFault(outcome.cause());
}

// A block's word as the member's type reads it; F2 is one byte on the
// wire, sign-extended by the driver.
int64_t FromBlock(uint16_t word, int cycleIndex, melbax::DataType type) {
  if (type == melbax::DataType::kUint16) {
    // F2 of an unsigned member keeps only its low byte, so a sign-extended 0xFF80 reads 128; other
    // unsigned members take the word as is.
    return cycleIndex == 2 ? (word & 0xFF) : word;
  }
  // Every other type reads the word as signed 16-bit, so 0xFF80 gives -128.
  return static_cast<int16_t>(word);
}

}  // namespace

// One exchange per unit: the cycle values F0-F3 of a station together, any
// other variable alone.
std::vector<LineWorker::Unit> LineWorker::MakeUnits(const LineConfig& config) {
  std::vector<Unit> units;
  std::map<int, size_t> blocks;  // station -> unit
  for (size_t i = 0; i < config.variables.size(); ++i) {
    const melbax::Address& address = config.variables[i].address;
    // Declared through the driver when the plant was read: every field is
    // there.
    const int station = address.station.value_or(0);
    const std::optional<int> cycleIndex = address.cycleIndex();
    size_t u = units.size();
    // emplace keeps an existing entry, so a station's later cycle members join the unit its first
    // one created; any other variable leaves u at units.size() and gets a new unit. Example: F0,
    // X, F1 on station 1 give unit 0 {F0, F1} and unit 1 {X}.
    if (cycleIndex) u = blocks.emplace(station, units.size()).first->second;
    if (u == units.size()) {
      units.emplace_back();
      units.back().station = station;
    }
    // Members keep configuration order; cycleIndex -1 marks a single read.
    units[u].members.push_back({i, cycleIndex.value_or(-1)});
  }
  return units;
}

std::vector<ScheduledUnit> LineWorker::Schedule(
    const LineConfig& config, const std::vector<Unit>& units) {
  // One entry per unit in unit order, so a unit index the scheduler returns indexes units_.
  std::vector<ScheduledUnit> scheduled;
  for (const Unit& unit : units) {
    ScheduledUnit s{unit.station, {}};
    for (const Member& m : unit.members) {
      s.intervals.emplace_back(config.variables[m.variable].intervalMs);
    }
    scheduled.push_back(std::move(s));
  }
  return scheduled;
}

LineWorker::LineWorker(LineConfig config,
                       std::shared_ptr<const melbax::Driver> driver,
                       LineSink& sink, LineOptions options, IdMemory& ids)
    : config_(std::move(config)),
      driver_(std::move(driver)),
      sink_(sink),
      options_(std::move(options)),
      units_(MakeUnits(config_)),
      states_(config_.variables.size()),
      scheduler_(Schedule(config_, units_),
                 std::chrono::milliseconds(config_.slowPollMs),
                 SteadyClock::now()),
      desk_(config_.name, static_cast<size_t>(config_.writeQueue), ids) {
  // Each variable records the unit that reads it, which DoWrite uses, and its freshness bound,
  // which the quality checks use.
  for (size_t u = 0; u < units_.size(); ++u) {
    for (const Member& m : units_[u].members) {
      states_[m.variable].unit = u;
      states_[m.variable].bound =
          FreshnessBound(config_.variables[m.variable], config_);
    }
  }
}

LineWorker::~LineWorker() { Stop(); }

// Only the instance and its debug logging are set up here; Run opens the port on the line's
// thread.
void LineWorker::Start() {
  instance_ = std::make_unique<melbax::Instance>(driver_);
  instance_->SetMessageObserver([this](const melbax::Message& m) {
    if (LogEnabled(Level::kDebug))
      Log(Level::kDebug, config_.name + ": " + m.text);
  });
  thread_ = std::thread([this] { Run(); });
}

void LineWorker::RequestStop() {
  {
    std::lock_guard lock(queueMutex_);
    // Set under queueMutex_ because Run checks stop_ under that lock before waiting, so the
    // notification cannot slip in between.
    stop_ = true;
  }
  wake_.notify_all();
}

void LineWorker::Stop() {
  RequestStop();
  if (thread_.joinable()) thread_.join();
  // Requests still waiting get an answer rather than silence.
  std::deque<WriteJob> left;
  {
    std::lock_guard lock(queueMutex_);
    // After the join Run can no longer pop the desk, so TakeAll gets every job left.
    left = desk_.TakeAll();
    waiting_ = 0;
  }
  // Answered outside queueMutex_ because Answer locks it again.
  for (const WriteJob& job : left) {
    Answer(job,
           FailedResult(job.request.id, melbax::Cause::kRefused,
                        "not done: the line stopped"),
           false);
  }
  // instance_ is null when Start never ran, so only a started line ends its instance.
  if (instance_) {
    instance_->End();
    instance_.reset();
    Log(Level::kInfo, config_.name + ": port closed, driver instance ended");
  }
}

std::optional<size_t> LineWorker::VariableIndex(
    const std::string& variable) const {
  // Linear search; with duplicate names the first one wins.
  const auto found =
      std::find_if(config_.variables.begin(), config_.variables.end(),
                   [&](const VariableConfig& v) { return v.name == variable; });
  if (found == config_.variables.end()) return std::nullopt;
  return static_cast<size_t>(found - config_.variables.begin());
}

bool LineWorker::Open() {
  std::string error;
  portName_ = melbax::DriverPortName(config_.port, error);
  // An unresolved name still starts the instance, under the fixed name given here, so the units
  // below get declared.
  melbax::PortConfig port{portName_.empty() ? std::string("NUL") : portName_,
                          config_.settings, config_.timeoutMs};
  const melbax::Outcome started = instance_->Start(port);
  // Every unit is declared whatever Start returned, because Read and Write go through
  // unit.variable. A block unit declares its station's F0-F3 block, and any other unit declares
  // its one variable's address.
  for (Unit& unit : units_) {
    const Member& first = unit.members.front();
    const VariableConfig& v = config_.variables[first.variable];
    const bool block = first.cycleIndex >= 0;
    const std::string address =
        block ? melbax::CycleBlockAddress(unit.station) : v.address.text;
    const melbax::Outcome declared = instance_->Declare(
        address, block ? melbax::DataType::kBlock : v.address.type(),
        unit.variable);
    if (!declared.ok()) {
      // Checked when the plant was read; only a changed driver gets here.
      Log(Level::kError, config_.name + ": address " + address +
                             " refused: " + LastText(declared));
    }
  }
  // The line is marked lost only after declaring, and Run then retries through Reopen.
  if (portName_.empty()) {
    instance_->ClosePort();
    MarkPortLost(error);
    return false;
  }
  if (!started.ok()) {
    MarkPortLost("cannot open " + config_.port + ": " + LastText(started));
    return false;
  }
  Log(Level::kInfo,
      config_.name + ": polling " + std::to_string(config_.variables.size()) +
          " variables on " + config_.port + " (" + portName_ + ")");
  return true;
}

// The adapter may come back under another name: the configured path is
// resolved again each time. A change of parameters opens it with the
// line's own reply time-out, whatever the reopen would keep.
bool LineWorker::Reopen() {
  std::string error;
  const std::string name = melbax::DriverPortName(config_.port, error);
  // Logged only at debug level because this repeats on every retry; the warning came once from
  // MarkPortLost.
  if (name.empty()) {
    Log(Level::kDebug, config_.name + ": " + error);
    return false;
  }
  instance_->ClosePort();
  const melbax::Outcome outcome =
      instance_->ChangePort({name, config_.settings, config_.timeoutMs});
  if (!outcome.ok()) {
    Log(Level::kDebug, config_.name + ": reopen failed: " + LastText(outcome));
    return false;
  }
  // portName_ changes only after ChangePort succeeds.
  portName_ = name;
  Log(Level::kInfo,
      config_.name + ": port " + config_.port + " is back (" + name + ")");
  return true;
}

void LineWorker::MarkPortLost(const std::string& why) {
  // Takes publishMutex_ itself, so callers must release it first, as Poll and DoWrite do.
  std::lock_guard lock(publishMutex_);
  // Warns only on the transition; a further loss just replaces the error text.
  if (!health_.portLost()) {
    Log(Level::kWarning, config_.name + ": port lost: " + why);
  }
  health_.PortLost(why);
  const auto now = SteadyClock::now();
  const auto wall = WallClock::now();
  for (size_t i = 0; i < states_.size(); ++i) {
    Sample& sample = states_[i].sample;
    // raw, value and goodAt are left alone, so the last good value stays in the sample while the
    // failure fields change.
    sample.lastOk = false;
    sample.cause = melbax::Cause::kPortLost;
    sample.result = melbax::ResultFor(sample.cause);
    sample.error = "port lost: " + why;
    sample.attemptAt = wall;
    PublishVariableLocked(i, now, false);
  }
  // Sent after every value, the same order ApplyReadLocked keeps for one station.
  for (const Unit& unit : units_) {
    sink_.Station(config_, unit.station, false, true);
  }
  PublishHealthLocked(now, false);
}

void LineWorker::Run() {
  // A failed Open leaves open false, so the loop starts in the reopen branch, with the first
  // attempt after kReopenFirst.
  bool open = Open();
  SteadyClock::duration reopenDelay = kReopenFirst;
  SteadyTime reopenAt = SteadyClock::now() + reopenDelay;
  while (true) {
    std::optional<WriteJob> job;
    size_t unit = 0;
    {
      SteadyTime check;
      {
        std::lock_guard lock(publishMutex_);
        // The sweep finishes before queueMutex_ is taken, so the two locks never nest; its result
        // caps the wait below.
        check = SweepLocked(SteadyClock::now());
      }
      std::unique_lock lock(queueMutex_);
      // Checked each turn under the lock, so a stop ends the loop after the exchange in progress.
      if (stop_) return;
      const auto now = SteadyClock::now();
      // While the port is lost, waiting writes are answered at once and
      // the reopen is the only other work.
      SteadyTime idleUntil = SteadyTime::min();
      if (open) {
        // Only kWait sets idleUntil; kWrite pops a job, and otherwise action.unit names the unit
        // to read.
        const Scheduler::Action action = scheduler_.Next(now, !desk_.empty());
        if (action.kind == Scheduler::Action::Kind::kWait) {
          idleUntil = action.until;
        }
        if (action.kind == Scheduler::Action::Kind::kWrite) job = desk_.Pop();
        unit = action.unit;
      } else if (!desk_.empty()) {
        // With the port down, queued writes are failed one per turn before any reopen attempt.
        job = desk_.Pop();
      } else if (now < reopenAt) {
        // Once reopenAt has passed, idleUntil stays min and the turn falls through to Reopen.
        idleUntil = reopenAt;
      }
      waiting_ = desk_.size();
      if (idleUntil != SteadyTime::min()) {
        // Bounded so that no far-off time overflows the wait.
        const SteadyTime until =
            std::min({idleUntil, check, now + std::chrono::hours(1)});
        // Wakes early for a stop or a new write; after any wake the loop starts over and sweeps
        // again.
        wake_.wait_until(lock, until, [&] { return stop_ || !desk_.empty(); });
        continue;
      }
    }

    if (!open) {
      if (job) {
        std::string why;
        {
          std::lock_guard lock(publishMutex_);
          // Read from health under publishMutex_ because MarkPortLost stores the error there.
          why = "port lost: " + health_.portError();
        }
        Answer(*job,
               FailedResult(job->request.id, melbax::Cause::kPortLost, why),
               false);
        continue;
      }
      // On success the backoff resets, station failure counts clear and the scheduler restarts
      // from now.
      if (Reopen()) {
        open = true;
        reopenDelay = kReopenFirst;
        std::lock_guard lock(publishMutex_);
        health_.PortBack();
        scheduler_.Restart(SteadyClock::now());
        PublishHealthLocked(SteadyClock::now(), false);
      } else {
        // 1 s after the first failed attempt, then 2, 4, 8 and 16 s, then 30 s from then on.
        reopenDelay =
            std::min<SteadyClock::duration>(reopenDelay * 2, kReopenMost);
        reopenAt = SteadyClock::now() + reopenDelay;
      }
      continue;
    }
    if (job) {
      DoWrite(*job);
    } else {
      Poll(unit);
    }
    bool lost = false;
    {
      std::lock_guard lock(publishMutex_);
      // Poll and DoWrite report a port fault only through MarkPortLost, so the health flag is how
      // the loop learns of it.
      lost = health_.portLost();
    }
    if (lost) {
      open = false;
      reopenDelay = kReopenFirst;
      reopenAt = SteadyClock::now() + reopenDelay;
    }
  }
}

void LineWorker::Poll(size_t u) {
  Unit& unit = units_[u];
  const melbax::Outcome outcome =
      Timed([&] { return instance_->Read(unit.variable); });
  const bool portFailed = !outcome.ok() && PortFailure(outcome);
  {
    std::lock_guard lock(publishMutex_);
    ApplyReadLocked(u, outcome, SteadyClock::now());
  }
  // Called after the lock is released because MarkPortLost takes publishMutex_; the failed read is
  // already stored and published.
  if (portFailed) MarkPortLost(LastText(outcome));
}

void LineWorker::ApplyReadLocked(size_t u, const melbax::Outcome& outcome,
                                 SteadyTime now) {
  Unit& unit = units_[u];
  const auto wall = WallClock::now();
  const std::string text = LastText(outcome);
  // Slow is sampled before and after ReadDone, so the change is logged once, at the transition,
  // not on every failed read.
  const bool wasSlow = scheduler_.Slow(unit.station);
  scheduler_.ReadDone(u, outcome.ok(), now);
  const bool slow = scheduler_.Slow(unit.station);
  if (slow != wasSlow) {
    Log(slow ? Level::kWarning : Level::kInfo,
        config_.name + ": station " + melbax::StationText(unit.station) +
            (slow ? " failed " + std::to_string(kSlowAfterFailures) +
                        " times in a row; polled every " +
                        std::to_string(config_.slowPollMs) +
                        " ms, one variable at a time, until it answers"
                  : " answers again"));
  }
  health_.Read(unit.station, outcome.ok(), text,
               scheduler_.FailuresInRow(unit.station), slow);
  for (const Member& m : unit.members) {
    VariableState& s = states_[m.variable];
    Sample& sample = s.sample;
    sample.attemptAt = wall;
    sample.lastOk = outcome.ok();
    if (outcome.ok()) {
      // A block member converts its own word of the block at its cycle index; a single read takes
      // the variable's value.
      sample.raw =
          m.cycleIndex >= 0
              ? FromBlock(
                    unit.variable.block()[static_cast<size_t>(m.cycleIndex)],
                    m.cycleIndex, config_.variables[m.variable].address.type())
              : unit.variable.value();
      sample.value = Engineering(config_.variables[m.variable], *sample.raw);
      sample.goodAt = wall;
      sample.goodAtSteady = now;
      sample.cause = melbax::Cause::kNone;
      sample.result = melbax::ResultFor(sample.cause);
      sample.error.clear();
    } else {
      // A failed read keeps raw, value and goodAt, so the last good value stays known.
      sample.result = outcome.result;
      sample.cause = outcome.cause();
      sample.error = text;
    }
    // Sampled sees every read before the policy decides whether Value goes out.
    sink_.Sampled(config_, m.variable, sample);
    PublishVariableLocked(m.variable, now, false);
  }
  // Called only after every member has gone through the policy.
  sink_.Station(config_, unit.station, outcome.ok(), slow);
  PublishHealthLocked(now, false);
}

void LineWorker::PublishVariableLocked(size_t i, SteadyTime now, bool force) {
  VariableState& s = states_[i];
  const VariableConfig& v = config_.variables[i];
  // Quality is computed at publish time from the sample, now and the bound, so the sweep can later
  // publish an unchanged sample with another quality.
  const Quality quality = QualityOf(s.sample, now, s.bound);
  const std::optional<double>& value = s.sample.value;
  if (!force &&
      !ShouldPublish(v, s.published, quality, value, s.sample.error, now)) {
    return;
  }
  // Recorded only when something went out; ShouldPublish compares against this snapshot next time.
  s.published = {true, quality, value, s.sample.error, now};
  sink_.Value(config_, i, s.sample, quality);
}

void LineWorker::PublishHealthLocked(SteadyTime now, bool force) {
  if (auto health = health_.Due(now, force)) {
    sink_.Health(config_, *health);
  }
}

SteadyTime LineWorker::SweepLocked(SteadyTime now) {
  // With no variables this stays max, and Run's one-hour cap bounds the wait.
  SteadyTime next = SteadyTime::max();
  for (size_t i = 0; i < states_.size(); ++i) {
    VariableState& s = states_[i];
    const VariableConfig& v = config_.variables[i];
    SteadyTime due = NextCheck(v, s.published, s.sample, s.bound);
    if (due <= now) {
      PublishVariableLocked(i, now, false);
      // Publishing changed the snapshot, so the next check is recomputed rather than reused.
      due = NextCheck(v, s.published, s.sample, s.bound);
    }
    next = std::min(next, due);
  }
  return next;
}

void LineWorker::Republish() {
  std::lock_guard lock(publishMutex_);
  const auto now = SteadyClock::now();
  for (size_t i = 0; i < states_.size(); ++i) {
    // Only variables published before are forced out; the others wait for their first read or the
    // sweep.
    if (states_[i].published.any) PublishVariableLocked(i, now, true);
  }
  PublishHealthLocked(now, true);
}

void LineWorker::SetSubscribed(bool granted) {
  std::lock_guard lock(publishMutex_);
  health_.Subscribed(granted);
  // Not forced: the subscription is part of Due's change key, so a new answer reports at once and
  // a repeated one does not.
  PublishHealthLocked(SteadyClock::now(), false);
}

melbax::Outcome LineWorker::Timed(
    const std::function<melbax::Outcome()>& command) {
  const auto begun = SteadyClock::now();
  melbax::Outcome outcome = command();
  // Poll and DoWrite call this without publishMutex_, so Exchange runs unlocked.
  sink_.Exchange(config_, outcome.ok(), melbax::Retries(outcome),
                 SteadyClock::now() - begun);
  return outcome;
}

void LineWorker::PublishResult(size_t variable, const SetResult& result) {
  sink_.Result(config_, variable, result);
}

void LineWorker::Answer(const WriteJob& job, const SetResult& result,
                        bool tried) {
  {
    std::lock_guard lock(queueMutex_);
    // The desk learns of the answer first, under queueMutex_, and the sink gets it afterwards with
    // no lock held; tried is false for Stop and port-lost answers and true from DoWrite.
    desk_.Answered(job, result, tried);
  }
  PublishResult(job.variable, result);
}

WriteVerdict LineWorker::RequestWrite(size_t i, const ParsedRequest& parsed,
                                      bool retained) {
  const VariableConfig& v = config_.variables.at(i);
  WriteVerdict verdict;
  {
    std::lock_guard lock(queueMutex_);
    verdict = desk_.Admit(i, v, parsed, retained, options_.readOnly);
    // Updated under the desk's own lock so WritesWaiting matches it.
    waiting_ = desk_.size();
  }
  const std::string where =
      config_.name + "/" + v.name + ": request " + parsed.id.Shown();
  switch (verdict.verdict) {
    case Verdict::kQueued:
      // Only a queued write wakes the line; its result comes later from the line thread or Stop.
      wake_.notify_all();
      return verdict;
    case Verdict::kPending:
      // Returns without publishing any answer now.
      Log(Level::kInfo, where + " is already waiting; not queued again");
      return verdict;
    case Verdict::kAnsweredAgain:
      Log(Level::kWarning,
          where + " seen before; answered again, not written again");
      break;
    default:
      Log(Level::kWarning,
          where + " refused: " + Printable(verdict.answer->error, 200));
      break;
  }
  // Repeats and refusals are answered here, on the caller's thread.
  if (verdict.answer) PublishResult(i, *verdict.answer);
  return verdict;
}

void LineWorker::DoWrite(const WriteJob& job) {
  const VariableConfig& v = config_.variables[job.variable];
  const size_t u = states_[job.variable].unit;
  Unit& unit = units_[u];
  SetResult result;
  result.id = job.request.id;
  result.raw = job.raw;
  result.value = job.value;
  const melbax::Outcome outcome =
      Timed([&] { return instance_->Write(unit.variable, job.raw); });
  result.ok = outcome.ok();
  result.result = outcome.result;
  result.cause = outcome.cause();
  if (!outcome.ok()) result.error = LastText(outcome);
  bool portFailed = !outcome.ok() && PortFailure(outcome);
  // What the controller holds now is read, never assumed: the value
  // published after a write is always one read from it.
  std::optional<melbax::Outcome> readBack;
  // Even a failed write is read back unless the port failed, so the sample reflects what the
  // controller holds.
  if (!portFailed) {
    readBack = Timed([&] { return instance_->Read(unit.variable); });
    portFailed = !readBack->ok() && PortFailure(*readBack);
  }
  {
    std::lock_guard lock(publishMutex_);
    const auto now = SteadyClock::now();
    health_.Wrote(outcome.ok());
    scheduler_.WriteDone(now);
    // Applied like a poll: every member of the unit is updated and published, block neighbours
    // included.
    if (readBack) ApplyReadLocked(u, *readBack, now);
    const Sample& held = states_[job.variable].sample;
    // Needs the write and the read-back to succeed and the stored raw to equal the written raw.
    // Example: writing 205 and reading back 200 gives kNotVerified with "the controller holds 200,
    // not 205".
    result.verified =
        outcome.ok() && readBack && readBack->ok() && held.raw == job.raw;
    if (outcome.ok() && !result.verified) {
      result.cause = melbax::Cause::kNotVerified;
      result.error = readBack && readBack->ok() && held.raw
                         ? "the controller holds " + std::to_string(*held.raw) +
                               ", not " + std::to_string(job.raw)
                         : "the value could not be read back";
    }
  }
  Log(result.verified ? Level::kInfo : Level::kWarning,
      config_.name + "/" + v.name + ": write of " + std::to_string(job.raw) +
          " " + job.request.id.Shown() +
          (result.verified ? " done and read back"
                           : " not verified: " + Printable(result.error, 200)));
  // Answered before MarkPortLost, so the requester gets the outcome even when the port then goes
  // down.
  Answer(job, result, true);
  if (portFailed) {
    // Uses the read-back's text when there was one, since it failed last, and the write's own
    // otherwise.
    MarkPortLost(LastText(readBack ? *readBack : outcome));
  }
}

}  // namespace gateway
