/*
 * Checks how a failed port open is traced to a cause and turned into advice. ClassifyOpen maps an
 * errno value and a lock flag to a PortTrouble, PortHint words each cause for a path and a group,
 * and DiagnosePort probes a real path. The fixture holds a flock on a scratch file to show the
 * whole tool reporting a busy port. An unlocked scratch file, which the driver still fails to
 * open, gets only the driver's generic advice.
 */
#include "port_hint.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "tool.h"

namespace melbax::tool {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One row: the errno of the failed open, whether the port was found locked, and the cause
// expected.
struct ClassifyCase {
  int error;
  bool locked;
  PortTrouble trouble;
};

class ClassifyTest : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyTest, TellsTheThreeCausesApart) {
  EXPECT_EQ(ClassifyOpen(GetParam().error, GetParam().locked),
            GetParam().trouble);
}

// A lock with errno 0 still counts as busy, while errno 0 without a lock and an unlisted errno
// such as EIO both fall to kUnknown.
INSTANTIATE_TEST_SUITE_P(
    Errors, ClassifyTest,
    ::testing::Values(ClassifyCase{ENOENT, false, PortTrouble::kMissing},
                      ClassifyCase{ENXIO, false, PortTrouble::kMissing},
                      ClassifyCase{EACCES, false, PortTrouble::kNoPermission},
                      ClassifyCase{EPERM, false, PortTrouble::kNoPermission},
                      ClassifyCase{EBUSY, false, PortTrouble::kBusy},
                      ClassifyCase{0, true, PortTrouble::kBusy},
                      ClassifyCase{0, false, PortTrouble::kUnknown},
                      ClassifyCase{EIO, false, PortTrouble::kUnknown}));

// The third field is the group that owns the port; the uucp case must not mention dialout, so the
// group in the advice comes from that field.
TEST(PortHint, EachCauseHasItsOwnAdvice) {
  const std::string missing =
      PortHint({PortTrouble::kMissing, "/dev/ttyUSB0", ""});
  const std::string dialout =
      PortHint({PortTrouble::kNoPermission, "/dev/ttyUSB0", "dialout"});
  const std::string other =
      PortHint({PortTrouble::kNoPermission, "/dev/ttyUSB0", "uucp"});
  const std::string busy = PortHint({PortTrouble::kBusy, "/dev/ttyUSB0", ""});
  EXPECT_THAT(missing, HasSubstr("/dev/ttyUSB0 does not exist"));
  EXPECT_THAT(dialout, HasSubstr("group dialout"));
  EXPECT_THAT(dialout, HasSubstr("usermod -aG dialout"));
  EXPECT_THAT(other, HasSubstr("group uucp"));
  EXPECT_THAT(other, Not(HasSubstr("dialout")));
  EXPECT_THAT(busy, HasSubstr("held by another program"));
  EXPECT_NE(missing, busy);
}

// A scratch file that stands in for a port.
class ScratchPort : public ::testing::Test {
 protected:
  void SetUp() override {
    // The driver takes names of up to 11 characters.
    char name[] = "/tmp/XXXXXX";
    // mkstemp rewrites the XXXXXX in place and returns an open descriptor, so path_ is taken from
    // name only after the call.
    fd_ = mkstemp(name);
    ASSERT_GE(fd_, 0);
    path_ = name;
  }
  // Closing fd_ also drops any flock a test took on it, before the file is removed.
  void TearDown() override {
    close(fd_);
    unlink(path_.c_str());
  }
  // The real driver, which locks the port it opens.
  std::string Run(const std::string& port) {
    std::ostringstream out, err;
    // As in scan_test's Melbax, the fifth field is the stop flag; none is given here.
    ToolIo io{out, err, false, 80, nullptr, {}};
    // Both fixture tests expect status 2 for the failed open, and only stderr is returned because
    // the hint is written there.
    EXPECT_EQ(RunTool({"--driver", KAVIROS_DRIVER_FILE, "-q", "-p", port,
                       "read", "0110"},
                      io),
              2);
    return err.str();
  }
  int fd_ = -1;
  std::string path_;
};

TEST_F(ScratchPort, HeldByAnotherProgram) {
  // LOCK_NB makes the test fail rather than wait if the lock cannot be had; the lock stays on fd_
  // until TearDown, so both the probe and the tool see the file as held.
  ASSERT_EQ(flock(fd_, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(DiagnosePort(path_).trouble, PortTrouble::kBusy);
  EXPECT_THAT(Run(path_), HasSubstr("could not open port " + path_ +
                                    " (result 2): " + path_ +
                                    " is held by another program"));
}

// Unlocked, the scratch file gives DiagnosePort no cause, so the tool falls back to general
// advice.
TEST_F(ScratchPort, FreeButRefusedLeavesItToTheDriver) {
  EXPECT_EQ(DiagnosePort(path_).trouble, PortTrouble::kUnknown);
  EXPECT_THAT(Run(path_), HasSubstr("check the name, and that no other "
                                    "program holds the port"));
}

TEST(PortDiagnosis, MissingUnderDev) {
  // A bare name without a directory is looked up under /dev, so the reported path gains that
  // prefix.
  const PortDiagnosis d = DiagnosePort("melbax-no-such-port");
  EXPECT_EQ(d.trouble, PortTrouble::kMissing);
  EXPECT_EQ(d.path, "/dev/melbax-no-such-port");
}

}  // namespace
}  // namespace melbax::tool
