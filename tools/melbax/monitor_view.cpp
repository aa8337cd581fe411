/*
 * Renders monitor's polls in two ways: MonitorTable::Draw builds the whole screen as a list of
 * lines and rewrites it over the previous drawing, using the line count kept in lines_, and
 * WriteCsvLine appends one comma-separated line per poll, with a header row first when asked. Both
 * read the same MonitorRow state that the poll loop keeps: the variable and its latest value, the
 * last outcome, the read counters and the time of the last good read.
 */
#include "monitor_view.h"

#include <algorithm>
#include <cstdio>

#include "format.h"

namespace melbax::tool {

void MonitorTable::Draw(std::ostream& out, const TableHeading& heading,
                        const std::vector<MonitorRow>& rows,
                        const std::string* footer, int columns) {
  // Taken once, so that every row's age is measured against the same moment.
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::string> lines;
  char text[512];
  std::snprintf(text, sizeof text,
                "melbax monitor  port %s  every %lld ms  poll %lld  "
                "(Ctrl-C stops)",
                heading.port.c_str(),
                static_cast<long long>(heading.intervalMs),
                static_cast<long long>(heading.poll));
  lines.emplace_back(text);
  // Starts at 5, the length of "VALUE", and grows to the longest formatted value so the column
  // lines up, e.g. values "12" and "-32768" make it 6.
  size_t width = 5;
  std::vector<std::string> values;
  for (const MonitorRow& row : rows) {
    // A row with no good read yet shows "-" in place of a value.
    values.push_back(row.lastGood ? FormatValue(row.variable) : "-");
    width = std::max(width, values.back().size());
  }
  std::snprintf(text, sizeof text, "%-8s %-7s %-*s %6s %9s %12s", "ADDRESS",
                "TYPE", static_cast<int>(width), "VALUE", "RESULT", "AGE",
                "FAILED/READS");
  lines.emplace_back(text);
  for (size_t i = 0; i < rows.size(); ++i) {
    const MonitorRow& row = rows[i];
    char age[32] = "-";
    // The age is the time since the last good read, on the steady clock, e.g. "2.5 s"; it stays
    // "-" until one read has succeeded.
    if (row.lastGood) {
      const double seconds =
          std::chrono::duration<double>(now - *row.lastGood).count();
      std::snprintf(age, sizeof age, "%.1f s", seconds);
    }
    char failed[48];
    std::snprintf(failed, sizeof failed, "%lld/%lld",
                  static_cast<long long>(row.failed),
                  static_cast<long long>(row.reads));
    std::snprintf(text, sizeof text, "%-8s %-7s %-*s %6d %9s %12s",
                  row.variable.address().c_str(),
                  DataTypeName(row.variable.type()), static_cast<int>(width),
                  values[i].c_str(), row.last.result, age, failed);
    lines.emplace_back(text);
  }
  if (footer != nullptr) {
    lines.push_back("last message: " + (footer->empty() ? "-" : *footer));
  }
  // Back to the table's first line, then each line rewritten in place.
  if (lines_ > 0) out << "\r\x1b[" << lines_ << "A";
  // One column short of the terminal width, and never under 19: a line that wrapped would take two
  // screen lines and the climb back up would miss the top, e.g. 80 columns allow 79 characters.
  const size_t width_limit = static_cast<size_t>(std::max(columns, 20) - 1);
  for (std::string& line : lines) {
    if (line.size() > width_limit) line.resize(width_limit);
    // ESC[2K clears the whole line first, so a shorter line leaves nothing of the longer one it
    // replaces.
    out << "\x1b[2K" << line << "\n";
  }
  lines_ = static_cast<int>(lines.size());
  out.flush();
}

void WriteCsvLine(std::ostream& out, const std::vector<MonitorRow>& rows,
                  bool header) {
  if (header) {
    out << "time";
    for (const MonitorRow& row : rows) {
      const std::string& address = row.variable.address();
      if (row.variable.type() == DataType::kBlock) {
        // A block gets four columns, e.g. "01F0 F0" to "01F0 F3", matching the four words written
        // for it below.
        for (int i = 0; i < 4; ++i) out << "," << address << " F" << i;
      } else {
        out << "," << address;
      }
      out << "," << address << " result";
    }
    out << "\n";
  }
  out << FormatTime(Clock::now());
  for (const MonitorRow& row : rows) {
    const bool good = row.last.ok();
    if (row.variable.type() == DataType::kBlock) {
      const auto words = row.variable.block();
      for (const uint16_t word : words) {
        out << ",";
        // Block words are written as signed 16-bit values; after a failed read the fields stay
        // empty, but the commas keep the number of columns the same on every line.
        if (good) out << static_cast<int16_t>(word);
      }
    } else {
      out << ",";
      if (good) out << row.variable.value();
    }
    // The result is written for every row, including after a failed read.
    out << "," << row.last.result;
  }
  out << "\n";
  out.flush();
}

}  // namespace melbax::tool
