// What the web door takes from a request, as pure functions over its
// headers: which Host may be named, which Origin may write, which body
// type a write must have, and the status each write verdict gets.
#pragma once

#include <string>
#include <string_view>

#include "core/write_verdict.h"
#include "plant/plant.h"

namespace gateway::web {

// Whether a Host header names this gateway: its listen address, a loopback
// name (localhost, 127.0.0.1, [::1]) or one of [http] hosts, with any
// port. Any other name is how a rebound DNS name reaches loopback.
bool HostAllowed(std::string_view host, const HttpConfig& config);

// Whether an Origin header is the page's own: http or https and the same
// host and port as the Host header. "null" and other schemes are not.
bool SameOrigin(std::string_view origin, std::string_view host);

// Whether a Content-Type is application/json (parameters allowed). A page
// of another origin cannot send it without a preflight, which is never
// approved.
bool IsJson(std::string_view contentType);

// The HTTP status of a write's verdict: 202 queued, 200 answered again,
// 400 unreadable, 403 not allowed, 404 unknown, 422 out of range, 503 busy.
int VerdictStatus(Verdict verdict);

}  // namespace gateway::web
