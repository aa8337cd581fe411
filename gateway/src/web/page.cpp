/*
 * Serves the gateway's single status page as one compile-time string, and a
 * Content-Security-Policy that allows exactly its inline style and script. The page's script
 * checks /api/state, then follows /api/events and renders each message, rebuilding the tables only
 * when the lines, stations, variables or their writability change. Writes go as JSON POSTs to
 * /api/lines/<line>/<variable>/set, and the page keeps its own refusals, up to 20, beside the
 * server's results. On 401 it shows a sign-in form that posts the token to /api/session; after
 * other errors it reopens the stream after a wait that doubles from 1 s up to 30 s.
 */
#include "web/page.h"

#include "web/secret.h"

namespace gateway::web {
namespace {

// Elements the browser test finds carry data-line, data-variable and
// data-station; what changes is text or data-state, never the layout.
constexpr std::string_view kPage = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>melbax-gateway</title>
<style>
body { font: 14px/1.4 system-ui, sans-serif; margin: 0; background: #f4f5f7; color: #1d2330; }
header { background: #1d2330; color: #fff; padding: 10px 18px; display: flex; gap: 18px; align-items: baseline; flex-wrap: wrap; }
header h1 { font-size: 18px; margin: 0; }
main { padding: 12px 18px; }
section { background: #fff; border-radius: 6px; padding: 10px 14px; margin-bottom: 14px; box-shadow: 0 1px 2px #0002; }
h2 { font-size: 16px; margin: 0 0 6px; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: 3px 8px; border-bottom: 1px solid #e4e6ea; vertical-align: middle; }
th { font-weight: 600; color: #555; font-size: 12px; }
.num { text-align: right; font-variant-numeric: tabular-nums; }
.chip { display: inline-block; padding: 0 8px; border-radius: 9px; font-size: 12px; background: #ddd; }
[data-state="good"], [data-state="ok"], [data-state="connected"], [data-state="live"] { background: #c8efd0; color: #0c5a1e; }
[data-state="stale"], [data-state="failing"], [data-state="reconnecting"] { background: #ffe8a8; color: #6a4b00; }
[data-state="failed"], [data-state="port-lost"], [data-state="disconnected"], [data-state="refused"] { background: #ffd0cc; color: #7a1008; }
.stations span { margin-right: 8px; }
svg.trend { width: 160px; height: 30px; background: #f8f9fb; }
svg.trend polyline { fill: none; stroke: #2a62c9; stroke-width: 1.5; }
form.write { display: flex; gap: 4px; }
form.write input { width: 80px; }
.muted { color: #777; font-size: 12px; }
</style>
</head>
<body>
<header>
<h1 id="gateway">melbax-gateway</h1>
<span>broker <span id="broker-address"></span> <span class="chip" id="broker-state" data-state="">?</span></span>
<span class="muted" id="broker-reconnects"></span>
<span class="muted" id="store"></span>
<span class="muted" id="mode"></span>
<span>page <span class="chip" id="live" data-state="reconnecting">connecting</span></span>
</header>
<main>
<section id="signin" hidden>
<h2>Sign in</h2>
<form id="signin-form"><input type="password" id="token" autocomplete="current-password" aria-label="token">
<button type="submit">sign in</button> <span class="muted" id="signin-note"></span></form>
</section>
<div id="lines"></div>
<section>
<h2>Recent writes</h2>
<table><thead><tr><th>time</th><th>variable</th><th>result</th><th class="num">value</th><th>id</th><th>error</th></tr></thead>
<tbody id="results"></tbody></table>
</section>
</main>
<script>
"use strict";
let layout = "";
let state = null;
const local = [];  // refusals the web server gave itself
let sent = 0;

function make(tag, attrs, ...kids) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  for (const k of kids) e.append(k);
  return e;
}
function number(v) {
  return v === null || v === undefined ? "\u2013" : String(Number(v.toPrecision(6)));
}
function age(s) {
  if (s === null || s === undefined) return "\u2013";
  return s < 60 ? s.toFixed(1) + " s" : (s / 60).toFixed(1) + " min";
}
function find(sel) { return document.querySelector(sel); }
function key(line, v) { return '[data-line="' + CSS.escape(line) + '"][data-variable="' + CSS.escape(v) + '"]'; }

function build(s) {
  const root = find("#lines");
  root.replaceChildren();
  for (const line of s.lines) {
    const stations = make("div", {class: "stations"});
    for (const st of line.stations) {
      stations.append(make("span", {}, "station " + st.station + " (" + st.device + ") ",
        make("span", {class: "chip", "data-line": line.name, "data-station": st.station, "data-state": st.state}, st.state),
        " ", make("span", {class: "muted", "data-line": line.name, "data-station-age": st.station}, "")));
    }
    const body = make("tbody");
    for (const v of line.variables) {
      const row = make("tr", {"data-line": line.name, "data-variable": v.name});
      const form = make("td");
      if (v.writable) {
        const f = make("form", {class: "write"});
        const input = make("input", {type: "number", step: "any", name: "value", "aria-label": "value for " + v.name});
        const note = make("span", {class: "muted note", role: "status"});
        f.append(input, make("button", {type: "submit"}, "write"), note);
        f.addEventListener("submit", ev => {
          ev.preventDefault();
          // An empty or unreadable box reads as 0 to Number(): never sent.
          const text = input.value.trim();
          const value = Number(text);
          if (input.validity.badInput) note.textContent = "not a number: nothing sent";
          else if (text === "") note.textContent = "enter a number: nothing sent";
          else if (!Number.isFinite(value)) note.textContent = "not a finite number: nothing sent";
          else { note.textContent = ""; write(line.name, v.name, value); }
        });
        form.append(f);
      }
      row.append(make("td", {}, v.name), make("td", {class: "num value"}), make("td", {}, v.unit),
        make("td", {}, make("span", {class: "chip quality", "data-state": ""})), make("td", {class: "num age"}),
        make("td", {}, document.createElementNS("http://www.w3.org/2000/svg", "svg")), form,
        make("td", {class: "muted error"}));
      row.querySelector("svg").setAttribute("class", "trend");
      row.querySelector("svg").setAttribute("viewBox", "0 0 160 30");
      body.append(row);
    }
    const head = make("tr", {}, ...["variable", "value", "unit", "quality", "age", "last 5 min", "write", ""].map(t => make("th", {}, t)));
    root.append(make("section", {"data-line": line.name},
      make("h2", {}, "line " + line.name + " ", make("span", {class: "chip health", "data-line": line.name, "data-state": ""}), " ",
        make("span", {class: "muted"}, line.port + " "), make("span", {class: "muted counts"})),
      stations, make("table", {}, make("thead", {}, head), body)));
  }
}

function trend(svg, points) {
  svg.replaceChildren();
  if (points.length < 2) return;
  let lo = Infinity, hi = -Infinity;
  for (const [, v] of points) { lo = Math.min(lo, v); hi = Math.max(hi, v); }
  if (hi === lo) { hi += 1; lo -= 1; }
  const xy = points.map(([t, v]) => (160 + t / 300 * 160).toFixed(1) + "," + (28 - (v - lo) / (hi - lo) * 26).toFixed(1));
  const line = document.createElementNS("http://www.w3.org/2000/svg", "polyline");
  line.setAttribute("points", xy.join(" "));
  svg.append(line);
}

function render(s) {
  state = s;
  const shape = JSON.stringify(s.lines.map(l => [l.name, l.stations.map(x => x.station), l.variables.map(v => [v.name, v.writable])]));
  if (shape !== layout) { build(s); layout = shape; }
  find("#gateway").textContent = "melbax-gateway " + s.gateway.name;
  document.title = "melbax-gateway " + s.gateway.name;
  find("#broker-address").textContent = s.broker.address + " (" + s.gateway.profile + ")";
  const b = find("#broker-state");
  b.dataset.state = s.broker.connected ? "connected" : "disconnected";
  b.textContent = b.dataset.state;
  find("#broker-reconnects").textContent = s.broker.reconnects + " reconnects";
  find("#store").textContent = !s.store ? "" :
    "journal: " + s.store.values + " values waiting" +
    (s.store.values > 0 ? ", oldest " + Math.round(s.store.oldestAgeS) + " s old" : "") +
    (s.store.evicted > 0 ? ", " + s.store.evicted + " evicted at the bounds" : "") +
    (s.store.corrupt > 0 ? ", " + s.store.corrupt + " lost to a damaged file" : "");
  find("#mode").textContent = s.gateway.readOnly ? "read-only" : s.gateway.httpWrites ? "writes from this page allowed" : "writes from this page off";
  for (const line of s.lines) {
    const h = find('.health[data-line="' + CSS.escape(line.name) + '"]');
    const hs = line.health ? line.health.state : "";
    h.dataset.state = hs; h.textContent = hs || "\u2013";
    const c = line.counters;
    find('section[data-line="' + CSS.escape(line.name) + '"] .counts').textContent =
      c.transactions + " transactions, " + c.failures + " failures, " + c.retries + " retries, " +
      line.writesWaiting + " writes waiting";
    for (const st of line.stations) {
      const e = find('.chip[data-line="' + CSS.escape(line.name) + '"][data-station="' + st.station + '"]');
      e.dataset.state = st.state; e.textContent = st.state + (st.slow ? ", polled slowly" : "");
      find('[data-line="' + CSS.escape(line.name) + '"][data-station-age="' + st.station + '"]').textContent =
        st.ageS === null ? "" : "answered " + age(st.ageS) + " ago";
    }
    for (const v of line.variables) {
      const row = find("tr" + key(line.name, v.name));
      row.querySelector(".value").textContent = number(v.value);
      const q = row.querySelector(".quality");
      q.dataset.state = v.quality || ""; q.textContent = v.quality || "\u2013";
      row.querySelector(".age").textContent = age(v.ageS);
      row.querySelector(".error").textContent = v.error ? v.cause + ": " + v.error : "";
      trend(row.querySelector("svg"), v.trend);
    }
  }
  results();
}

function results() {
  const rows = [];
  for (const r of (state ? state.results : [])) {
    const x = r.result;
    rows.push({at: r.at, name: r.line + "/" + r.variable, state: x.ok && x.verified ? "ok" : "refused",
      text: x.cause, value: x.value, id: x.id, error: x.error});
  }
  rows.push(...local);
  rows.sort((a, b) => (a.at < b.at ? 1 : a.at > b.at ? -1 : 0));
  const body = find("#results");
  body.replaceChildren(...rows.slice(0, 20).map(r => make("tr", {"data-id": String(r.id ?? "")},
    make("td", {class: "muted"}, r.at), make("td", {}, r.name),
    make("td", {}, make("span", {class: "chip result", "data-state": r.state}, r.text)),
    make("td", {class: "num"}, number(r.value)), make("td", {class: "muted"}, String(r.id ?? "")),
    make("td", {class: "muted"}, r.error || ""))));
}

async function write(line, variable, value) {
  const id = "page-" + Date.now().toString(36) + "-" + (++sent);
  let refusal = null;
  try {
    const res = await fetch("/api/lines/" + encodeURIComponent(line) + "/" + encodeURIComponent(variable) + "/set",
      {method: "POST", headers: {"Content-Type": "application/json"}, body: JSON.stringify({value: value, id: id})});
    if (res.status === 401) signin("the session ended: sign in again");
    if (res.status !== 202) refusal = "HTTP " + res.status + ": " + ((await res.json()).error || "");
  } catch (e) {
    refusal = String(e);
  }
  if (refusal !== null) {
    local.unshift({at: new Date().toISOString(), name: line + "/" + variable, state: "refused",
      text: "refused", value: value, id: id, error: refusal});
    local.length = Math.min(local.length, 20);
    results();
  }
}

// The stream is opened again after any error (a refusal, a restart, a
// lost network), sooner at first, at most every 30 s; meanwhile the page
// says plainly that what it shows is not live.
let events = null;
let backoff = 1000;
function shown(state, text) {
  const live = find("#live");
  live.dataset.state = state; live.textContent = text;
}
function signin(note) {
  find("#signin").hidden = false;
  find("#signin-note").textContent = note;
  shown("disconnected", "disconnected: sign in");
}
async function listen() {
  if (events) { events.close(); events = null; }
  let status = 0;
  try { status = (await fetch("/api/state", {cache: "no-store"})).status; } catch (e) { status = 0; }
  if (status === 401) { signin("a token is needed"); return; }
  if (status !== 200) { retry(); return; }
  events = new EventSource("/api/events");
  events.onmessage = e => {
    backoff = 1000;
    shown("live", "live");
    render(JSON.parse(e.data));
  };
  events.onerror = () => retry();
}
function retry() {
  if (events) { events.close(); events = null; }
  shown("disconnected", "disconnected, trying again in " + Math.round(backoff / 1000) + " s");
  setTimeout(listen, backoff);
  backoff = Math.min(backoff * 2, 30000);
}
find("#signin-form").addEventListener("submit", async ev => {
  ev.preventDefault();
  const box = find("#token");
  let res = null;
  try {
    res = await fetch("/api/session", {method: "POST",
      headers: {"Content-Type": "application/json", "Authorization": "Bearer " + box.value}, body: "{}"});
  } catch (e) { res = null; }
  box.value = "";
  if (res && res.status === 200) {
    find("#signin").hidden = true;
    backoff = 1000;
    listen();
  } else {
    find("#signin-note").textContent = res ? "refused (HTTP " + res.status + ")" : "no answer";
  }
});
listen();
</script>
</body>
</html>
)PAGE";

}  // namespace

// Returns a view of the static string: no copy is made, and the view stays valid for the program's
// life.
std::string_view Page() { return kPage; }

// Built on the first call, and every later call returns the same string. Because the hashes are
// taken from kPage itself, an edit to the page's style or script is picked up here without
// touching this function.
const std::string& PagePolicy() {
  // The lambda runs at once, so the static is initialised with the finished string; C++ runs that
  // initialisation only once, even when several threads make the first call together.
  static const std::string policy = [] {
    // Returns the text strictly between the first `open` tag and the next `close` after it,
    // newlines included. A hash source covers exactly an element's content, so a space or blank
    // line added inside the tags changes the hash, and these bytes must be taken as they are.
    const auto inner = [](std::string_view open, std::string_view close) {
      // kPage holds one <style> and one <script> element, so the first match of each is the one
      // hashed; any further inline script or style added to the page would have no hash in the
      // policy, and the browser would not run or apply it.
      const size_t from = kPage.find(open) + open.size();
      // The length is the close tag's position less the start of the content.
      return kPage.substr(from, kPage.find(close, from) - from);
    };
    // default-src 'none' refuses whatever no directive names. The hashed script-src and style-src
    // let only these two inline blocks run, so inline event-handler and style attributes are
    // refused; the script sets neither, using setAttribute only for classes, data-* and form
    // attributes, and addEventListener for events. connect-src 'self' lets its fetch and
    // EventSource reach this origin. form-action 'none' holds because both forms' submit handlers
    // call preventDefault. base-uri 'none' stops a <base> element from redirecting the relative
    // URLs the script fetches, and frame-ancestors 'none' keeps the page out of frames.
    return "default-src 'none'; script-src 'sha256-" +
           Sha256Base64(inner("<script>", "</script>")) +
           "'; style-src 'sha256-" +
           Sha256Base64(inner("<style>", "</style>")) +
           "'; connect-src 'self'; img-src 'self'; base-uri 'none'; "
           "form-action 'none'; frame-ancestors 'none'";
  }();
  // A reference to the static, so callers may keep it for the program's life.
  return policy;
}

}  // namespace gateway::web
