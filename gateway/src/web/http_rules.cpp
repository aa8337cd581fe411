/*
 * Pure checks over request headers for the web server. HostPart is the one parser of "host[:port]"
 * text; HostAllowed compares its lower-cased host with the listen address, loopback names and
 * configured hosts, and SameOrigin requires it to succeed before comparing an Origin's authority
 * with the Host header.
 */
#include "web/http_rules.h"

#include <algorithm>
#include <cctype>

namespace gateway::web {
namespace {

std::string Lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  return lower;
}

// The host part of "host[:port]" (IPv6 in brackets), lower case; empty
// when the text is not of that shape.
std::string HostPart(std::string_view authority) {
  std::string_view host = authority;
  std::string_view port;
  // Bracketed IPv6 keeps its brackets: "[::1]:8080" gives host "[::1]"; anything after ']' other
  // than ":port" is refused.
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return {};
    host = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
    if (!port.empty() && !port.starts_with(':')) return {};
  } else if (const size_t colon = authority.find(':');
             colon != std::string_view::npos) {
    // Without brackets the first colon splits, so a bare "::1" leaves an empty host and is
    // refused.
    host = authority.substr(0, colon);
    port = authority.substr(colon);
  }
  if (!port.empty()) {
    port.remove_prefix(1);
    // Only the port's shape is checked: one to five digits.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string_view::npos) {
      return {};
    }
  }
  // These characters would bring in userinfo, a path, a query or a fragment.
  if (host.empty() ||
      host.find_first_of(" \t/\\@?#") != std::string_view::npos) {
    return {};
  }
  return Lower(host);
}

}  // namespace

bool HostAllowed(std::string_view host, const HttpConfig& config) {
  const std::string name = HostPart(host);
  if (name.empty()) return false;
  // Appended, not concatenated: g++ 12 at -O3 sees a false overlap in
  // "[" + std::string(...).
  std::string listen = Lower(config.host);
  // A listen address with a colon is taken as IPv6 and bracketed to match HostPart's form: "::1"
  // becomes "[::1]".
  if (listen.find(':') != std::string::npos) {
    listen = std::string("[").append(listen).append("]");
  }
  if (name == listen || name == "localhost" || name == "127.0.0.1" ||
      name == "[::1]") {
    return true;
  }
  // Configured hosts are lower-cased for each comparison; the port is already gone from `name`.
  return std::any_of(config.hosts.begin(), config.hosts.end(),
                     [&](const std::string& h) { return Lower(h) == name; });
}

bool SameOrigin(std::string_view origin, std::string_view host) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.size() > scheme.size() &&
        Lower(origin.substr(0, scheme.size())) == scheme) {
      const std::string_view authority = origin.substr(scheme.size());
      return !HostPart(authority).empty() && Lower(authority) == Lower(host);
    }
  }
  return false;
}

bool IsJson(std::string_view contentType) {
  // Parameters after ';' and trailing blanks are dropped: "Application/JSON ; charset=utf-8"
  // becomes "application/json".
  const std::string_view type = contentType.substr(
      0, std::min(contentType.find(';'), contentType.size()));
  const size_t end = type.find_last_not_of(" \t");
  return end != std::string_view::npos &&
         Lower(type.substr(0, end + 1)) == "application/json";
}

int VerdictStatus(Verdict verdict) {
  switch (verdict) {
    case Verdict::kQueued:
    case Verdict::kPending:
      return 202;
    case Verdict::kAnsweredAgain:
      return 200;
    case Verdict::kUnknown:
      return 404;
    case Verdict::kUnreadable:
    case Verdict::kRetained:
      return 400;
    case Verdict::kReadOnly:
    case Verdict::kNotWritable:
      return 403;
    case Verdict::kOutOfRange:
      return 422;
    case Verdict::kBusy:
      return 503;
  }
  // Reached only for a value outside the listed verdicts; with no default label, compilers can
  // warn when a verdict is left out of the switch.
  return 500;
}

}  // namespace gateway::web
