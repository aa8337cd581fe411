/*
 * Turns per-setting scan results into one summary sentence, joining the parts of the settings with
 * "; " and starting with "stopped: " when Ctrl-C ended the scan. AddLateReply keeps a setting's
 * late stations sorted and unique, together with its longest delay. Part turns that delay through
 * LongerTimeoutMs into a suggested --timeout. BestSetting picks the setting with the most answers.
 */
#include "scan_summary.h"

#include <algorithm>

#include "melbax/address.h"
#include "melbax/line.h"

namespace melbax::tool {
namespace {

std::string StationList(const std::vector<int>& stations) {
  std::string text;
  for (const int station : stations) {
    if (!text.empty()) text += ", ";
    text += StationText(station);
  }
  return text;
}

std::string Part(const ScanSetting& s) {
  const std::string at = " at " + ScanLineText(s.line);
  std::string text;
  // A setting never tried says only that, whatever else it holds.
  if (s.tried == 0) return "not tried" + at;
  if (s.answered.empty()) {
    text = "none" + at;
  } else {
    const size_t n = s.answered.size();
    text = std::to_string(n) + (n == 1 ? " station" : " stations") +
           " answered" + at + ": " + StationList(s.answered);
  }
  if (!s.garbled.empty()) {
    text += " (garbled replies from " + StationList(s.garbled) + ")";
  }
  if (!s.late.empty()) {
    text += " (late replies from " + StationList(s.late) + ": try --timeout " +
            std::to_string(LongerTimeoutMs(s.longestLateMs)) + ")";
  }
  if (s.tried < s.total) {
    text += " (" + std::to_string(s.tried) + " of " + std::to_string(s.total) +
            " stations tried)";
  }
  return text;
}

}  // namespace

void AddLateReply(ScanSetting& setting, int station, int64_t afterMs) {
  std::vector<int>& late = setting.late;
  // The binary search keeps late sorted without duplicates; a station already listed only raises
  // longestLateMs.
  const auto at = std::lower_bound(late.begin(), late.end(), station);
  if (at == late.end() || *at != station) late.insert(at, station);
  setting.longestLateMs = std::max(setting.longestLateMs, afterMs);
}

uint32_t LongerTimeoutMs(int64_t longestLateMs) {
  constexpr int64_t kLongestMs = 60000;  // the most --timeout takes
  // e.g. 1234 ms becomes 1851, rounded up to 1860; 50000 becomes 75000, capped at 60000; a
  // negative delay becomes 0.
  const int64_t margined =
      std::clamp<int64_t>(longestLateMs, 0, kLongestMs) * 3 / 2;
  return static_cast<uint32_t>(
      std::min<int64_t>((margined + 9) / 10 * 10, kLongestMs));
}

std::string ScanLineText(const LineSettings& line) {
  return LineSettingsText(line);
}

std::string ScanSummaryText(const std::vector<ScanSetting>& settings,
                            bool stopped) {
  std::string text = stopped ? "stopped: " : "";
  for (size_t i = 0; i < settings.size(); ++i) {
    if (i > 0) text += "; ";
    text += Part(settings[i]);
  }
  return text;
}

const ScanSetting* BestSetting(const std::vector<ScanSetting>& settings) {
  const ScanSetting* best = nullptr;
  for (const ScanSetting& s : settings) {
    // Strict > keeps the first of equal counts, and a setting where nobody answered is never
    // picked.
    if (!s.answered.empty() &&
        (best == nullptr || s.answered.size() > best->answered.size())) {
      best = &s;
    }
  }
  return best;
}

}  // namespace melbax::tool
