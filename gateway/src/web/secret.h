// The web door's secrets: the token from the plant file and the sessions a
// browser holds after one request that carried it, so that the token never
// rides in a URL.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace gateway::web {

// Whether `given` is `token`, in the same time whatever either holds: both
// are hashed first and the digests compared in constant time.
bool SameSecret(std::string_view given, std::string_view token);

// The credentials of "Authorization: Bearer <token>"; the scheme's case
// does not count. Empty when the header holds none.
std::string BearerToken(std::string_view authorization);

// The value of cookie `name` in a Cookie header; empty when absent.
std::string CookieValue(std::string_view header, std::string_view name);

inline constexpr std::string_view kSessionCookie = "kaviros_session";
inline constexpr auto kSessionLife = std::chrono::hours(12);
// The oldest session makes room for a new one.
inline constexpr size_t kMaxSessions = 64;

class Sessions {
 public:
  using Clock = std::chrono::steady_clock;
  // A new session's id (random, hexadecimal); nullopt when the system
  // gives no random bytes.
  std::optional<std::string> Open(Clock::time_point now = Clock::now());
  bool Valid(std::string_view id, Clock::time_point now = Clock::now()) const;

 private:
  mutable std::mutex mutex_;
  // By the digest of the id, so that a lookup's time tells nothing of it.
  std::map<std::string, Clock::time_point> until_;
};

}  // namespace gateway::web

namespace gateway::web {

// SHA-256 of `text` in base64, as a Content-Security-Policy source names
// an inline script or style.
std::string Sha256Base64(std::string_view text);

}  // namespace gateway::web
