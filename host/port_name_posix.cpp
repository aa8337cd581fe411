/*
 * Maps port names to the files the driver opens on POSIX. PathOf applies the driver's naming rule,
 * and PortDevice resolves that path so that two names of one device compare equal. DriverPortName
 * shortens a name through realpath until it fits the driver's field.
 */
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "melbax/instance.h"

namespace melbax {
namespace {

constexpr size_t kMaxName = KAVI_PORT_NAME_SIZE - 1;
constexpr std::string_view kDev = "/dev/";

// Only "." and "..", or names under them, count; ".x" does not, so PathOf puts it under /dev/.
bool RelativeToHere(const std::string& port) {
  return port == "." || port == ".." || port.starts_with("./") ||
         port.starts_with("../");
}

// The file the driver opens for a name: "NUL" is the null device, a name
// starting with '/' or '.' stands as written, any other lies under /dev/.
std::string PathOf(const std::string& port) {
  if (port == "NUL") return "/dev/null";
  if (RelativeToHere(port) || port.starts_with('/')) return port;
  return std::string(kDev) + port;
}

}  // namespace

std::string PortDevice(const std::string& port) {
  namespace fs = std::filesystem;
  const fs::path path = PathOf(port);
  std::error_code error;
  // If canonicalising fails, the absolute path is used instead, or the path itself if that also
  // fails, normalised lexically.
  fs::path device = fs::weakly_canonical(path, error);
  if (error) {
    device = fs::absolute(path, error);
    if (error) device = path;
    device = device.lexically_normal();
  }
  return device.string();
}

std::string DriverPortName(const std::string& port, std::string& error) {
  if (port.empty()) {
    error = "the port name is empty";
    return {};
  }
  const bool relative = RelativeToHere(port);
  // A short name comes back without being checked, while a relative one is always resolved,
  // however short it is.
  if (!relative && port.size() <= kMaxName) return port;

  const std::string path = PathOf(port);
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) {
    error = "cannot find port " + port + ": " + std::strerror(errno);
    return {};
  }
  const std::string real = resolved;
  if (real.size() <= kMaxName) return real;
  // A resolved path that is too long but lies under /dev/ comes back as the part after /dev/,
  // which the driver puts under /dev/ again.
  if (real.starts_with(kDev) && real.size() - kDev.size() <= kMaxName) {
    return real.substr(kDev.size());
  }
  error = "port " + port + " is " + real + ", longer than the " +
          std::to_string(kMaxName) +
          " characters the driver takes; link it from a shorter name";
  return {};
}

}  // namespace melbax
