// A pseudo-terminal that stands in for a serial line: the simulator keeps
// the master side, the driver opens the slave by its path.
#ifndef R2600SIM_PTY_H
#define R2600SIM_PTY_H

#include <cstdint>
#include <optional>
#include <string>

namespace r2600sim {

// What a pseudo-terminal keeps of the settings the driver gave its line:
// the rate and the stop bits. Linux forces 8 data bits and no parity on
// it, so those cannot be told apart.
struct PtyLine {
  uint32_t baud = 0;  // 0: a rate without a number here
  bool two_stop_bits = false;
  friend bool operator==(const PtyLine&, const PtyLine&) = default;
};

// A rate a terminal can be set to (50 to 38400 bits per second, the
// standard steps).
bool IsTerminalRate(uint32_t baud);

class Pty {
 public:
  Pty() = default;
  ~Pty();
  Pty(Pty&& other) noexcept;
  Pty& operator=(Pty&& other) noexcept;
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // Opens a new pair: master non-blocking, slave raw. The slave stays open
  // here too, so the line keeps its settings and the master never sees a
  // hang-up while the driver closes and reopens its side.
  bool Open(std::string* error);
  void Close();

  bool IsOpen() const { return master_ >= 0; }
  int master() const { return master_; }
  // e.g. /dev/pts/3
  const std::string& path() const { return path_; }
  // Empty when the terminal is closed or cannot be asked.
  std::optional<PtyLine> Line() const;

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// A symbolic link to the slave path, removed again when destroyed (unless
// someone else has replaced it meanwhile).
class PtyLink {
 public:
  PtyLink() = default;
  ~PtyLink();
  PtyLink(const PtyLink&) = delete;
  PtyLink& operator=(const PtyLink&) = delete;

  // Refuses to replace anything but a symbolic link (a stale one from an
  // earlier run, say).
  bool Create(const std::string& link, const std::string& target,
              std::string* error);
  void Remove();
  const std::string& path() const { return link_; }

 private:
  std::string link_;
  std::string target_;
};

}  // namespace r2600sim

#endif  // R2600SIM_PTY_H
