/*
 * Draws scan's progress as one line on stderr, rewritten in place after a carriage return: a bar
 * sized to what the text leaves of the terminal, then the count, line setting, station and number
 * found. Show and Clear share drawn_. Show uses it to pad over a longer earlier line, and Clear
 * blanks exactly that many characters, so output written after Clear starts on an empty line.
 */
#include "scan_progress.h"

#include <algorithm>

#include "melbax/address.h"

namespace melbax::tool {

void ScanProgress::Show(const std::string& line, int station, int done,
                        int total, int found) {
  // Nothing is drawn when the bar is not shown or there is nothing to count; total > 0 also keeps
  // the division below from dividing by zero.
  if (!shown_ || total <= 0) return;
  // Appended, not concatenated: g++ 12 at -O3 sees a false overlap in
  // "[" + std::string(...).
  std::string tail = " ";
  tail.append(std::to_string(done))
      .append("/")
      .append(std::to_string(total))
      .append(" ")
      .append(line)
      .append(" station ")
      .append(StationText(station))
      .append(", found ")
      .append(std::to_string(found));
  // The bar takes what the text leaves of the terminal's width.
  const int width =
      std::clamp(columns_ - 3 - static_cast<int>(tail.size()), 0, 40);
  // e.g. a 40-column bar with 5 of 20 done gives 40*5/20 = 10 '#' and 30 '.'; clamping done keeps
  // filled within width.
  const int filled = width * std::clamp(done, 0, total) / total;
  std::string text;
  if (width > 0) {
    text.append("[")
        .append(static_cast<size_t>(filled), '#')
        .append(static_cast<size_t>(width - filled), '.')
        .append("]");
  }
  text.append(tail);
  if (static_cast<int>(text.size()) >= columns_ && columns_ > 1) {
    text.resize(static_cast<size_t>(columns_ - 1));
  }
  // Spaces cover what a longer earlier draw left on the line.
  const size_t pad = drawn_ > text.size() ? drawn_ - text.size() : 0;
  err_ << '\r' << text << std::string(pad, ' ');
  err_.flush();
  drawn_ = text.size();
}

void ScanProgress::Clear() {
  if (drawn_ == 0) return;
  err_ << '\r' << std::string(drawn_, ' ') << '\r';
  err_.flush();
  drawn_ = 0;
}

}  // namespace melbax::tool
