#include <algorithm>

#include "format.h"
#include "melbax/address.h"
#include "plant_writer.h"
#include "scan_progress.h"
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
    settings.push_back({line, {}, {}, 0, o_.lastStation - o_.firstStation + 1});
  }
  const int total = static_cast<int>(settings.size()) * settings.front().total;
  ScanProgress progress(
      io_.err,
      io_.errIsTerminal && !o_.trace && o_.verbosity != Verbosity::kVerbose,
      io_.terminalColumns);
  if (o_.verbosity != Verbosity::kVerbose) view_.set(MessageView::Show::kHold);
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
    const std::string lineText = ScanLineText(setting.line);
    for (int station = o_.firstStation;
         station <= o_.lastStation && !stopping(); ++station) {
      progress.Show(lineText, station, done, total, found);
      uint16_t status = 0;
      const Outcome outcome = instance_->ReadStatus(station, status);
      ++done;
      ++setting.tried;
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
      if (cause == Cause::kNotAnswered) continue;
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
  view_.set(MessageView::Show::kLive);
  // A Ctrl-C after the last station has cut nothing short.
  const bool cut = std::any_of(settings.begin(), settings.end(),
                               [](const auto& s) { return s.tried < s.total; });
  printer_.ScanSummary({settings, stopping() && cut});
  if (!o_.plantPath.empty()) WritePlant(settings);
  if (worst_ == 0 && found == 0) worst_ = 1;
  return worst_;
}

// What was found, even when Ctrl-C cut the scan short.
void Session::WritePlant(const std::vector<ScanSetting>& settings) {
  const ScanSetting* best = BestSetting(settings);
  if (best == nullptr) {
    Error("no station answered: no plant file written");
    return;
  }
  PlantStart start{o_.port, best->line, best->answered, {}};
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
