// melbax scan with the fake driver: its command line, what it prints, its
// summary, its progress bar, Ctrl-C, and the plant file it writes. The fake
// controller answers at every station but E0 to EF, and at 150 baud at
// none.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "options.h"
#include "plant_writer.h"
#include "scan_summary.h"
#include "tool.h"

namespace melbax::tool {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Exit status and the two streams of one run of the tool.
struct ScanRun {
  int status;
  std::string out;
  std::string err;
};

// Every run goes through the fake driver on port fake1, ahead of the test's own arguments. When
// out is given, standard output goes there and ScanRun.out stays empty, so those tests read their
// own buffer instead.
ScanRun Melbax(std::vector<std::string> args, bool errTerminal = false,
               std::ostream* out = nullptr,
               const volatile std::sig_atomic_t* stop = nullptr) {
  args.insert(args.begin(), {"--driver", MELBAX_FAKE_DRIVER, "-p", "fake1"});
  std::ostringstream ownOut, err;
  std::ostream& o = out != nullptr ? *out : ownOut;
  // errTerminal makes the tool treat stderr as a terminal, which is what turns the progress bar
  // on.
  ToolIo io{o, err, false, 80, stop, {}, errTerminal};
  const int status = RunTool(args, io);
  return ScanRun{status, ownOut.str(), err.str()};
}

// Splits on newlines; a final newline adds no empty last entry, because getline stops at end of
// input.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// ---- The command line ----------------------------------------------------

TEST(ScanOptions, DefaultsAreEveryStationAtTheGivenLine) {
  // With no --stations the range is 00 to FA, no --settings leaves the list empty, and an empty
  // plantPath means no plant file.
  const ParseResult parsed = ParseCommandLine({"-p", "pts/3", "scan"});
  ASSERT_TRUE(parsed.options) << parsed.error;
  const Options& o = *parsed.options;
  EXPECT_EQ(o.command, Command::kScan);
  EXPECT_EQ(o.firstStation, 0x00);
  EXPECT_EQ(o.lastStation, 0xFA);
  EXPECT_TRUE(o.settings.empty());
  EXPECT_EQ(o.plantPath, "");
  EXPECT_FALSE(o.timeoutGiven);
}

struct RangeCase {
  const char* text;
  int first;
  int last;
};

class ScanRangeTest : public ::testing::TestWithParam<RangeCase> {};

// Stations are read as hexadecimal, with or without 0x and in either case; one station alone gives
// first equal to last.
TEST_P(ScanRangeTest, StationsAreTheAddressModels) {
  const ParseResult parsed =
      ParseCommandLine({"scan", "--stations", GetParam().text});
  ASSERT_TRUE(parsed.options) << parsed.error;
  EXPECT_EQ(parsed.options->firstStation, GetParam().first);
  EXPECT_EQ(parsed.options->lastStation, GetParam().last);
}

// "A-B" shows that single hex digits are accepted on both sides of the dash.
INSTANTIATE_TEST_SUITE_P(Ranges, ScanRangeTest,
                         ::testing::Values(RangeCase{"01-1f", 0x01, 0x1F},
                                           RangeCase{"0x10-0x20", 0x10, 0x20},
                                           RangeCase{"07", 0x07, 0x07},
                                           RangeCase{"00-FA", 0x00, 0xFA},
                                           RangeCase{"A-B", 0x0A, 0x0B}));

// The second 9600:8E1 is dropped, so four items give three settings in first-seen order. In fields
// the parity code comes before the stop-bit code: E gives 2, O gives 1, N gives 0; 1 stop bit
// gives 0, 1.5 gives 1, 2 gives 2.
TEST(ScanOptions, SettingsInOrderEachOnce) {
  const ParseResult parsed = ParseCommandLine(
      {"scan", "--settings", "9600:8E1,4800:7o2,9600:8E1,19200:8N1.5"});
  ASSERT_TRUE(parsed.options) << parsed.error;
  const std::vector<LineSettings>& s = parsed.options->settings;
  ASSERT_EQ(s.size(), 3u);
  const auto fields = [](const LineSettings& l) {
    return std::vector<int>{l.baudRate, l.byteSize, l.parity, l.stopBits};
  };
  EXPECT_EQ(fields(s[0]), (std::vector<int>{9600, 8, 2, 0}));
  EXPECT_EQ(fields(s[1]), (std::vector<int>{4800, 7, 1, 2}));
  EXPECT_EQ(fields(s[2]), (std::vector<int>{19200, 8, 0, 1}));
}

struct ScanErrorCase {
  const char* name;
  std::vector<std::string> args;
  const char* error;
};

class ScanOptionErrorTest : public ::testing::TestWithParam<ScanErrorCase> {};

TEST_P(ScanOptionErrorTest, SaysWhatIsWrong) {
  const ParseResult parsed = ParseCommandLine(GetParam().args);
  EXPECT_FALSE(parsed.options);
  EXPECT_THAT(parsed.error, HasSubstr(GetParam().error));
}

// FF and FB are refused as stations that never answer, which is why the default range ends at FA.
// A trailing comma yields an empty setting '', which is refused rather than skipped.
INSTANTIATE_TEST_SUITE_P(
    Errors, ScanOptionErrorTest,
    ::testing::Values(
        ScanErrorCase{"Argument", {"scan", "01"}, "scan takes no arguments"},
        ScanErrorCase{"Broadcast",
                      {"scan", "--stations", "00-FF"},
                      "station FF never answers"},
        ScanErrorCase{
            "Unused", {"scan", "--stations", "FB"}, "station FB never answers"},
        ScanErrorCase{"Backwards",
                      {"scan", "--stations", "20-10"},
                      "the first station comes after the last"},
        ScanErrorCase{"NotHex",
                      {"scan", "--stations", "0G-10"},
                      "--stations 0G-10: station '0G'"},
        ScanErrorCase{"OpenRange",
                      {"scan", "--stations", "01-"},
                      "--stations 01-: station ''"},
        ScanErrorCase{"NoColon",
                      {"scan", "--settings", "9600"},
                      "line setting '9600': expected BAUD:DPS"},
        ScanErrorCase{"BaudTooHigh",
                      {"scan", "--settings", "38400:8E1"},
                      "the rate must be a number from 1 to 32767"},
        ScanErrorCase{"BaudNotANumber",
                      {"scan", "--settings", "96o0:8E1"},
                      "the rate must be"},
        ScanErrorCase{"DataBits",
                      {"scan", "--settings", "9600:9E1"},
                      "expected data bits 4 to 8"},
        ScanErrorCase{"Parity",
                      {"scan", "--settings", "9600:8X1"},
                      "parity must be N, O, E, M or S"},
        ScanErrorCase{"StopBits",
                      {"scan", "--settings", "9600:8E3"},
                      "stop bits must be 1, 1.5 or 2"},
        ScanErrorCase{"EmptyItem",
                      {"scan", "--settings", "9600:8E1,"},
                      "line setting '': expected BAUD:DPS"},
        ScanErrorCase{"SettingsAndBaud",
                      {"scan", "--settings", "9600:8E1", "--baud", "4800"},
                      "give it without --baud"},
        ScanErrorCase{"StationsForRead",
                      {"read", "0110", "--stations", "01-02"},
                      "--stations applies to scan only"},
        ScanErrorCase{"PlantForStatus",
                      {"status", "01", "--plant", "x.toml"},
                      "--plant applies to scan only"},
        ScanErrorCase{"IntervalForScan",
                      {"scan", "--interval", "10"},
                      "--interval applies to monitor only"},
        ScanErrorCase{
            "EmptyPlant", {"scan", "--plant="}, "--plant needs a file name"}),
    [](const auto& info) { return info.param.name; });

// Forty distinct settings exceed the cap of 32, and the whole option is refused rather than cut
// short.
TEST(ScanOptions, ManySettingsAreRefusedNotHeld) {
  std::string many;
  for (int baud = 1; baud <= 40; ++baud) {
    many += (many.empty() ? "" : ",") + std::to_string(baud) + ":8E1";
  }
  const ParseResult parsed = ParseCommandLine({"scan", "--settings", many});
  EXPECT_FALSE(parsed.options);
  EXPECT_THAT(parsed.error, HasSubstr("at most 32 line settings"));
}

// ---- The summary ----------------------------------------------------------

struct SummaryCase {
  const char* name;
  std::vector<ScanSetting> settings;
  bool stopped;
  const char* text;
};

class ScanSummaryTest : public ::testing::TestWithParam<SummaryCase> {};

// Each ScanSetting is worded as one clause, and the clauses are joined with "; ".
TEST_P(ScanSummaryTest, OneSentence) {
  EXPECT_EQ(ScanSummaryText(GetParam().settings, GetParam().stopped),
            GetParam().text);
}

// Braced LineSettings list the stop-bit code before the parity code, unlike the fields lambda
// above: {9600, 8, 0, 2} is 1 stop bit, even parity, printed as 8E1.
const LineSettings k9600{9600, 8, 0, 2};
const LineSettings k4800{4800, 8, 0, 2};

// A ScanSetting is braced as line, answered, garbled, tried, total, late stations and longest late
// delay in ms. "Stopped" tried only 40 of 251 at 9600 and none at 4800, which gives the "not
// tried" wording. "LateOnly" shows that late replies are reported even when no station answered.
INSTANTIATE_TEST_SUITE_P(
    Wording, ScanSummaryTest,
    ::testing::Values(
        SummaryCase{"TwoAndNone",
                    {{k9600, {0x01, 0x07}, {}, 251, 251, {}, 0},
                     {k4800, {}, {}, 251, 251, {}, 0}},
                    false,
                    "2 stations answered at 9600 8E1: 01, 07; none at 4800 "
                    "8E1"},
        SummaryCase{"One",
                    {{k9600, {0xFA}, {}, 3, 3, {}, 0}},
                    false,
                    "1 station answered at 9600 8E1: FA"},
        SummaryCase{"Garbled",
                    {{k4800, {}, {0x03}, 16, 16, {}, 0}},
                    false,
                    "none at 4800 8E1 (garbled replies from 03)"},
        SummaryCase{"Stopped",
                    {{k9600, {0x01}, {}, 40, 251, {}, 0},
                     {k4800, {}, {}, 0, 251, {}, 0}},
                    true,
                    "stopped: 1 station answered at 9600 8E1: 01 (40 of 251 "
                    "stations tried); not tried at 4800 8E1"},
        // 46 ms and half again, in tens.
        SummaryCase{"Late",
                    {{k9600, {0x01, 0x03}, {}, 5, 5, {0x01, 0x03}, 46}},
                    false,
                    "2 stations answered at 9600 8E1: 01, 03 (late replies "
                    "from 01, 03: try --timeout 70)"},
        SummaryCase{"LateOnly",
                    {{k9600, {}, {0x02}, 5, 5, {0x01}, 200}},
                    false,
                    "none at 9600 8E1 (garbled replies from 02) (late "
                    "replies from 01: try --timeout 300)"}),
    [](const auto& info) { return info.param.name; });

// AddLateReply keeps each station once, in ascending order whatever the order of calls: 03, 01, 03
// give {01, 03}. The longest delay is the largest of 40, 90 and 60, which is 90.
TEST(ScanSummary, LateRepliesAreKeptOncePerStationInOrder) {
  ScanSetting setting{k9600, {}, {}, 5, 5, {}, 0};
  AddLateReply(setting, 0x03, 40);
  AddLateReply(setting, 0x01, 90);
  AddLateReply(setting, 0x03, 60);
  EXPECT_EQ(setting.late, (std::vector<int>{0x01, 0x03}));
  EXPECT_EQ(setting.longestLateMs, 90);
}

// Never more than --timeout takes.
TEST(ScanSummary, LongerTimeoutStaysWithinWhatTheOptionTakes) {
  // Half again, rounded up to tens: 40 gives 60, 41 gives 61.5 and so 70, and anything past 40000
  // is held at 60000.
  EXPECT_EQ(LongerTimeoutMs(40), 60u);
  EXPECT_EQ(LongerTimeoutMs(41), 70u);
  EXPECT_EQ(LongerTimeoutMs(39999), 60000u);
  EXPECT_EQ(LongerTimeoutMs(1'000'000), 60000u);
}

// The setting with the most answering stations wins; garbled replies count for nothing, so a list
// with none answered gives null.
TEST(ScanSummary, BestSettingHasTheMostStations) {
  const std::vector<ScanSetting> settings{
      {k9600, {0x01}, {}, 3, 3, {}, 0}, {k4800, {0x02, 0x03}, {}, 3, 3, {}, 0}};
  ASSERT_NE(BestSetting(settings), nullptr);
  EXPECT_EQ(BestSetting(settings)->line.baudRate, 4800);
  EXPECT_EQ(BestSetting({{k9600, {}, {0x01}, 3, 3, {}, 0}}), nullptr);
}

// ---- Runs with the fake driver -------------------------------------------

struct ScanRunCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::vector<std::string> out;  // exactly, line by line
};

class ScanRunTest : public ::testing::TestWithParam<ScanRunCase> {};

// Each answering station prints one line of line setting, station and status text, and the summary
// is the last line; the comparison is exact.
TEST_P(ScanRunTest, ListsWhatAnswered) {
  const ScanRun run = Melbax(GetParam().args);
  EXPECT_EQ(run.status, GetParam().status) << run.err;
  EXPECT_EQ(Lines(run.out), GetParam().out);
  // Silent stations are the rule in a scan: their retries stay unsaid.
  EXPECT_EQ(run.err, "");
}

const std::string kFound =
    "  status 0x88: request disabled / equipment not ready, service request";

// With no line options the fake driver's own line, 4800 7O2, is used; E0 and E1 are in the DE-E1
// range but stay silent. Status is 0 when any station answered and 1 when none did; -q still
// leaves the summary line.
INSTANTIATE_TEST_SUITE_P(
    FakeController, ScanRunTest,
    ::testing::Values(
        ScanRunCase{
            "DriverDefaultLine",
            {"scan", "--stations", "DE-E1"},
            0,
            {"4800 7O2  station DE" + kFound, "4800 7O2  station DF" + kFound,
             "2 stations answered at 4800 7O2: DE, DF"}},
        ScanRunCase{"LineOptions",
                    {"scan", "--stations", "01", "--baud", "1200", "--parity",
                     "none", "--data-bits", "8"},
                    0,
                    {"1200 8N2  station 01" + kFound,
                     "1 station answered at 1200 8N2: 01"}},
        ScanRunCase{
            "EachSetting",
            {"scan", "--stations", "EF-F0", "--settings", "150:8E1,9600:8E1"},
            0,
            {"9600 8E1  station F0" + kFound,
             "none at 150 8E1; 1 station answered at 9600 8E1: F0"}},
        ScanRunCase{"NoneAnswered",
                    {"-q", "scan", "--stations", "E0-EF"},
                    1,
                    {"none at 4800 7O2"}}),
    [](const auto& info) { return info.param.name; });

// Six characters of line time and 25 ms: at 4800 7O2 (11 bits a
// character) 13.75 ms, rounded up; at 1200 8N1 (10 bits) 50 ms; at 300
// 5N1.5 (7.5 bits) 150 ms.
struct ScanTimeoutCase {
  std::vector<std::string> line;
  const char* coldStart;
};

class ScanTimeoutTest : public ::testing::TestWithParam<ScanTimeoutCase> {};

TEST_P(ScanTimeoutTest, ShortAndFitForTheRate) {
  // Added to the 25 ms above, this gives 14 + 25 = 39 at 4800 7O2, 50 + 25 = 75 at 1200 8N1 and
  // 150 + 25 = 175 at 300 5N1.5, as -v shows in the driver's open line.
  std::vector<std::string> args{"-v", "scan", "--stations", "01"};
  args.insert(args.end(), GetParam().line.begin(), GetParam().line.end());
  const ScanRun run = Melbax(args);
  EXPECT_THAT(run.err, HasSubstr(GetParam().coldStart));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ScanTimeoutTest,
    ::testing::Values(
        ScanTimeoutCase{{}, "baud=4800 bits=7 stop=2 parity=1 timeout=39\n"},
        ScanTimeoutCase{{"--settings", "1200:8N1"},
                        "baud=1200 bits=8 stop=0 parity=0 timeout=75\n"},
        ScanTimeoutCase{{"--settings", "300:5N1.5"},
                        "baud=300 bits=5 stop=1 parity=0 timeout=175\n"}));

// A --timeout that is given replaces the computed value at every setting: 250 at both 2400 and
// 4800.
TEST(Scan, AskedForTheStatusAtTheGivenTimeOut) {
  const ScanRun run = Melbax({"-v", "scan", "--stations", "01"});
  EXPECT_THAT(run.err, HasSubstr("address=01F5 station=1 width=1 pi=f5"));
  const ScanRun given = Melbax({"-v", "--timeout", "250", "scan", "--stations",
                                "01", "--settings", "2400:8E1,4800:8E1"});
  EXPECT_THAT(given.err, HasSubstr("baud=2400 bits=8 stop=0 parity=2 "
                                   "timeout=250\n"));
  EXPECT_THAT(given.err, HasSubstr("baud=4800 bits=8 stop=0 parity=2 "
                                   "timeout=250\n"));
}

// -v brings back the retry messages that ListsWhatAnswered requires to stay absent; E0 never
// answers, so the status is 1.
TEST(Scan, VerboseShowsTheSilentStationsMessages) {
  const ScanRun run = Melbax({"-v", "scan", "--stations", "E0"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("error reading reply, retry 5"));
}

// JSON output prints one line per answering station and then one summary object, with the settings
// in the order given; at 150 both stations were tried and none answered.
TEST(Scan, JsonGivesEachReplyAndTheSummary) {
  const ScanRun run = Melbax({"--json", "scan", "--stations", "DF-E0",
                              "--settings", "9600:8E1,150:8E1"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 2u);
  const auto found = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(found["line"], "9600 8E1");
  EXPECT_EQ(found["station"], 0xDF);
  EXPECT_EQ(found["status"], 0x88);
  EXPECT_EQ(found["cause"], "ok");
  const auto summary = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(summary["summary"],
            "1 station answered at 9600 8E1: DF; none at 150 8E1");
  EXPECT_EQ(summary["stopped"], false);
  ASSERT_EQ(summary["settings"].size(), 2u);
  EXPECT_EQ(summary["settings"][0]["answered"], nlohmann::json({"DF"}));
  EXPECT_EQ(summary["settings"][1]["answered"], nlohmann::json::array());
  EXPECT_EQ(summary["settings"][1]["tried"], 2);
  EXPECT_EQ(summary["settings"][1]["total"], 2);
}

// The bar is redrawn with a carriage return and counts stations done out of the total, with those
// found so far; with a pipe, stderr stays empty.
TEST(Scan, ProgressBarOnlyOnATerminal) {
  const ScanRun piped = Melbax({"scan", "--stations", "00-03"}, false);
  EXPECT_EQ(piped.err, "");
  const ScanRun shown = Melbax({"scan", "--stations", "00-03"}, true);
  EXPECT_THAT(shown.err, HasSubstr("\r["));
  EXPECT_THAT(shown.err, HasSubstr("3/4 4800 7O2 station 03, found 3"));
  // Taken away again at the end: the last thing written blanks the line.
  EXPECT_EQ(shown.err.back(), '\r');
  EXPECT_EQ(Lines(shown.out).back(),
            "4 stations answered at 4800 7O2: 00, 01, 02, 03");
}

// Stands for Ctrl-C: raises the stop flag once `text` was printed.
class StopWhenPrinted : public std::stringbuf {
 public:
  StopWhenPrinted(std::string text, volatile std::sig_atomic_t& stop)
      : text_(std::move(text)), stop_(stop) {}

 protected:
  int sync() override {
    if (str().find(text_) != std::string::npos) stop_ = SIGINT;
    return 0;
  }

 private:
  std::string text_;
  volatile std::sig_atomic_t& stop_;
};

// 130, as a shell reports a program Ctrl-C ended: a script must not take
// what was found for the whole line.
TEST(Scan, CtrlCEndsWithWhatWasFound) {
  // Stopped once station 02's line is flushed: 00 to 02 make 3 of 251 tried, the second setting is
  // never reached, and the status is 130.
  volatile std::sig_atomic_t stop = 0;
  StopWhenPrinted buffer("station 02", stop);
  std::ostream out(&buffer);
  const ScanRun run =
      Melbax({"scan", "--settings", "9600:8E1,4800:8E1"}, false, &out, &stop);
  EXPECT_EQ(run.status, 130);
  EXPECT_EQ(Lines(buffer.str()).back(),
            "stopped: 3 stations answered at 9600 8E1: 00, 01, 02 (3 of 251 "
            "stations tried); not tried at 4800 8E1");
}

// The flag goes up only after the last station, so nothing is cut short: status 0 and no
// "stopped:" wording, although stop still holds SIGINT.
TEST(Scan, CtrlCAfterTheLastStationCutsNothingShort) {
  volatile std::sig_atomic_t stop = 0;
  StopWhenPrinted buffer("station 03", stop);
  std::ostream out(&buffer);
  const ScanRun run =
      Melbax({"scan", "--stations", "02-03"}, false, &out, &stop);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(stop, SIGINT);
  EXPECT_EQ(Lines(buffer.str()).back(),
            "2 stations answered at 4800 7O2: 02, 03");
}

// ---- The plant file ------------------------------------------------------

class PlantFile : public ::testing::Test {
 protected:
  // A file named after the current test keeps tests apart. It is removed first because plant files
  // are never written over an existing one.
  void SetUp() override {
    path_ =
        (std::filesystem::path(::testing::TempDir()) /
         ("melbax-scan-" +
          std::string(
              ::testing::UnitTest::GetInstance()->current_test_info()->name()) +
          ".toml"))
            .string();
    std::filesystem::remove(path_);
  }
  void TearDown() override { std::filesystem::remove(path_); }

  // Reads the whole file; a missing file gives an empty string.
  std::string Read() const {
    std::ifstream in(path_);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::string path_;
};

TEST_F(PlantFile, OneLineWithTheCycleValuesOfEachStation) {
  // PlantStart is braced as port, line, stations, answers at other settings and an optional cut.
  // Each station gets addresses F0 to F3 after its two hex digits (1AF0 to 1AF3) and names such as
  // st1A-F2; with no other answers, no note about another setting is written.
  const std::string text =
      StartingPlant({"/dev/pts/3", {4800, 7, 0, 1}, {0x01, 0x1A}, {}, {}});
  EXPECT_THAT(text, HasSubstr("\n[[line]]\nname = \"line1\"\nport = "
                              "\"/dev/pts/3\"\nbaud = 4800\nbyte_size = 7\n"
                              "parity = \"odd\"\nstop_bits = 1\n"));
  for (const char* address : {"01F0", "01F1", "01F2", "01F3", "1AF0", "1AF3"}) {
    EXPECT_THAT(text, HasSubstr(std::string("address = \"") + address + "\""));
  }
  EXPECT_THAT(text, HasSubstr("name = \"st1A-F2\""));
  EXPECT_THAT(text, HasSubstr("\n# address = \"0100\""));
  EXPECT_THAT(text, Not(HasSubstr("another setting")));
}

TEST_F(PlantFile, PortNameIsQuotedForToml) {
  const std::string text = StartingPlant(
      {"a\"b\\c\x01", {9600, 8, 0, 2}, {0x01}, {"4800 8E1: 02"}, {}});
  EXPECT_THAT(text, HasSubstr("port = \"a\\\"b\\\\c\\u0001\"\n"));
  EXPECT_THAT(text, HasSubstr("# Stations answered at another setting too: "
                              "4800 8E1: 02\n"));
}

TEST_F(PlantFile, ScanWritesWhatItFound) {
  // 150 finds nothing and 9600 8N2 finds DF, so the file is exactly the starting plant for that
  // setting alone, with the port name the tool was given.
  const ScanRun run = Melbax({"scan", "--stations", "DF-E0", "--settings",
                              "150:8E1,9600:8N2", "--plant", path_});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Read(), StartingPlant({"fake1", {9600, 8, 2, 0}, {0xDF}, {}, {}}));
}

// The first lines say so, where it stopped, and what was not asked.
TEST_F(PlantFile, CtrlCIsSaidAtTheTop) {
  // Stopped once station 02's line is flushed, the scan names 03 as the station where it stopped;
  // 00 to 02 get addresses and 03 gets none.
  volatile std::sig_atomic_t stop = 0;
  StopWhenPrinted buffer("station 02", stop);
  std::ostream out(&buffer);
  const ScanRun run =
      Melbax({"scan", "--settings", "9600:8E1,4800:8E1", "--plant", path_},
             false, &out, &stop);
  EXPECT_EQ(run.status, 130);
  const std::string text = Read();
  EXPECT_THAT(text, ::testing::StartsWith(
                        "# INCOMPLETE: the scan was stopped (Ctrl-C) at "
                        "station 03 at 9600 8E1:\n"
                        "# stations 03 to FA were not asked there,\n"
                        "# nor any at 4800 8E1.\n#\n"
                        "# A starting plant file written by melbax scan"));
  for (const char* address : {"00F0", "01F0", "02F0"}) {
    EXPECT_THAT(text, HasSubstr(std::string("address = \"") + address + "\""));
  }
  EXPECT_THAT(text, Not(HasSubstr("03F0")));
}

// When the first station not asked is also the last one of the range, the note names it alone;
// without a cut there is no INCOMPLETE note at all.
TEST_F(PlantFile, CutAtTheLastStationNamesItAlone) {
  PlantStart start{"pts/3", {9600, 8, 2, 0}, {0x01}, {}, {}};
  start.cut = PlantCut{"9600 8E1", 0xFA, 0xFA, {}};
  EXPECT_THAT(StartingPlant(start),
              ::testing::StartsWith(
                  "# INCOMPLETE: the scan was stopped (Ctrl-C) at station FA "
                  "at 9600 8E1:\n# station FA was not asked there.\n#\n"));
  start.cut.reset();
  EXPECT_THAT(StartingPlant(start), Not(HasSubstr("INCOMPLETE")));
}

// The tool checks for the file before scanning, so nothing is printed, the status is 2 and the
// content stays. WriteNewFile also refuses to overwrite it.
TEST_F(PlantFile, NeverReplacesAFile) {
  { std::ofstream(path_) << "mine\n"; }
  const ScanRun run = Melbax({"scan", "--stations", "01", "--plant", path_});
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.err, HasSubstr("is there already: it is never replaced"));
  EXPECT_EQ(run.out, "");  // refused before the scan
  EXPECT_EQ(Read(), "mine\n");
  std::string error;
  EXPECT_FALSE(WriteNewFile(path_, "theirs\n", error));
  EXPECT_EQ(Read(), "mine\n");
}

// No station answered, so the status is 1 and no file is created.
TEST_F(PlantFile, NothingFoundNothingWritten) {
  const ScanRun run = Melbax({"scan", "--stations", "E0", "--plant", path_});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("no station answered: no plant file written"));
  EXPECT_FALSE(std::filesystem::exists(path_));
}

}  // namespace
}  // namespace melbax::tool
