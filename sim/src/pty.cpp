/*
 * Opens a pseudo-terminal pair in raw mode at 9600 baud with a non-blocking master, keeps both
 * descriptors and the slave's path, and reads back the slave's current speed and stop bits so a
 * caller can see what settings a client put on the line. Pty owns its descriptors: a move hands
 * them over and leaves -1 behind, and Close or the destructor releases them. PtyLink places a
 * symbolic link to the slave path by creating it under a temporary name and renaming it, and later
 * removes it only if it still points at the recorded target.
 */
#include "r2600sim/pty.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace r2600sim {
namespace {

// Must run right after the failing call, because it reads errno and any call in between could
// change it.
std::string Failed(const char* what, const std::string& on = {}) {
  std::string text = what;
  if (!on.empty()) text += " " + on;
  return text + ": " + std::strerror(errno);
}

}  // namespace

Pty::~Pty() { Close(); }

Pty::Pty(Pty&& other) noexcept
    : master_(std::exchange(other.master_, -1)),
      slave_(std::exchange(other.slave_, -1)),
      path_(std::move(other.path_)) {}

Pty& Pty::operator=(Pty&& other) noexcept {
  if (this != &other) {
    Close();
    master_ = std::exchange(other.master_, -1);
    slave_ = std::exchange(other.slave_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

namespace {

// Pairs each termios speed code with its rate in baud; IsTerminalRate searches it by rate and Line
// by code.
constexpr std::pair<speed_t, uint32_t> kRates[] = {
    {B50, 50},     {B75, 75},       {B110, 110},    {B134, 134},
    {B150, 150},   {B200, 200},     {B300, 300},    {B600, 600},
    {B1200, 1200}, {B1800, 1800},   {B2400, 2400},  {B4800, 4800},
    {B9600, 9600}, {B19200, 19200}, {B38400, 38400}};

}  // namespace

bool IsTerminalRate(uint32_t baud) {
  for (const auto& [code, rate] : kRates) {
    if (rate == baud) return true;
  }
  return false;
}

// Returns nullopt when no slave is open or its settings cannot be read. An output speed missing
// from kRates leaves line.baud at the value PtyLine starts with.
std::optional<PtyLine> Pty::Line() const {
  termios tio{};
  if (slave_ < 0 || tcgetattr(slave_, &tio) != 0) return std::nullopt;
  PtyLine line;
  const speed_t speed = cfgetospeed(&tio);
  for (const auto& [code, rate] : kRates) {
    if (code == speed) line.baud = rate;
  }
  line.two_stop_bits = (tio.c_cflag & CSTOPB) != 0;
  return line;
}

// Closes any earlier pair first. Each step runs only if the one before succeeded, so message holds
// the first failure's errno text. The shared cleanup below closes whatever was opened, which
// leaves the object closed whenever this returns false.
bool Pty::Open(std::string* error) {
  Close();
  std::string message;
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) {
    *error = Failed("cannot open a pseudo-terminal");
    return false;
  }
  char name[128];
  int slave = -1;
  termios tio{};
  if (grantpt(master) != 0 || unlockpt(master) != 0) {
    message = Failed("cannot unlock the pseudo-terminal");
  } else if (ptsname_r(master, name, sizeof name) != 0) {
    message = Failed("cannot name the pseudo-terminal");
  } else if ((slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0) {
    message = Failed("cannot open", name);
  } else if (tcgetattr(slave, &tio) != 0) {
    message = Failed("cannot read the line settings of", name);
  } else {
    // Raw: no echo, no line editing, no translation of CR, LF or
    // flow-control bytes; every byte passes as it is.
    cfmakeraw(&tio);
    // CLOCAL ignores modem control lines and CREAD enables the receiver. VMIN 1 with VTIME 0 lets
    // a read return as soon as one byte is there.
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    // 9600 baud is only the starting speed. A client may change it, and Line reports whatever the
    // slave holds at the time.
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    // Only the master becomes non-blocking, so the serving loop can drain reads until EAGAIN and
    // can drop bytes instead of blocking when nobody reads.
    const int flags = fcntl(master, F_GETFL);
    if (tcsetattr(slave, TCSANOW, &tio) != 0) {
      message = Failed("cannot set raw mode on", name);
    } else if (flags < 0 || fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0) {
      message = Failed("cannot make the pseudo-terminal non-blocking");
    }
  }
  if (!message.empty()) {
    if (slave >= 0) close(slave);
    close(master);
    *error = message;
    return false;
  }
  master_ = master;
  slave_ = slave;
  path_ = name;
  return true;
}

void Pty::Close() {
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) close(master_);
  slave_ = master_ = -1;
  path_.clear();
}

PtyLink::~PtyLink() { Remove(); }

// Refuses to replace a path that is not a symbolic link, but an existing link is overwritten by
// the rename. The temporary name carries the process id, and a leftover file of that name is
// unlinked before symlink is tried.
bool PtyLink::Create(const std::string& link, const std::string& target,
                     std::string* error) {
  Remove();
  struct stat st {};
  if (lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    *error = link + " exists and is not a symbolic link; not replacing it";
    return false;
  }
  // Made under a temporary name and renamed, so the link never dangles.
  const std::string temporary =
      link + ".tmp" + std::to_string(static_cast<long>(getpid()));
  unlink(temporary.c_str());
  if (symlink(target.c_str(), temporary.c_str()) != 0) {
    *error = Failed("cannot create the link", link);
    return false;
  }
  if (rename(temporary.c_str(), link.c_str()) != 0) {
    *error = Failed("cannot create the link", link);
    unlink(temporary.c_str());
    return false;
  }
  link_ = link;
  target_ = target;
  return true;
}

// Unlinks only if the link still reads back as the recorded target, so a link something else has
// since replaced is left alone. The bookkeeping is cleared in either case.
void PtyLink::Remove() {
  if (link_.empty()) return;
  char buffer[PATH_MAX];
  const ssize_t n = readlink(link_.c_str(), buffer, sizeof buffer - 1);
  if (n >= 0 && std::string(buffer, static_cast<size_t>(n)) == target_) {
    unlink(link_.c_str());
  }
  link_.clear();
  target_.clear();
}

}  // namespace r2600sim
