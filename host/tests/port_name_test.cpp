/*
 * Checks how DriverPortName turns the port a user gives into the name the driver is handed, and
 * how PortDevice reduces every spelling of one device to a single path. Names of up to 11
 * characters pass as written. Longer ones are resolved and shortened to their part under /dev.
 * Names that can be neither shortened nor found come back empty, with a message in the error
 * argument. The link tests build real symbolic links in a per-process temporary folder, which the
 * fixture creates before each test and deletes after it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "melbax/instance.h"

namespace melbax {
namespace {

namespace fs = std::filesystem;

// One table row: name becomes the test's suffix, port is the input and driverName the expected
// result.
struct NameCase {
  const char* name;
  const char* port;
  const char* driverName;
};

class DriverPortNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(DriverPortNameTest, NamesThatFitPassUnchanged) {
  std::string error;
  EXPECT_EQ(DriverPortName(GetParam().port, error), GetParam().driverName);
  EXPECT_EQ(error, "");
}

// The last two rows are longer than 11 characters and lose their leading /dev/: /dev/pts/ptmx (13
// characters) becomes pts/ptmx, and pts/../pts/ptmx is first reduced to that same device.
// /dev/ttyS10 is exactly 11 characters and stays whole.
INSTANTIATE_TEST_SUITE_P(
    Names, DriverPortNameTest,
    ::testing::Values(NameCase{"NullDevice", "NUL", "NUL"},
                      NameCase{"UnderDev", "pts/7", "pts/7"},
                      NameCase{"AbsoluteEleven", "/dev/ttyS10", "/dev/ttyS10"},
                      NameCase{"MissingButShort", "ttyUSB9", "ttyUSB9"},
                      NameCase{"LongDevicePath", "/dev/pts/ptmx", "pts/ptmx"},
                      NameCase{"LongNameUnderDev", "pts/../pts/ptmx",
                               "pts/ptmx"}),
    [](const auto& info) { return info.param.name; });

// Links in a temporary folder, as a simulator's --link makes them.
class PortLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the folder name keeps test processes that run side by side out of each
    // other's folders.
    folder_ = fs::temp_directory_path() /
              ("melbax-port-name-test-" + std::to_string(getpid()));
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path folder_;
};

TEST_F(PortLinkTest, LinkToAPseudoTerminalBecomesItsDevName) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  // ptsname gives the slave's full path, such as /dev/pts/3, and the link points there.
  const std::string slave = ptsname(master);
  const fs::path link = folder_ / "controller-port";
  fs::create_symlink(slave, link);

  std::string error;
  const std::string name = DriverPortName(link.string(), error);
  // The master stays open until after the call, so the slave device exists while the link is
  // resolved.
  close(master);
  EXPECT_EQ(error, "");
  // Only a slave path that fits in 11 characters is expected back whole; a longer one would be
  // shortened.
  ASSERT_LE(slave.size(), 11u);
  EXPECT_EQ(name, slave);
}

TEST_F(PortLinkTest, RelativePathIsResolved) {
  const fs::path link = folder_ / "null";
  fs::create_symlink("/dev/null", link);
  const fs::path saved = fs::current_path();
  // The relative name is resolved against the current directory, so the test steps into the folder
  // and steps back out before TearDown deletes it.
  fs::current_path(folder_);
  std::string error;
  const std::string name = DriverPortName("./null", error);
  fs::current_path(saved);
  EXPECT_EQ(name, "/dev/null");
}

TEST_F(PortLinkTest, PathThatResolvesToNothingShortIsRefused) {
  // The file exists, so it is not reported as missing; its path is simply too long to pass and
  // cannot be shortened.
  const fs::path file = folder_ / "a-regular-file-with-a-long-name";
  { std::ofstream(file) << "x"; }
  std::string error;
  EXPECT_EQ(DriverPortName(file.string(), error), "");
  EXPECT_NE(error.find("longer than the 11 characters"), std::string::npos)
      << error;
}

TEST_F(PortLinkTest, MissingLongPathIsRefused) {
  std::string error;
  // A short missing name such as ttyUSB9 passes unchanged, but a long missing path can be neither
  // resolved nor shortened, so it is refused.
  EXPECT_EQ(DriverPortName((folder_ / "no-such-port").string(), error), "");
  EXPECT_NE(error.find("cannot find port"), std::string::npos) << error;
}

// Every way of naming one device comes out as that device, so that two
// lines cannot share a port under two names; a path not there yet is
// compared as written.
TEST_F(PortLinkTest, NamesOfOneDeviceComeOutTheSame) {
  fs::create_symlink("/dev/null", folder_ / "null");
  const fs::path saved = fs::current_path();
  fs::current_path(folder_);
  // Seven spellings, from the bare names NUL and null to absolute, dotted and relative paths. The
  // last one leaves the folder through .. and enters it again by name.
  const std::string names[] = {"NUL",
                               "null",
                               "/dev/null",
                               "/dev/../dev/null",
                               (folder_ / "null").string(),
                               "./null",
                               "../" + folder_.filename().string() + "/null"};
  for (const std::string& name : names) {
    EXPECT_EQ(PortDevice(name), "/dev/null") << name;
  }
  // Neither later nor not-yet exists, so the path is reduced as written against the current
  // folder, with later/.. cancelling out.
  const std::string missing = PortDevice("./later/../not-yet");
  const std::string whereMissing = (folder_ / "not-yet").string();
  fs::current_path(saved);
  EXPECT_EQ(missing, whereMissing);
  // Absolute missing paths are reduced the same way, and a bare missing name is placed under /dev.
  EXPECT_EQ(PortDevice("/dev/no-such/../port-yet"), "/dev/port-yet");
  EXPECT_EQ(PortDevice("no-such-port-yet"), "/dev/no-such-port-yet");
}

TEST(DriverPortName, EmptyNameIsRefused) {
  std::string error;
  EXPECT_EQ(DriverPortName("", error), "");
  EXPECT_NE(error, "");
}

}  // namespace
}  // namespace melbax
