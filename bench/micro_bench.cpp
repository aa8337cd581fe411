// Micro-benchmarks of the driver's own work, with the port replaced by a
// test double that holds replies in memory: address parsing, the telegram
// builders, the receivers checking a reply, and whole commands through
// KaviMain. Prints "micro.<double>.<name>.ns: <ns per operation>".
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "address/address_string.h"
#include "entry/lifecycle.h"
#include "kaviros/kaviros.h"
#include "port_double.h"
#include "telegram/receive.h"
#include "telegram/telegram.h"

namespace kaviros::bench {
namespace {

// Counts reports through melbax_err since the last Driver::Start; CheckQuiet treats any count
// above zero as a failure.
int32_t messages = 0;
// Text of the most recent report, cut to 255 characters plus the terminator.
char lastMessage[256] = "";

// ---- Telegrams the controller sends -----------------------------------------

uint8_t Sum(const Bytes& bytes, size_t from, size_t count) {
  // Adds in 32 bits and keeps the low byte, so the sum wraps modulo 256.
  uint32_t sum = 0;
  for (size_t i = from; i < from + count; ++i) sum += bytes[i];
  return static_cast<uint8_t>(sum);
}

// 68 L L 68 01 00 data... cs 16 from station 1 with status 0.
Bytes LongReply(const Bytes& data) {
  // L counts the address and status bytes plus the data, and the checksum covers those L bytes
  // from offset 4. For kReply16, L is 8 and 01+00+10+01+01+00+34+12 gives checksum 0x59.
  const auto l = static_cast<uint8_t>(2 + data.size());
  Bytes reply = {0x68, l, l, 0x68, 0x01, 0x00};
  reply.insert(reply.end(), data.begin(), data.end());
  reply.push_back(Sum(reply, 4, l));
  reply.push_back(0x16);
  return reply;
}

// The checksum byte is address plus status, here 0x01 + status.
Bytes ShortReply(uint8_t status) {
  return {0x10, 0x01, status, static_cast<uint8_t>(0x01 + status), 0x16};
}

const Bytes kReply16 = LongReply({0x10, 0x01, 0x01, 0x00, 0x34, 0x12});
const Bytes kReply8 = LongReply({0x35, 0x7F});
const Bytes kReply32 =
    LongReply({0x21, 0x01, 0x01, 0x00, 0x40, 0xE2, 0x01, 0x00});
const Bytes kReplyCycle = LongReply({0x34, 0x12, 0x78, 0x56, 0x9C, 0x43, 0x21});
const Bytes kReplyStatus = ShortReply(0x04);
const Bytes kReplyAck = ShortReply(0x00);

// ---- A driver instance on the double ----------------------------------------

struct Driver {
  // Zeroed for each Driver; the driver keeps its state, including rxBuffer, in this block.
  alignas(8) InstanceBlock block{};

  int32_t Call(uint32_t command, void* params) {
    CallBlock call{};
    call.instance = &block;
    call.command = command;
    call.params = params;
    return KaviMain(&call);
  }

  // ColdStart on the double; false when refused.
  bool Start() {
    // PortReset runs first so that no input or replies left by an earlier benchmark reach
    // ColdStart.
    PortReset();
    ColdStartParams params{};
    std::strcpy(params.portName, "COM1");
    params.usePort = 1;
    params.readTimeout = 1000;
    params.line = {9600, 8, 0, 2};
    const bool ok = Call(KAVI_COLD_START, &params) == KAVI_OK;
    // Reports made during the start are forgotten here; a refused start still shows through the
    // returned value.
    messages = 0;
    PortOperationDone();
    return ok;
  }
};

// A variable as the host holds it after declaring `address`.
struct Variable {
  // request.value points into this object's own slot, so a copy made after Declare would still
  // point at the original slot.
  IoRequest request{};
  alignas(4) uint8_t slot[8] = {};
};

// Parses `address` with the block or single parser, a block getting size 4, then copies what the
// parser filled in into a fresh IoRequest; false when the parser did not return KAVI_OK.
bool Declare(Driver& driver, const char* address, uint32_t dataType, bool block,
             Variable& variable) {
  ParseRequest parse{};
  parse.address = address;
  parse.dataType = dataType;
  parse.blockSize = block ? 4 : 0;
  if (driver.Call(
          block ? KAVI_BLOCK_ADDRESS_PARSER : KAVI_SINGLE_ADDRESS_PARSER,
          &parse) != KAVI_OK) {
    return false;
  }
  variable.request = IoRequest{};
  variable.request.address = address;
  variable.request.plcAddress = parse.plcAddress;
  variable.request.gateWidth = parse.gateWidth;
  variable.request.paramIndex = parse.paramIndex;
  variable.request.bitNumber = parse.bitNumber;
  variable.request.valueBits = parse.valueBits;
  variable.request.dataType = static_cast<int32_t>(dataType);
  variable.request.value = variable.slot;
  return true;
}

// Ends a benchmark whose operations did not all succeed without a word.
void CheckQuiet(benchmark::State& state, bool ok) {
  // A driver report takes precedence in the error text, since it says more than a bare failure.
  if (!ok || messages != 0) {
    state.SkipWithError(messages != 0 ? lastMessage : "operation failed");
  }
}

// ---- Address parsing --------------------------------------------------------

void ParseAddressBench(benchmark::State& state, const char* address,
                       uint32_t dataType, uint32_t command) {
  // Calls ParseAddress directly, without KaviMain: the single-parser command checks the whole
  // address, any other command only up to the index. blockSize 4 is set for both.
  uint16_t gateTypes[KAVI_GATE_COUNT];
  kavi::FillDefaultGateTypes(gateTypes);
  ParseRequest request{};
  request.address = address;
  request.dataType = dataType;
  request.blockSize = 4;
  bool ok = true;
  for (auto _ : state) {
    // `ok &=` keeps one failure anywhere in the loop visible after it ends.
    ok &= kavi::ParseAddress(gateTypes, request,
                             command == KAVI_SINGLE_ADDRESS_PARSER
                                 ? kavi::AddressCheck::kEverything
                                 : kavi::AddressCheck::kUpToIndex) == KAVI_OK;
    benchmark::DoNotOptimize(request);
  }
  CheckQuiet(state, ok);
}

void ParserCommandBench(benchmark::State& state, const char* address,
                        uint32_t dataType) {
  // Goes through KaviMain on a started driver, so it times the command dispatch as well as the
  // parse.
  Driver driver;
  ParseRequest request{};
  request.address = address;
  request.dataType = dataType;
  bool ok = driver.Start();
  for (auto _ : state) {
    ok &= driver.Call(KAVI_SINGLE_ADDRESS_PARSER, &request) == KAVI_OK;
    benchmark::DoNotOptimize(request);
  }
  CheckQuiet(state, ok);
}

// ---- Builders ---------------------------------------------------------------

IoRequest RequestFor(int32_t index, int32_t gateWidth) {
  // Station 1, matching the address byte of the canned replies.
  IoRequest request{};
  request.plcAddress = 0x01;
  request.paramIndex = index;
  request.gateWidth = gateWidth;
  return request;
}

void ChecksumBench(benchmark::State& state) {
  // kReply32 has L = 10, so offset 4 and 10 bytes cover exactly the span its own checksum byte
  // sums.
  const Bytes bytes = kReply32;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        kavi::TelegramChecksum(bytes.data() + 4, static_cast<int32_t>(10)));
  }
}

void BuildLongBench(benchmark::State& state, int32_t index) {
  const IoRequest request = RequestFor(index, KAVI_GATE_16BIT);
  kavi::RequestBuffer telegram;
  int32_t length = 0;
  bool ok = true;
  for (auto _ : state) {
    // The builders report success as 0, not as KAVI_OK.
    ok &= kavi::BuildRequestLongSet(kavi::TargetOf(request), telegram,
                                    length) == 0;
    benchmark::DoNotOptimize(telegram);
  }
  CheckQuiet(state, ok);
}

void BuildShortBench(benchmark::State& state, int32_t index) {
  const IoRequest request = RequestFor(index, KAVI_GATE_16BIT);
  kavi::RequestBuffer telegram;
  int32_t length = 0;
  bool ok = true;
  for (auto _ : state) {
    ok &= kavi::BuildRequestShortSet(kavi::TargetOf(request), telegram,
                                     length) == 0;
    benchmark::DoNotOptimize(telegram);
  }
  CheckQuiet(state, ok);
}

// `count` serves both as the gate width in the request and as the number of data bytes: 2 for the
// 16-bit case, 1 for the 8-bit case.
void BuildWriteBench(benchmark::State& state, int32_t index, int32_t count) {
  const IoRequest request = RequestFor(index, count);
  const uint8_t data[2] = {0x34, 0x12};
  kavi::RequestBuffer telegram;
  int32_t length = 0;
  bool ok = true;
  for (auto _ : state) {
    ok &= kavi::BuildRequestWrite(kavi::TargetOf(request), data, count,
                                  telegram, length) == 0;
    benchmark::DoNotOptimize(telegram);
  }
  CheckQuiet(state, ok);
}

// ---- Receivers --------------------------------------------------------------

void ReceiveBench(benchmark::State& state, int32_t index, int32_t gateWidth,
                  const Bytes* reply, bool shortReply) {
  Driver driver;
  bool ok = driver.Start();
  const IoRequest request = RequestFor(index, gateWidth);
  for (auto _ : state) {
    // The receiver consumes the input, so the reply is queued again before every call; nothing is
    // written, so no canned replies are needed.
    PortQueueInput(*reply);
    const int32_t result = shortReply
                               ? kavi::ReceiveShortSet(request, driver.block,
                                                       driver.block.rxBuffer)
                               : kavi::ReceiveLongSet(request, driver.block,
                                                      driver.block.rxBuffer);
    ok &= result == kavi::kReplyOk;
    PortOperationDone();
  }
  CheckQuiet(state, ok);
}

// ---- Whole commands through KaviMain ----------------------------------------

void CommandBench(benchmark::State& state, uint32_t command,
                  const char* address, uint32_t dataType, bool block,
                  uint16_t writeValue, std::vector<const Bytes*> replies) {
  // If Start or Declare fails, ok stays false and the benchmark is skipped afterwards with
  // "operation failed" or the driver's message.
  Driver driver;
  Variable variable;
  bool ok =
      driver.Start() && Declare(driver, address, dataType, block, variable);
  // The value to write goes at offset 2 of the slot, where a 16-bit value is placed in the slot.
  std::memcpy(variable.slot + 2, &writeValue, sizeof writeValue);
  std::vector<Bytes> lineReplies;
  for (const Bytes* reply : replies) lineReplies.push_back(*reply);
  // The reply cycle is not reset between iterations, so it stays in step only while each command
  // sends exactly as many telegrams as there are replies. For single_write_bit, the first write
  // gets kReply16 and the second kReplyAck.
  PortReplyToWrites(lineReplies);
  for (auto _ : state) {
    ok &= driver.Call(command, &variable.request) == KAVI_OK;
    benchmark::DoNotOptimize(variable.slot);
    PortOperationDone();
  }
  CheckQuiet(state, ok);
}

// Each name becomes the <name> part of the printed "micro.<double>.<name>.ns" line.
void Register() {
  using benchmark::RegisterBenchmark;
  // Address strings.
  RegisterBenchmark("address.parse_16bit", ParseAddressBench, "0110",
                    KAVI_TYPE_UINT16, KAVI_SINGLE_ADDRESS_PARSER);
  RegisterBenchmark("address.parse_bit", ParseAddressBench, "011003",
                    KAVI_TYPE_BIT, KAVI_SINGLE_ADDRESS_PARSER);
  RegisterBenchmark("address.parse_32bit", ParseAddressBench, "0121",
                    KAVI_TYPE_INT32, KAVI_SINGLE_ADDRESS_PARSER);
  RegisterBenchmark("address.parse_block", ParseAddressBench, "01F0",
                    KAVI_TYPE_INT16, KAVI_BLOCK_ADDRESS_PARSER);
  RegisterBenchmark("address.single_parser_command", ParserCommandBench, "0110",
                    KAVI_TYPE_UINT16);
  // Telegrams.
  RegisterBenchmark("telegram.checksum_10_bytes", ChecksumBench);
  RegisterBenchmark("telegram.build_read_long", BuildLongBench, 0x10);
  RegisterBenchmark("telegram.build_read_long_no_extension", BuildLongBench,
                    0x35);
  RegisterBenchmark("telegram.build_short_cycle_value", BuildShortBench, 0xF0);
  RegisterBenchmark("telegram.build_short_reset", BuildShortBench, 0xF4);
  RegisterBenchmark("telegram.build_short_status", BuildShortBench, 0xF5);
  RegisterBenchmark("telegram.build_write_16bit", BuildWriteBench, 0x10, 2);
  RegisterBenchmark("telegram.build_write_8bit", BuildWriteBench, 0x35, 1);
  // Receivers, a correct reply waiting in memory.
  RegisterBenchmark("receive.long_parameter16", ReceiveBench, 0x10,
                    KAVI_GATE_16BIT, &kReply16, false);
  RegisterBenchmark("receive.long_parameter8", ReceiveBench, 0x35,
                    KAVI_GATE_8BIT, &kReply8, false);
  RegisterBenchmark("receive.long_parameter32", ReceiveBench, 0x21,
                    KAVI_GATE_32BIT, &kReply32, false);
  RegisterBenchmark("receive.long_cycle_values", ReceiveBench, 0xF0,
                    KAVI_GATE_16BIT, &kReplyCycle, false);
  RegisterBenchmark("receive.short_status", ReceiveBench, 0xF5, KAVI_GATE_8BIT,
                    &kReplyStatus, true);
  RegisterBenchmark("receive.short_write_ack", ReceiveBench, 0x10,
                    KAVI_GATE_16BIT, &kReplyAck, true);
  // Whole commands: purge, send, receive, store.
  RegisterBenchmark("command.single_read_parameter16", CommandBench,
                    KAVI_SINGLE_READ, "0110", KAVI_TYPE_UINT16, false, 0,
                    std::vector<const Bytes*>{&kReply16});
  RegisterBenchmark("command.single_read_parameter8", CommandBench,
                    KAVI_SINGLE_READ, "0135", KAVI_TYPE_UINT16, false, 0,
                    std::vector<const Bytes*>{&kReply8});
  RegisterBenchmark("command.single_read_parameter32", CommandBench,
                    KAVI_SINGLE_READ, "0121", KAVI_TYPE_INT32, false, 0,
                    std::vector<const Bytes*>{&kReply32});
  RegisterBenchmark("command.single_read_bit", CommandBench, KAVI_SINGLE_READ,
                    "011003", KAVI_TYPE_BIT, false, 0,
                    std::vector<const Bytes*>{&kReply16});
  RegisterBenchmark("command.single_read_cycle_value", CommandBench,
                    KAVI_SINGLE_READ, "01F0", KAVI_TYPE_INT16, false, 0,
                    std::vector<const Bytes*>{&kReplyCycle});
  RegisterBenchmark("command.single_read_status", CommandBench,
                    KAVI_SINGLE_READ, "01F5", KAVI_TYPE_UINT16, false, 0,
                    std::vector<const Bytes*>{&kReplyStatus});
  RegisterBenchmark("command.block_read", CommandBench, KAVI_BLOCK_READ, "01F0",
                    KAVI_TYPE_INT16, true, 0,
                    std::vector<const Bytes*>{&kReplyCycle});
  RegisterBenchmark("command.single_write_16bit", CommandBench,
                    KAVI_SINGLE_WRITE, "0110", KAVI_TYPE_UINT16, false, 0x1234,
                    std::vector<const Bytes*>{&kReplyAck});
  RegisterBenchmark("command.single_write_bit", CommandBench, KAVI_SINGLE_WRITE,
                    "011003", KAVI_TYPE_BIT, false, 1,
                    std::vector<const Bytes*>{&kReply16, &kReplyAck});
}

// "micro.<double>.<name>.ns: <value>" per benchmark; errors to stderr.
// With repetitions, the median of them (the other aggregates and the single
// repetitions are left out).
class NameValueReporter : public benchmark::BenchmarkReporter {
 public:
  // Returning true lets the run go ahead.
  bool ReportContext(const Context&) override { return true; }

  // When the batch holds aggregates, only the median aggregate is printed; errored runs are always
  // reported on stderr and mark the whole program as failed.
  void ReportRuns(const std::vector<Run>& runs) override {
    bool aggregated = false;
    for (const Run& run : runs) {
      aggregated = aggregated || run.run_type == Run::RT_Aggregate;
    }
    for (const Run& run : runs) {
      if (run.error_occurred) {
        std::fprintf(stderr, "%s: %s\n", run.benchmark_name().c_str(),
                     run.error_message.c_str());
        failed = true;
        continue;
      }
      if (aggregated && (run.run_type != Run::RT_Aggregate ||
                         run.aggregate_name != "median")) {
        continue;
      }
      // Converts from the run's unit to nanoseconds: with the unit in microseconds the factor is
      // 1e9 / 1e6, so 2.5 becomes 2500.0.
      std::printf("micro.%s.%s.ns: %.1f\n", PortDoubleName(),
                  run.run_name.str().c_str(),
                  run.GetAdjustedRealTime() *
                      benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                      benchmark::GetTimeUnitMultiplier(run.time_unit));
      // Each figure is flushed at once so that it appears immediately, even if a later benchmark
      // hangs or crashes.
      std::fflush(stdout);
    }
  }

  bool failed = false;
};

}  // namespace
}  // namespace kaviros::bench

// The driver's error reporting lands here: it keeps the formatted text and counts the call, so
// CheckQuiet can fail a benchmark that produced any report.
extern "C" int32_t melbax_err(int32_t, const char* format, ...) {
  using namespace kaviros::bench;
  va_list args;
  va_start(args, format);
  std::vsnprintf(lastMessage, sizeof lastMessage, format, args);
  va_end(args);
  ++messages;
  return 0;
}

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Arguments the library does not recognise end the program with 2 before anything runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  kaviros::bench::Register();
  kaviros::bench::NameValueReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // 1 when any benchmark reported an error, otherwise 0.
  return reporter.failed ? 1 : 0;
}
