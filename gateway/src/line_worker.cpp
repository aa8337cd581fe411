/*
 * Runs one line on its own thread: it opens the port through the driver, reads variables as they
 * come due, performs queued writes, and publishes values, write results and a line status. The
 * constructor groups variables into units, where a station's cycle values share one block read and
 * every other variable is a unit of its own. Run picks the earliest-due unit or a waiting write
 * and sleeps on wake_ under queueMutex_, while RequestWrite queues writes from other threads and
 * wakes it. publishMutex_ guards the variable and station state and the counters that Republish
 * also reads. After a port failure the loop stops polling and tries to reopen the port with a
 * doubling delay.
 */
#include "line_worker.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "log.h"

namespace gateway {
namespace {

constexpr int kSlowAfterFailures = 3;
constexpr size_t kRememberedIds = 1000;
// An unchanged status is sent again at most this often.
constexpr auto kStatusEvery = std::chrono::seconds(10);
// The reopen delay starts here and doubles up to kReopenMost.
constexpr auto kReopenFirst = std::chrono::milliseconds(500);
constexpr auto kReopenMost = std::chrono::seconds(30);

// The text of the last driver message, or the result code when there is none.
std::string LastText(const melbax::Outcome& outcome) {
  return outcome.messages.empty() ? "result " + std::to_string(outcome.result)
                                  : outcome.messages.back().text;
}

std::string StationName(int station) {
  char text[8];
  // Two uppercase hex digits of the low byte: station 10 gives "0A".
  std::snprintf(text, sizeof text, "%02X", station & 0xFF);
  return text;
}

int ParamIndex(const std::string& address) {
  // Reads characters 2 and 3 of the address as hex; with "F2" there, the result is 0xF2.
  return static_cast<int>(
      std::strtol(address.substr(2, 2).c_str(), nullptr, 16));
}

// A block's word as the member's type reads it; F2 is one byte on the
// wire, sign-extended by the driver.
int64_t FromBlock(uint16_t word, int cycleIndex, melbax::DataType type) {
  if (type == melbax::DataType::kUint16) {
    // For unsigned members F2 keeps only its low byte and the other words stay as they are; any
    // other type reads the word as signed, so 0xFFFF gives -1.
    return cycleIndex == 2 ? (word & 0xFF) : word;
  }
  return static_cast<int16_t>(word);
}

}  // namespace

LineWorker::LineWorker(LineConfig config,
                       std::shared_ptr<const melbax::Driver> driver,
                       PublishFunction publish, LineOptions options)
    : config_(std::move(config)),
      driver_(std::move(driver)),
      publish_(std::move(publish)),
      options_(std::move(options)) {
  states_.resize(config_.variables.size());
  // Keyed by the address's first two characters, so every cycle value of a station joins the same
  // unit.
  std::map<std::string, size_t> blocks;  // "SS" -> unit
  for (size_t i = 0; i < config_.variables.size(); ++i) {
    const VariableConfig& v = config_.variables[i];
    if (IsCycleValue(v.address)) {
      const std::string station = v.address.substr(0, 2);
      auto found = blocks.find(station);
      if (found == blocks.end()) {
        found = blocks.emplace(station, units_.size()).first;
        units_.emplace_back();
      }
      units_[found->second].members.push_back(
          {i, ParamIndex(v.address) - 0xF0});
      states_[i].unit = found->second;
    } else {
      units_.emplace_back();
      units_.back().members.push_back({i, -1});
      states_[i].unit = units_.size() - 1;
    }
  }
}

LineWorker::~LineWorker() { Stop(); }

void LineWorker::Start() {
  instance_ = std::make_unique<melbax::Instance>(driver_);
  // Driver messages are only logged, at debug level.
  instance_->SetMessageObserver([this](const melbax::Message& m) {
    if (LogEnabled(Level::kDebug))
      Log(Level::kDebug, config_.name + ": " + m.text);
  });
  // The thread starts last, because Run uses the instance.
  thread_ = std::thread([this] { Run(); });
}

void LineWorker::Stop() {
  {
    std::lock_guard lock(queueMutex_);
    // stop_ is set under queueMutex_ so the wait's predicate cannot miss it.
    stop_ = true;
  }
  wake_.notify_all();
  // Joined before draining, so Run takes no more jobs.
  if (thread_.joinable()) thread_.join();
  // Requests still queued get an answer rather than silence.
  std::deque<WriteJob> left;
  {
    std::lock_guard lock(queueMutex_);
    left.swap(writes_queue_);
  }
  for (const WriteJob& job : left) {
    PublishResult(job.variable,
                  {job.request.id, false, std::nullopt, std::nullopt,
                   KAVI_REFUSED, "not done: the line stopped"});
  }
  // The instance ends only after the thread no longer uses it.
  if (instance_) {
    instance_->End();
    instance_.reset();
    Log(Level::kInfo, config_.name + ": port closed, driver instance ended");
  }
}

std::string LineWorker::Topic(size_t variable) const {
  return options_.base + "/" + config_.name + "/" +
         config_.variables[variable].name;
}

bool LineWorker::Open() {
  std::string error;
  portName_ = melbax::DriverPortName(config_.port, error);
  // With no resolved name the instance still starts on "NUL", so addresses can be declared; the
  // port is then closed and marked lost below.
  melbax::PortConfig port{portName_.empty() ? std::string("NUL") : portName_,
                          config_.settings, config_.timeoutMs};
  const melbax::Outcome started = instance_->Start(port);
  // Every unit is declared whatever the start returned, so its variable and station exist for a
  // later reopen.
  for (Unit& unit : units_) {
    const Member& first = unit.members.front();
    const VariableConfig& v = config_.variables[first.variable];
    const bool block = first.cycleIndex >= 0;
    // A block is declared at the station's F0 address.
    const std::string address =
        block ? v.address.substr(0, 2) + "F0" : v.address;
    const melbax::Outcome declared = instance_->Declare(
        address, block ? melbax::DataType::kBlock : v.type, unit.variable);
    if (!declared.ok()) {
      // Checked when the plant was read; only a changed driver gets here.
      Log(Level::kError, config_.name + ": address " + address +
                             " refused: " + LastText(declared));
    }
    unit.station = unit.variable.station();
  }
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
// resolved again each time.
bool LineWorker::Reopen() {
  std::string error;
  const std::string name = melbax::DriverPortName(config_.port, error);
  if (name.empty()) {
    Log(Level::kDebug, config_.name + ": " + error);
    return false;
  }
  instance_->ClosePort();
  melbax::Outcome outcome;
  // The reopen keeps the open's own reply time-out; a different one, or a
  // different name, takes a change of parameters instead.
  if (name == portName_ && config_.timeoutMs == 1000) {
    outcome = instance_->ReopenPort();
  } else {
    outcome =
        instance_->ChangePort({name, config_.settings, config_.timeoutMs});
  }
  if (!outcome.ok()) {
    Log(Level::kDebug, config_.name + ": reopen failed: " + LastText(outcome));
    return false;
  }
  // Remembered so that the next reopen compares against the name now open.
  portName_ = name;
  Log(Level::kInfo,
      config_.name + ": port " + config_.port + " is back (" + name + ")");
  return true;
}

// A port failure is recognised by substrings of the driver's messages; any other failure counts
// only against its station.
bool LineWorker::PortFailure(const melbax::Outcome& outcome) const {
  for (const melbax::Message& m : outcome.messages) {
    const std::string& t = m.text;
    if (t.find("error sending request") != std::string::npos ||
        t.find(") timeout") != std::string::npos ||
        t.find("com-port is not open") != std::string::npos) {
      return true;
    }
  }
  return false;
}

void LineWorker::MarkPortLost(const std::string& why) {
  std::lock_guard lock(publishMutex_);
  portError_ = why;
  // The warning is logged once per loss; later calls only update the error.
  if (state_ != "port-lost") {
    Log(Level::kWarning, config_.name + ": port lost: " + why);
  }
  state_ = "port-lost";
  portLost_ = true;
  for (size_t i = 0; i < states_.size(); ++i) {
    // The copy keeps the last raw value, and only the status fields change.
    Sample sample = states_[i].sample;
    sample.good = false;
    sample.result = KAVI_SEVERE;
    sample.error = "port lost: " + why;
    sample.time = WallClock::now();
    states_[i].sample = sample;
    // Variables that were never published or were last published good are offered;
    // PublishValueLocked still decides whether to send.
    if (!states_[i].published || states_[i].publishedGood) {
      PublishValueLocked(i);
    }
  }
  PublishStatusLocked();
}

Steady::time_point LineWorker::DueTime(size_t u) const {
  const Unit& unit = units_[u];
  Steady::time_point due = Steady::time_point::max();
  // A unit is due when its earliest member is.
  for (const Member& m : unit.members)
    due = std::min(due, states_[m.variable].next);
  const auto station = stations_.find(unit.station);
  if (station != stations_.end() &&
      station->second.failuresInRow >= kSlowAfterFailures) {
    // Every unit of a slow station waits at least slowPollMs after the station's last attempt.
    // Example: a last attempt at t with a member due at t+1000 and slowPollMs 5000 gives a due
    // time of t+5000.
    due = std::max(due, station->second.lastAttempt +
                            std::chrono::milliseconds(config_.slowPollMs));
  }
  return due;
}

void LineWorker::Run() {
  bool open = Open();
  auto reopenDelay = std::chrono::duration_cast<Steady::duration>(kReopenFirst);
  Steady::time_point reopenAt = Steady::now() + reopenDelay;
  while (true) {
    std::optional<WriteJob> job;
    Steady::time_point wakeAt = Steady::time_point::max();
    // units_.size() means no unit was chosen.
    size_t dueUnit = units_.size();
    const auto now = Steady::now();
    if (open) {
      for (size_t u = 0; u < units_.size(); ++u) {
        const auto due = DueTime(u);
        if (due < wakeAt) {
          wakeAt = due;
          dueUnit = u;
        }
      }
    } else {
      // While the port is closed the loop wakes only to reopen it or for a write.
      wakeAt = reopenAt;
    }
    {
      std::unique_lock lock(queueMutex_);
      // Bounded so that no far-off time overflows the wait.
      wakeAt = std::min(wakeAt, now + std::chrono::hours(1));
      // The predicate ends the wait early for a stop or a queued write.
      wake_.wait_until(lock, std::max(wakeAt, now),
                       [&] { return stop_ || (!writes_queue_.empty()); });
      if (stop_) return;
      if (!writes_queue_.empty()) {
        // One job is taken per pass, so queued writes go ahead of due reads.
        job = writes_queue_.front();
        writes_queue_.pop_front();
      }
    }
    if (!open) {
      if (job) {
        // While the port is closed, queued writes are answered as failed at once.
        SetResult result{job->request.id, false,
                         std::nullopt,    std::nullopt,
                         KAVI_SEVERE,     "port lost: " + portError_};
        PublishResult(job->variable, result);
        continue;
      }
      // Woken early by a write: the loop goes round again and waits out the rest of the time.
      if (Steady::now() < reopenAt) continue;
      if (Reopen()) {
        open = true;
        reopenDelay = kReopenFirst;
        std::lock_guard lock(publishMutex_);
        portLost_ = false;
        portError_.clear();
        state_ = "ok";
        // After a reopen every variable is due at once and no station is slow.
        for (VariableState& s : states_) s.next = Steady::now();
        for (auto& [station, s] : stations_) s.failuresInRow = 0;
        PublishStatusLocked();
      } else {
        // Delays run 0.5, 1, 2, 4, 8 and 16 seconds, then stay at 30.
        reopenDelay = std::min<Steady::duration>(reopenDelay * 2, kReopenMost);
        reopenAt = Steady::now() + reopenDelay;
      }
      continue;
    }
    if (job) {
      DoWrite(*job);
    } else if (dueUnit < units_.size() && Steady::now() >= wakeAt) {
      PollUnit(dueUnit, Steady::now());
    }
    // Set by MarkPortLost from PollUnit or DoWrite; the loop switches to reopening, first after
    // 500 ms.
    if (portLost_) {
      open = false;
      reopenDelay = kReopenFirst;
      reopenAt = Steady::now() + reopenDelay;
    }
  }
}

void LineWorker::PollUnit(size_t u, Steady::time_point now) {
  Unit& unit = units_[u];
  const melbax::Outcome outcome = instance_->Read(unit.variable);
  const auto wall = WallClock::now();
  // Worked out before the lock, while MarkPortLost is called after the lock is released, because
  // it takes publishMutex_ itself.
  const bool portFailed = !outcome.ok() && PortFailure(outcome);
  {
    std::lock_guard lock(publishMutex_);
    ++transactions_;
    StationState& station = stations_[unit.station];
    station.lastAttempt = Steady::now();
    if (outcome.ok()) {
      // Recovery is logged only for a station that was slow.
      if (station.failuresInRow >= kSlowAfterFailures) {
        Log(Level::kInfo, config_.name + ": station " +
                              StationName(unit.station) + " answers again");
      }
      station.failuresInRow = 0;
    } else {
      ++failures_;
      ++station.failuresInRow;
      station.lastError = LastText(outcome);
      // The warning is logged once, exactly at the third failure in a row.
      if (station.failuresInRow == kSlowAfterFailures) {
        Log(Level::kWarning,
            config_.name + ": station " + StationName(unit.station) +
                " failed " + std::to_string(kSlowAfterFailures) +
                " times in a row; polled every " +
                std::to_string(config_.slowPollMs) + " ms until it answers");
      }
    }
    for (const Member& m : unit.members) {
      VariableState& s = states_[m.variable];
      const VariableConfig& v = config_.variables[m.variable];
      // The copy keeps the last good raw value when the read fails, so the value stays while the
      // quality turns bad.
      Sample sample = s.sample;
      sample.time = wall;
      sample.good = outcome.ok();
      if (outcome.ok()) {
        sample.raw =
            m.cycleIndex >= 0
                ? FromBlock(
                      unit.variable.block()[static_cast<size_t>(m.cycleIndex)],
                      m.cycleIndex, v.type)
                : unit.variable.value();
        sample.result = KAVI_OK;
        sample.error.clear();
      } else {
        sample.result = outcome.result;
        sample.error = LastText(outcome);
      }
      s.sample = sample;
      // After a good block read, members that are not yet due get the new sample but are neither
      // published nor rescheduled; a failure publishes and advances every member.
      if (now >= s.next || !outcome.ok()) {
        // A member that fell behind restarts from now: with an interval of 1000, next at 0 and now
        // at 5200, next becomes 6200.
        s.next += std::chrono::milliseconds(v.intervalMs);
        if (s.next < now)
          s.next = now + std::chrono::milliseconds(v.intervalMs);
        PublishValueLocked(m.variable);
      }
    }
    bool failing = false;
    // The line counts as failing while any station has a failure in a row.
    for (const auto& [number, s] : stations_) failing |= s.failuresInRow > 0;
    state_ = failing ? "failing" : "ok";
    PublishStatusLocked();
  }
  if (portFailed) MarkPortLost(LastText(outcome));
}

// Publishes when the value moved past the deadband, the quality or error
// changed, or the heartbeat is due.
void LineWorker::PublishValueLocked(size_t i) {
  VariableState& s = states_[i];
  const VariableConfig& v = config_.variables[i];
  const auto now = Steady::now();
  std::optional<double> value;
  if (s.sample.raw) value = Engineering(v, *s.sample.raw);
  // Due on the first publish, on a change between good and not good, or when the heartbeat is due.
  bool due = !s.published || s.publishedGood != s.sample.good ||
             now - s.lastPublished >= std::chrono::seconds(v.heartbeatS);
  if (!due && s.sample.good) {
    // For a good sample: due if either value is missing, or if the move is larger than the
    // deadband, or, with deadband 0, on any change. Example with deadband 0.5: 20.0 to 20.4 is not
    // sent, while 20.0 to 20.6 is.
    due = !s.publishedValue || !value ||
          std::fabs(*value - *s.publishedValue) > v.deadband ||
          (v.deadband == 0 && *value != *s.publishedValue);
  }
  if (!due) return;
  s.published = true;
  s.publishedGood = s.sample.good;
  s.publishedValue = value;
  s.lastPublished = now;
  publish_(Topic(i), ValuePayload(v, s.sample), true);
}

void LineWorker::PublishStatusLocked() {
  // Counters alone change every exchange: sent with a pace, the rest at
  // once. The key is built without JSON, as this runs after every exchange.
  std::string key = state_ + '\n' + portError_;
  for (const auto& [number, s] : stations_) {
    if (s.failuresInRow == 0) continue;
    key += '\n' + std::to_string(number) +
           (s.failuresInRow >= kSlowAfterFailures ? " slow " : " ") +
           s.lastError;
  }
  const auto now = Steady::now();
  // An unchanged key is sent again only after kStatusEvery.
  if (key == lastStatus_ && now - lastStatusAt_ < kStatusEvery) return;
  lastStatus_ = std::move(key);
  lastStatusAt_ = now;
  nlohmann::ordered_json j;
  j["state"] = state_;
  j["transactions"] = transactions_;
  j["failures"] = failures_;
  j["writes"] = writes_;
  if (!portError_.empty()) j["error"] = portError_;
  nlohmann::ordered_json failing = nlohmann::ordered_json::object();
  for (const auto& [number, s] : stations_) {
    if (s.failuresInRow == 0) continue;
    failing[StationName(number)] = {
        {"failures_in_row", s.failuresInRow},
        {"slow", s.failuresInRow >= kSlowAfterFailures},
        {"error", s.lastError}};
  }
  j["failing_stations"] = failing;
  publish_(options_.base + "/" + config_.name + "/status", j.dump(), true);
}

void LineWorker::Republish() {
  std::lock_guard lock(publishMutex_);
  for (size_t i = 0; i < states_.size(); ++i) {
    if (!states_[i].published) continue;
    publish_(Topic(i), ValuePayload(config_.variables[i], states_[i].sample),
             true);
  }
  // Cleared so that the status is sent even if it has not changed.
  lastStatus_.clear();
  PublishStatusLocked();
}

void LineWorker::PublishResult(size_t variable, const SetResult& result) {
  {
    std::lock_guard lock(queueMutex_);
    // A result is stored only for a key RequestWrite claimed and still remembers; an evicted id is
    // not added again.
    if (!result.id.empty()) {
      const auto key = std::make_pair(variable, result.id);
      if (seen_.contains(key)) seen_[key] = result;
    }
  }
  // Published outside queueMutex_.
  publish_(Topic(variable) + "/set/result", SetResultPayload(result), false);
}

void LineWorker::RequestWrite(const std::string& name,
                              const std::string& payload) {
  const auto found =
      std::find_if(config_.variables.begin(), config_.variables.end(),
                   [&](const VariableConfig& v) { return v.name == name; });
  // An unknown variable is answered on the topic built from the given name, with an empty id.
  if (found == config_.variables.end()) {
    Log(Level::kWarning, config_.name + ": write to unknown variable " + name);
    SetResult unknown{
        "",           false,
        std::nullopt, std::nullopt,
        KAVI_REFUSED, "line " + config_.name + " has no variable " + name};
    publish_(options_.base + "/" + config_.name + "/" + name + "/set/result",
             SetResultPayload(unknown), false);
    return;
  }
  const size_t i = static_cast<size_t>(found - config_.variables.begin());
  std::string error;
  const std::optional<SetRequest> request = ParseSetRequest(payload, error);
  SetResult refused{request ? request->id : "",
                    false,
                    std::nullopt,
                    std::nullopt,
                    KAVI_REFUSED,
                    ""};
  if (!request) {
    // The id still answers a request whose value is wrong.
    const auto j = nlohmann::ordered_json::parse(payload, nullptr, false);
    if (j.is_object() && j.contains("id") && j["id"].is_string()) {
      refused.id = j["id"].get<std::string>();
    }
    refused.error = error;
  } else if (options_.readOnly) {
    refused.error = "the gateway runs read-only";
  } else if (!RawForWrite(*found, request->value, error)) {
    refused.error = error;
  }
  if (!refused.error.empty()) {
    Log(Level::kWarning,
        config_.name + "/" + name + ": write refused: " + refused.error);
    PublishResult(i, refused);
    return;
  }
  std::optional<SetResult> earlier;
  {
    std::lock_guard lock(queueMutex_);
    // Ids are remembered per variable; an empty id is never remembered.
    if (!request->id.empty()) {
      const auto key = std::make_pair(i, request->id);
      const auto seen = seen_.find(key);
      if (seen != seen_.end()) {
        // A redelivery: answered again once done, never written twice.
        if (!seen->second) return;
        earlier = seen->second;
      } else {
        seen_.emplace(key, std::nullopt);
        seenOrder_.push_back(key);
        // Past kRememberedIds the oldest id in arrival order is dropped, whether or not it is
        // done.
        if (seenOrder_.size() > kRememberedIds) {
          seen_.erase(seenOrder_.front());
          seenOrder_.pop_front();
        }
      }
    }
    // Queued only for an id not seen before, or a request without an id.
    if (!earlier) writes_queue_.push_back({i, *request});
  }
  if (earlier) {
    Log(Level::kInfo, config_.name + "/" + name + ": request " + request->id +
                          " seen before; not written again");
    publish_(Topic(i) + "/set/result", SetResultPayload(*earlier), false);
    return;
  }
  // Wakes Run after the lock is released.
  wake_.notify_all();
}

void LineWorker::DoWrite(const WriteJob& job) {
  const VariableConfig& v = config_.variables[job.variable];
  std::string error;
  SetResult result{job.request.id, false,        job.request.value,
                   std::nullopt,   KAVI_REFUSED, ""};
  // Checked again at the time of the write.
  const std::optional<int64_t> raw = RawForWrite(v, job.request.value, error);
  if (!raw) {
    result.error = error;
    PublishResult(job.variable, result);
    return;
  }
  result.raw = *raw;
  result.value = Engineering(v, *raw);
  Unit& unit = units_[states_[job.variable].unit];
  // Written through the driver variable of the job's unit.
  const melbax::Outcome outcome = instance_->Write(unit.variable, *raw);
  result.ok = outcome.ok();
  result.result = outcome.result;
  if (!outcome.ok()) result.error = LastText(outcome);
  {
    std::lock_guard lock(publishMutex_);
    ++transactions_;
    ++writes_;
    if (!outcome.ok()) ++failures_;
    // A successful write becomes the variable's good sample and goes through the usual publish
    // decision.
    if (outcome.ok()) {
      // Verified by the read-back: the value the controller now holds.
      VariableState& s = states_[job.variable];
      s.sample.raw = *raw;
      s.sample.good = true;
      s.sample.result = KAVI_OK;
      s.sample.error.clear();
      s.sample.time = WallClock::now();
      PublishValueLocked(job.variable);
    }
    PublishStatusLocked();
  }
  Log(outcome.ok() ? Level::kInfo : Level::kWarning,
      config_.name + "/" + v.name + ": write of " + std::to_string(*raw) +
          (outcome.ok() ? " done" : " failed: " + result.error));
  PublishResult(job.variable, result);
  // The port loss is handled after the answer, outside publishMutex_, which MarkPortLost takes.
  if (!outcome.ok() && PortFailure(outcome)) MarkPortLost(result.error);
}

}  // namespace gateway
