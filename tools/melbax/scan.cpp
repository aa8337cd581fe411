#include <algorithm>

#include "format.h"
#include "melbax/address.h"
#include "plant_writer.h"
#include "scan_progress.h"
#include "scan_replies.h"
#include "session.h"

namespace melbax::tool {
namespace {

// How long a scan waits for a reply unless told (--timeout): the driver
// starts waiting as soon as the request is handed to the port, so the wait
// covers the request's five characters and the reply's first one on the
// line, and a margin for the controller's answer and the adapter.
uint32_t ScanTimeoutMs(const LineSettings& line) {
  constexpr uint32_t kCharacters = 6;
  constexpr uint64_t kMarginMs = 25;
  const uint64_t lineMs = (LineMicros(line, kCharacters) + 999) / 1000;
  return static_cast<uint32_t>(std::min<uint64_t>(lineMs + kMarginMs, 60000));
}

}  // namespace

uint32_t Session::ReplyTimeout(const LineSettings& line) const {
  return o_.command == Command::kScan && !o_.timeoutGiven ? ScanTimeoutMs(line)
                                                          : o_.timeoutMs;
}

// Each setting after the first: the port again, at that setting.
bool Session::OpenScanPort(const LineSettings& line) {
  const PortConfig port{portName_, line, ReplyTimeout(line)};
  Note("port " + portName_ + ", " + FormatLine(line) + ", reply time-out " +
       std::to_string(port.readTimeoutMs) + " ms");
  view_.set(MessageView::Show::kHold);
  const Outcome opened = instance_->Start(port);
  view_.set(MessageView::Show::kLive);
  if (opened.ok()) return true;
  view_.Held(opened);
  Error("could not open port " + o_.port + " at " + FormatLine(line) +
        " (result " + std::to_string(opened.result) + ")");
  Worse(opened);
  return false;
}

// Every station of the range at every setting, with the status read: the
// shortest request a controller must answer. Silent stations are the rule
// here, so their messages are shown only when asked for (--verbose).
int Session::Scan() {
  std::vector<ScanSetting> settings;
  for (const LineSettings& line : o_.settings.empty()
                                      ? std::vector{GivenLine(o_, *driver_)}
                                      : o_.settings) {
    ScanSetting setting;
    setting.line = line;
    setting.total = o_.lastStation - o_.firstStation + 1;
    settings.push_back(std::move(setting));
  }
  const int total = static_cast<int>(settings.size()) * settings.front().total;
  ScanProgress progress(
      io_.err,
      io_.errIsTerminal && !o_.trace && o_.verbosity != Verbosity::kVerbose,
      io_.terminalColumns);
  if (o_.verbosity != Verbosity::kVerbose) view_.set(MessageView::Show::kHold);
  // The telegrams tell whose reply came; --trace also shows them.
  ScanReplies replies;
  instance_->SetTraceSink([this, &replies](const TraceEvent& event) {
    replies.Heard(event);
    if (o_.trace) view_.Trace(event);
  });
  int done = 0;
  int found = 0;
  bool portFailed = false;
  for (size_t i = 0; i < settings.size() && !stopping() && !portFailed; ++i) {
    ScanSetting& setting = settings[i];
    if (i > 0) {
      progress.Clear();
      if (!OpenScanPort(setting.line)) break;
      if (o_.verbosity != Verbosity::kVerbose) {
        view_.set(MessageView::Show::kHold);
      }
    }
    replies.Restart();
    const std::string lineText = ScanLineText(setting.line);
    // A late reply came after the time-out by definition, whatever the
    // clock says of it.
    const int64_t timeoutMs = ReplyTimeout(setting.line);
    for (int station = o_.firstStation;
         station <= o_.lastStation && !stopping(); ++station) {
      progress.Show(lineText, station, done, total, found);
      uint16_t status = 0;
      replies.Begin(station);
      const Outcome outcome = instance_->ReadStatus(station, status);
      const ScanTurn turn = replies.End();
      ++done;
      ++setting.tried;
      for (const LateReply& late : turn.late) {
        AddLateReply(setting, late.station,
                     std::max<int64_t>(late.after.count(), timeoutMs));
        Note("a late reply from station " + StationText(late.station) +
             " came during station " + StationText(station) + "'s turn");
      }
      const Cause cause = outcome.cause();
      if (IsPortFault(cause)) {
        progress.Clear();
        view_.Held(outcome);
        Error("the port failed during the scan (" +
              std::string(CauseName(cause)) + ")");
        Worse(outcome);
        portFailed = true;
        break;
      }
      // Other stations' late replies are all this station's turn heard.
      if (cause == Cause::kNotAnswered || (!outcome.ok() && turn.othersOnly)) {
        continue;
      }
      progress.Clear();
      if (outcome.ok()) {
        setting.answered.push_back(station);
        ++found;
        printer_.ScanReply(
            {Clock::now(), setting.line, station, status, outcome});
      } else {
        setting.garbled.push_back(station);
        printer_.ScanReply(
            {Clock::now(), setting.line, station, std::nullopt, outcome});
      }
    }
  }
  progress.Clear();
  instance_->SetTraceSink(
      o_.trace ? TraceSink([this](const TraceEvent& e) { view_.Trace(e); })
               : TraceSink());
  view_.set(MessageView::Show::kLive);
  // A Ctrl-C after the last station has cut nothing short.
  const auto cut =
      std::find_if(settings.begin(), settings.end(),
                   [](const auto& s) { return s.tried < s.total; });
  const bool stopped = stopping() && cut != settings.end();
  printer_.ScanSummary({settings, stopped});
  if (!o_.plantPath.empty()) {
    std::optional<PlantCut> plantCut;
    if (stopped) {
      plantCut = PlantCut{ScanLineText(cut->line),
                          o_.firstStation + cut->tried,
                          o_.lastStation,
                          {}};
      for (auto later = cut + 1; later != settings.end(); ++later) {
        plantCut->untried.push_back(ScanLineText(later->line));
      }
    }
    WritePlant(settings, plantCut);
  }
  if (worst_ == 0 && found == 0) worst_ = 1;
  // Whatever was found, the run did not end as asked: a script must not
  // take the list for the whole line.
  if (stopped) worst_ = std::max(worst_, StoppedStatus());
  return worst_;
}

// What was found, even when Ctrl-C cut the scan short.
void Session::WritePlant(const std::vector<ScanSetting>& settings,
                         const std::optional<PlantCut>& cut) {
  const ScanSetting* best = BestSetting(settings);
  if (best == nullptr) {
    Error("no station answered: no plant file written");
    return;
  }
  PlantStart start{o_.port, best->line, best->answered, {}, cut};
  for (const ScanSetting& s : settings) {
    if (&s == best || s.answered.empty()) continue;
    std::string stations;
    for (const int station : s.answered) {
      stations += (stations.empty() ? "" : ", ") + StationText(station);
    }
    start.elsewhere.push_back(ScanLineText(s.line) + ": " + stations);
  }
  std::string error;
  if (!WriteNewFile(o_.plantPath, StartingPlant(start), error)) {
    Error(error);
    worst_ = std::max(worst_, kBadArguments);
    return;
  }
  Note("plant file " + o_.plantPath + " written");
}

}  // namespace melbax::tool
