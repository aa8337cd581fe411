// The page the web server hands out at "/": HTML, style and script in one,
// drawing its trends as inline SVG, so that nothing is fetched from
// elsewhere. It reads /api/state and /api/events, and writes through the
// API.
#pragma once

#include <string>
#include <string_view>

namespace gateway::web {

std::string_view Page();

// The page's Content-Security-Policy: its own inline script and style by
// their digests, requests to this origin only, never framed.
const std::string& PagePolicy();

}  // namespace gateway::web
