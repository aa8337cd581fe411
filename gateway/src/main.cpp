// melbax-gateway: publishes controller values to an MQTT broker and takes
// verified writes from it.
#include <mosquitto.h>
#include <pthread.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>

#include "common/log.h"
#include "gateway.h"
#include "modbus/register_map.h"
#include "plant/plant.h"
#include "plant/store_section.h"
#include "sparkplug/model.h"
#include "web/web_server.h"

namespace {

// Exit status for bad arguments or a bad plant file; a failure to start returns 1.
constexpr int kBadPlant = 2;

// Either a plant that parsed and whose addresses the driver accepted, or the text saying why not.
struct Loaded {
  std::optional<gateway::Plant> plant;
  std::string error;
};

// Used both at start and on every SIGHUP, so a reload passes the same checks. A refusal from
// DeclareAddresses counts as a failure, like a parse error.
Loaded Load(const std::string& path,
            const std::shared_ptr<const melbax::Driver>& driver) {
  gateway::PlantResult read = gateway::ReadPlant(path);
  if (!read.plant) return {std::nullopt, read.error};
  std::string refused = gateway::DeclareAddresses(*read.plant, driver);
  if (!refused.empty()) return {std::nullopt, refused};
  return {std::move(read.plant), {}};
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Publishes the values of R2600/R2601 controllers to an MQTT broker and "
      "takes verified writes from it, as the plant file says.",
      "melbax-gateway"};
  std::string plantFile;
  std::string checkFile;
  std::string driverPath;
  std::string logLevel = "info";
  bool readOnly = false;
  app.add_option("plant", plantFile, "the plant file (TOML)");
  app.add_option("--check", checkFile,
                 "check this plant file, say what would be polled, and exit");
  app.add_flag("--read-only", readOnly, "refuse every write request");
  app.add_option("--driver", driverPath,
                 "the driver library (default: $KAVIROS_DRIVER, else the "
                 "one beside libmelbax)");
  app.add_option("--log-level", logLevel, "error, warning, info or debug")
      ->check(CLI::IsMember({"error", "warning", "info", "debug"}));
  app.set_version_flag("--version", "melbax-gateway " KAVIROS_VERSION);
  app.footer(
      "Exit status: 0 stopped by SIGTERM or SIGINT (or --check passed); 1 "
      "could not start; 2 bad arguments or plant file.\nSIGHUP reads the "
      "plant file again; one with errors is refused and the plant runs on.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help, the version or the parse error. A status of 0 (help or version)
    // stays 0, and any other status becomes kBadPlant.
    const int status = app.exit(e);
    return status == 0 ? 0 : kBadPlant;
  }
  // The IsMember check limits logLevel to the four names, so LevelFromName's result is
  // dereferenced without a test.
  gateway::SetLogLevel(*gateway::LevelFromName(logLevel));
  // With both given, the --check file is the one loaded.
  const std::string path = checkFile.empty() ? plantFile : checkFile;
  if (path.empty()) {
    std::cerr << "melbax-gateway: give a plant file (or --check FILE); see "
                 "--help\n";
    return kBadPlant;
  }
  std::string error;
  const std::shared_ptr<const melbax::Driver> driver = melbax::Driver::Load(
      driverPath.empty() ? melbax::DefaultDriverPath() : driverPath, error);
  if (!driver) {
    std::cerr << "melbax-gateway: cannot load the driver: " << error << "\n";
    return 1;
  }
  Loaded loaded = Load(path, driver);
  if (!loaded.plant) {
    std::cerr << loaded.error << "\n";
    return kBadPlant;
  }
  // Check mode runs the checks a start would meet later and prints what would run. It returns
  // before any Gateway is built, with 0 only if every check passed.
  if (!checkFile.empty()) {
    if (loaded.plant->http) {
      const std::string refused =
          gateway::web::WebServer::ListenRefusal(*loaded.plant->http);
      if (!refused.empty()) {
        std::cerr << path << ": " << refused << "\n";
        return kBadPlant;
      }
    }
    std::cout << gateway::DescribePlant(*loaded.plant);
    if (const auto& store = loaded.plant->store) {
      std::cout << gateway::DescribeStore(*store, loaded.plant->name);
      // The start runs on without its journal; the check says why.
      const std::string why =
          gateway::JournalFolderError(*store, loaded.plant->name);
      if (!why.empty()) {
        std::cerr << path << ": " << why << "\n";
        return kBadPlant;
      }
    }
    if (loaded.plant->broker.profile == gateway::Profile::kSparkplug) {
      std::cout << gateway::sparkplug::DescribeEdgeNode(*loaded.plant);
    }
    std::cout << gateway::modbus::DescribeMap(*loaded.plant);
    std::cout << path << ": ok\n";
    return 0;
  }

  // Signals are taken by this thread alone, with sigwait.
  sigset_t signals;
  sigemptyset(&signals);
  for (const int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, s);
  // Blocked before any thread is made, so every later thread inherits the mask and these signals
  // reach only sigwait below.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A write to a closed socket then returns an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  mosquitto_lib_init();
  int status = 0;
  {
    gateway::Gateway gateway(driver, readOnly);
    if (!gateway.Start(*loaded.plant, error)) {
      gateway::Log(gateway::Level::kError, error);
      status = 1;
    }
    // SIGTERM or SIGINT ends the loop with status 0. A SIGHUP whose file Load refuses leaves the
    // plant unchanged, while a failed Reload ends the loop with status 1.
    while (status == 0) {
      int signal = 0;
      // A failed sigwait just waits again.
      if (sigwait(&signals, &signal) != 0) continue;
      if (signal != SIGHUP) {
        gateway::Log(gateway::Level::kInfo,
                     std::string("stopping on ") +
                         (signal == SIGINT ? "SIGINT" : "SIGTERM"));
        break;
      }
      Loaded again = Load(path, driver);
      if (!again.plant) {
        gateway::Log(
            gateway::Level::kError,
            "reload refused, the plant runs on unchanged: " + again.error);
        continue;
      }
      if (!gateway.Reload(*again.plant, error)) {
        gateway::Log(gateway::Level::kError, error);
        status = 1;
      }
    }
    // Stop runs even after a failed Start, and the scope ends the gateway before
    // mosquitto_lib_cleanup.
    gateway.Stop();
  }
  mosquitto_lib_cleanup();
  gateway::Log(gateway::Level::kInfo, "stopped");
  return status;
}
