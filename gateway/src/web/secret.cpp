/*
 * Checks the web door's secrets and keeps its browser sessions. BearerToken takes the token from
 * an Authorization header, and SameSecret compares it with the configured token by their SHA-256
 * digests, so the comparison always covers 32 bytes. Sessions::Open makes a random 64-hex-digit id
 * and stores its expiry under the id's digest. Valid looks an id up the same way, and a mutex
 * guards the map between server threads. CookieValue reads a session id back out of a Cookie
 * header, and Sha256Base64 uses the same digest to name inline script and style.
 */
#include "web/secret.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>

namespace gateway::web {
namespace {

using Digest = std::array<unsigned char, 32>;

Digest Sha256(std::string_view text) {
  Digest digest{};
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(),
                 nullptr) != 1) {
    // Without a digest nothing may match: a random one.
    RAND_bytes(digest.data(), static_cast<int>(digest.size()));
  }
  return digest;
}

// The 32 raw digest bytes become the map key, so keys are binary strings of fixed length.
std::string Key(std::string_view id) {
  const Digest d = Sha256(id);
  return std::string(d.begin(), d.end());
}

// The four-iterator std::equal compares lengths too: "Bearer" and "BEARER" match "bearer", but
// "bearers" does not.
bool EqualNoCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Only spaces and tabs are stripped; other whitespace stays part of the value.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

bool SameSecret(std::string_view given, std::string_view token) {
  const Digest a = Sha256(given);
  const Digest b = Sha256(token);
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Example: "  Bearer  abc " trims to "Bearer  abc", the space sits at 6, the scheme "Bearer"
// matches, and " abc" trims to "abc". A header with no space, such as "Bearer", gives an empty
// token.
std::string BearerToken(std::string_view authorization) {
  authorization = Trim(authorization);
  const size_t space = authorization.find(' ');
  if (space == std::string_view::npos) return {};
  if (!EqualNoCase(authorization.substr(0, space), "bearer")) return {};
  return std::string(Trim(authorization.substr(space + 1)));
}

// Pairs are split at ';', and the first pair whose trimmed name equals `name` exactly, case
// included, wins. Example: "a=1; kaviros_session = x" gives "x". Pairs without '=' are passed
// over.
std::string CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const size_t end = std::min(header.find(';'), header.size());
    const std::string_view pair = Trim(header.substr(0, end));
    const size_t equals = pair.find('=');
    if (equals != std::string_view::npos &&
        Trim(pair.substr(0, equals)) == name) {
      return std::string(Trim(pair.substr(equals + 1)));
    }
    // end + 1 steps past the ';'; on the last pair the min stops at size, which empties the header
    // and ends the loop.
    header.remove_prefix(std::min(end + 1, header.size()));
  }
  return {};
}

std::optional<std::string> Sessions::Open(Clock::time_point now) {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return std::nullopt;
  }
  // Each byte gives two digits, high nibble first, so 32 bytes make 64 characters; 0xa3 becomes
  // "a3".
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  std::lock_guard lock(mutex_);
  // Expired sessions go first, so a live session is only evicted when all kMaxSessions are still
  // live. Then the one with the earliest expiry makes room.
  std::erase_if(until_, [now](const auto& s) { return s.second <= now; });
  if (until_.size() >= kMaxSessions) {
    until_.erase(std::min_element(
        until_.begin(), until_.end(),
        [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
  // Only the digest is kept; the plain id leaves this class just once, as the return value.
  until_[Key(id)] = now + kSessionLife;
  return id;
}

bool Sessions::Valid(std::string_view id, Clock::time_point now) const {
  if (id.empty()) return false;
  std::lock_guard lock(mutex_);
  const auto found = until_.find(Key(id));
  // A session is valid strictly before its expiry, the same boundary at which Open erases it.
  return found != until_.end() && found->second > now;
}

}  // namespace gateway::web

namespace gateway::web {

std::string Sha256Base64(std::string_view text) {
  const Digest digest = Sha256(text);
  // Base64 of 32 bytes takes 4 * ceil(32 / 3) = 44 characters, plus the terminating zero that
  // EVP_EncodeBlock writes; n comes back as 44.
  std::array<unsigned char, 4 * ((32 + 2) / 3) + 1> out{};
  const int n = EVP_EncodeBlock(out.data(), digest.data(),
                                static_cast<int>(digest.size()));
  return std::string(reinterpret_cast<const char*>(out.data()),
                     static_cast<size_t>(n));
}

}  // namespace gateway::web
