/*
 * Runs one melbax invocation in order: check the port name and any plant file, load the driver,
 * start it and declare each target, open the port, run the command, then end the instance. Start,
 * opening and End are each bracketed by setting the message view to hold and back to live, and on
 * failure the outcome goes to Held. worst_ collects the highest outcome severity through Worse,
 * and Run returns it as the exit status.
 */
#include "session.h"

#include <algorithm>
#include <filesystem>

#include "format.h"
#include "melbax/address.h"
#include "plant_writer.h"
#include "port_hint.h"

namespace melbax::tool {
namespace {

const char* const kSimulatorHint =
    "no controller at hand? start the simulator r2600-sim in another "
    "terminal and give the port it prints";

// The default path is found beside libmelbax, as .../bin/../lib/...: shown
// without the detour.
std::string CanonicalPath(const std::string& path) {
  std::error_code error;
  const std::filesystem::path canonical =
      std::filesystem::canonical(path, error);
  // If canonical fails, e.g. the file is gone, the path is shown as given.
  return error ? path : canonical.string();
}

}  // namespace

bool Session::LoadDriver() {
  // Without --driver the default path is used.
  const std::string path =
      o_.driverPath.empty() ? DefaultDriverPath() : o_.driverPath;
  std::string error;
  driver_ = Driver::Load(path, error);
  if (!driver_) {
    Error("cannot load the driver: " + error);
    Error("name the driver library with --driver PATH or KAVIROS_DRIVER");
    return false;
  }
  Note("driver " + driver_->path() + " (" + driver_->deviceName() + ")");
  instance_ = std::make_unique<Instance>(driver_);
  // Driver messages go to the view as they arrive; trace events are wired only with --trace.
  instance_->SetMessageObserver([this](const Message& m) { view_.Arrived(m); });
  if (o_.trace) {
    instance_->SetTraceSink([this](const TraceEvent& e) { view_.Trace(e); });
  }
  return true;
}

int Session::Info() {
  printer_.Info(*driver_, CanonicalPath(driver_->path()));
  return 0;
}

// Addresses are checked against the driver before the port is touched.
bool Session::Declare(std::vector<Variable>& variables) {
  view_.set(MessageView::Show::kHold);
  // Start is called here without a port, before any address is declared.
  const Outcome started = instance_->Start();
  view_.set(MessageView::Show::kLive);
  if (!started.ok()) {
    view_.Held(started);
    Error("the driver did not start (result " + std::to_string(started.result) +
          ")");
    Worse(started);
    return false;
  }
  // The first refused address ends the declaring; variables keep the order of the targets.
  for (const Target& target : o_.targets) {
    Variable variable;
    const Outcome declared =
        instance_->Declare(target.text, target.type(), variable);
    if (!declared.ok()) {
      Error("address " + target.text + " (" + DataTypeName(target.type()) +
            ") was refused (result " + std::to_string(declared.result) + ")");
      Worse(declared);
      return false;
    }
    variables.push_back(std::move(variable));
  }
  return true;
}

LineSettings GivenLine(const Options& o, const Driver& driver) {
  // e.g. a driver default of 4800 with --baud 9600 gives 9600 with the driver's data bits, parity
  // and stop bits.
  LineSettings line = driver.info().line;
  if (o.baud) line.baudRate = *o.baud;
  if (o.dataBits) line.byteSize = *o.dataBits;
  if (o.parity) line.parity = *o.parity;
  if (o.stopBits) line.stopBits = *o.stopBits;
  return line;
}

bool Session::OpenPort() {
  // A scan opens at the first of its settings; every other command at the line GivenLine builds.
  const LineSettings line = o_.command == Command::kScan && !o_.settings.empty()
                                ? o_.settings.front()
                                : GivenLine(o_, *driver_);
  const uint32_t timeout = ReplyTimeout(line);
  const PortConfig port{portName_, line, timeout};
  Note("port " + portName_ + ", " + FormatLine(port.line) +
       ", reply time-out " + std::to_string(timeout) + " ms");
  view_.set(MessageView::Show::kHold);
  const Outcome opened = instance_->Start(port);
  view_.set(MessageView::Show::kLive);
  if (opened.ok()) return true;
  view_.Held(opened);
  const PortDiagnosis diagnosis = DiagnosePort(portName_);
  Error("could not open port " + o_.port + " (result " +
        std::to_string(opened.result) + "): " + PortHint(diagnosis));
  // A busy port or one without permission has another cause, so the simulator hint is left out.
  if (diagnosis.trouble != PortTrouble::kBusy &&
      diagnosis.trouble != PortTrouble::kNoPermission) {
    Error(kSimulatorHint);
  }
  Worse(opened);
  return false;
}

void Session::Finish() {
  // With no instance there is nothing to end.
  if (!instance_) return;
  view_.set(MessageView::Show::kHold);
  const Outcome ended = instance_->End();
  view_.set(MessageView::Show::kLive);
  if (!ended.ok()) {
    view_.Held(ended);
    Error("closing the port failed (result " + std::to_string(ended.result) +
          ")");
    Worse(ended);
  }
}

int Session::Run() {
  // info needs no port; every other command must name one that DriverPortName accepts.
  if (o_.command != Command::kInfo) {
    if (o_.port.empty()) {
      Error("no port given: name one with --port, e.g. --port ttyUSB0");
      Error(kSimulatorHint);
      return kBadArguments;
    }
    std::string error;
    portName_ = DriverPortName(o_.port, error);
    if (portName_.empty()) {
      Error(error);
      return kBadArguments;
    }
  }
  // A file in the way is refused before a scan takes its time.
  if (!o_.plantPath.empty()) {
    const std::string trouble = NewFileTrouble(o_.plantPath);
    if (!trouble.empty()) {
      Error(trouble);
      return kBadArguments;
    }
  }
  if (!LoadDriver()) return kBadArguments;
  if (o_.command == Command::kInfo) return Info();
  if (portName_ != o_.port) Note("port " + o_.port + " is " + portName_);

  std::vector<Variable> variables;
  // Finish runs even when declaring or opening failed, so an instance that was started is still
  // ended.
  if (!Declare(variables) || !OpenPort()) {
    Finish();
    return worst_;
  }
  // The command's own return value is not used; Run returns worst_.
  switch (o_.command) {
    case Command::kRead:
    case Command::kBlock:
      Read(variables);
      break;
    case Command::kWrite:
      Write(variables.front());
      break;
    case Command::kStatus:
      Status();
      break;
    case Command::kReset:
      Reset();
      break;
    case Command::kMonitor:
      Monitor(variables);
      break;
    case Command::kScan:
      Scan();
      break;
    // help and version are answered by RunTool before a Session exists, and info returned above,
    // so these run nothing.
    case Command::kHelp:
    case Command::kVersion:
    case Command::kInfo:
      break;
  }
  Finish();
  return worst_;
}

}  // namespace melbax::tool
