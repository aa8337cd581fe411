/*
 * Each Session command runs one driver call through instance_, passes the outcome to Worse, hands
 * a timestamped record to printer_ and returns worst_. Monitor repeats reads of every variable in
 * rounds spaced by the interval until the count, the duration, a stop request or a failed output
 * ends it. Between rounds SleepInSlices waits in pieces of at most 50 ms, so a stop flag set by a
 * signal is seen soon. The view shows the footer while a table is drawn and goes back to live when
 * monitoring ends.
 */
#include <time.h>

#include <algorithm>
#include <optional>

#include "monitor_view.h"
#include "session.h"

namespace melbax::tool {
namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Checks stop before each slice, so 120 ms with no stop sleeps 50, 50 and 20 ms. A null stop means
// only the time ends the wait.
void SleepInSlices(milliseconds total, const volatile std::sig_atomic_t* stop) {
  const auto end = Steady::now() + total;
  while ((stop == nullptr || *stop == 0)) {
    const auto left = end - Steady::now();
    if (left <= Steady::duration::zero()) return;
    const auto slice = std::min<Steady::duration>(left, milliseconds(50));
    timespec request{};
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(slice).count();
    request.tv_sec = static_cast<time_t>(nanos / 1000000000);
    request.tv_nsec = static_cast<long>(nanos % 1000000000);
    nanosleep(&request, nullptr);  // a signal ends it early: fine
  }
}

}  // namespace

int Session::Read(std::vector<Variable>& variables) {
  for (Variable& variable : variables) {
    const Outcome outcome = instance_->Read(variable);
    Worse(outcome);
    printer_.Read({Clock::now(), variable, outcome});
    // The check comes after the print, so the variable in progress is still reported and the later
    // ones are neither read nor printed.
    if (stopping()) break;
  }
  return worst_;
}

int Session::Write(const Variable& variable) {
  const Outcome outcome = instance_->Write(variable, o_.value);
  Worse(outcome);
  // The record carries o_.value, the value that was asked for, together with the outcome.
  printer_.Written({Clock::now(), variable, o_.value, outcome});
  return worst_;
}

int Session::Status() {
  uint16_t status = 0;
  const Outcome outcome = instance_->ReadStatus(o_.station, status);
  Worse(outcome);
  printer_.Status({Clock::now(), o_.station,
                   outcome.ok() ? std::optional(status) : std::nullopt,
                   outcome});
  return worst_;
}

int Session::Reset() {
  const Outcome outcome = instance_->Reset(o_.station);
  Worse(outcome);
  printer_.Reset({Clock::now(), o_.station, std::nullopt, outcome});
  return worst_;
}

int Session::Monitor(std::vector<Variable>& variables) {
  if (printer_.drawsTable()) view_.set(MessageView::Show::kFooter);
  std::vector<MonitorRow> rows;
  for (Variable& variable : variables) {
    MonitorRow row;
    // Each variable is moved into its row, so the caller's vector is left with moved-from entries.
    row.variable = std::move(variable);
    row.last.result = -1;
    rows.push_back(std::move(row));
  }

  const auto start = Steady::now();
  const auto interval = milliseconds(o_.intervalMs);
  std::optional<Steady::time_point> deadline;
  if (o_.durationS) {
    // Fractional seconds are kept, so a duration of 2.5 sets the deadline 2500 ms after start.
    deadline = start + std::chrono::duration_cast<Steady::duration>(
                           std::chrono::duration<double>(*o_.durationS));
  }
  for (int64_t polls = 1;; ++polls) {
    const auto pollStart = Steady::now();
    for (MonitorRow& row : rows) {
      row.last = instance_->Read(row.variable);
      Worse(row.last);
      ++row.reads;
      if (row.last.ok()) {
        row.lastGood = Steady::now();
      } else {
        ++row.failed;
      }
    }
    const TableHeading heading{o_.port, o_.intervalMs, polls};
    const bool footer = o_.verbosity != Verbosity::kQuiet;
    printer_.Poll({heading, rows, footer ? &view_.last() : nullptr});
    // A closed pipe ends the run like Ctrl-C.
    if (!io_.out || stopping()) break;
    if (o_.count && polls >= *o_.count) break;
    const auto next = pollStart + interval;
    // Stops when the next round would begin at or after the deadline: with a 1000 ms interval and
    // 2.5 s, rounds run at 0, 1000 and 2000 ms, then 3000 >= 2500 ends the run.
    if (deadline && next >= *deadline) break;
    // The wait is measured from the start of the round, so time spent reading counts against the
    // interval; a round longer than the interval starts the next at once.
    const auto wait = next - Steady::now();
    if (wait > Steady::duration::zero()) {
      // Rounding up keeps the wake-up from landing before the next round is due.
      const auto ms = std::chrono::ceil<milliseconds>(wait);
      if (io_.sleep) {
        io_.sleep(ms);
      } else {
        SleepInSlices(ms, io_.stop);
      }
    }
    if (stopping()) break;
  }
  view_.set(MessageView::Show::kLive);
  return worst_;
}

}  // namespace melbax::tool
