// The status page: one self-contained HTML document (no external resource:
// styles, script and drawing are inline), readable from 360 px wide, in the
// light or dark scheme of the browser. The first history is embedded, so the
// page shows the node at once; the script then fetches /status.json and
// /history.json once per heartbeat period and draws again. Every text that
// comes from the node's data is put in with textContent, never as markup.
#include <string>
#include <string_view>

#include "statuspage/http.h"

namespace zorvik::statuspage {
namespace {

// Everything up to the node's data, ending inside a script element left open on purpose: pageHTML
// puts the JSON right behind it, so nothing may be added after that opening tag. The element's
// type is application/json, which keeps the browser from running it. The ids here are those the
// script in kTail looks up, and the colour rules for the state use the values of the history's
// state field as class names, so a rename must be made in both strings. The timeline's viewBox is
// 960 wide, as draw() assumes, and the 12 columns of the hours grid show its 24 cells in two rows.
constexpr std::string_view kHead = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<title>Zorvik validator node</title>
<style>
:root{--bg:#fafafa;--fg:#1b1b1b;--muted:#666;--card:#fff;--line:#ddd;--ok:#1a7f37;--bad:#c62828;--wait:#9a6700}
@media (prefers-color-scheme:dark){:root{--bg:#111418;--fg:#e6e6e6;--muted:#9aa0a6;--card:#1b1f24;--line:#2f353d;--ok:#3fb950;--bad:#f85149;--wait:#d29922}}
*{box-sizing:border-box}
body{margin:0;padding:12px;background:var(--bg);color:var(--fg);font:15px/1.4 system-ui,-apple-system,"Segoe UI",sans-serif}
main{max-width:960px;margin:0 auto}
h1{font-size:18px;margin:0 0 8px}
h2{font-size:15px;margin:0 0 6px}
section{background:var(--card);border:1px solid var(--line);border-radius:8px;padding:10px 12px;margin:0 0 12px}
#state{font-size:28px;font-weight:700;text-transform:uppercase;letter-spacing:.04em}
#state.online{color:var(--ok)}#state.failing{color:var(--bad)}#state.starting,#state.degraded{color:var(--wait)}
#state-text{color:var(--muted)}
dl{display:grid;grid-template-columns:max-content 1fr;gap:2px 12px;margin:0}
dt{color:var(--muted)}dd{margin:0;overflow-wrap:anywhere}
svg{width:100%;height:auto;display:block}
.beat.ok{fill:var(--ok)}.beat.fail{fill:var(--bad)}
.axis{fill:var(--muted);font-size:10px}
#hours{display:grid;grid-template-columns:repeat(12,1fr);gap:2px;margin-top:6px}
#hours div{font-size:11px;text-align:center;padding:2px 0;border-radius:3px;background:var(--line)}
table{width:100%;border-collapse:collapse;font-size:13px}
th,td{text-align:left;padding:3px 4px;border-bottom:1px solid var(--line);vertical-align:top}
td.note{overflow-wrap:anywhere}
.yes{color:var(--ok)}.no{color:var(--bad)}
.muted{color:var(--muted);font-size:12px}
@media (max-width:480px){body{padding:6px;font-size:14px}#state{font-size:24px}.dur{display:none}}
</style>
</head>
<body>
<main>
<h1>Zorvik validator node</h1>
<section>
<div id="state" class="starting">starting</div>
<div id="state-text"></div>
</section>
<section>
<dl>
<dt>Provider ID</dt><dd id="provider"></dd>
<dt>Public key</dt><dd id="key"></dd>
<dt>Version</dt><dd id="version"></dd>
<dt>Dispatcher</dt><dd id="dispatcher"></dd>
<dt>Uptime</dt><dd id="uptime"></dd>
<dt>Heartbeat period</dt><dd id="period"></dd>
<dt>Heartbeats</dt><dd id="counts"></dd>
<dt>Re-registrations</dt><dd id="rereg"></dd>
<dt>Epochs signed</dt><dd id="epochs"></dd>
</dl>
</section>
<section>
<h2>Heartbeats, last 24 hours</h2>
<svg id="timeline" viewBox="0 0 960 60" role="img" aria-label="heartbeat timeline"></svg>
<div id="hours"></div>
<div class="muted">Success per hour, oldest first. Hover a red mark for its error.</div>
</section>
<section>
<h2>Workload results</h2>
<table><thead><tr><th>Time</th><th>OK</th><th>Note</th><th class="dur">Duration</th></tr></thead>
<tbody id="results"></tbody></table>
</section>
<div class="muted" id="updated"></div>
</main>
<script type="application/json" id="history-data">)HTML";

// Closes the data element, then draws from it and keeps the page fresh. draw() maps the last 86400
// s onto 958 units, leaving room for a mark 2 wide: a beat 12 h old lands at x = 43200 / 86400 *
// 958 = 479 and in hour cell 12. A beat at this very moment would give cell 24, so the index is
// held to 23. refresh() sets its next timer only after the current fetches have ended, so two
// never overlap, and unless both answers are good the last history stays drawn. A period of 0
// waits 1 s, one of 7200 waits 3600 s.
constexpr std::string_view kTail = R"HTML(</script>
<script>
"use strict";
const SVG = "http://www.w3.org/2000/svg";
const $ = (id) => document.getElementById(id);
function put(id, text) { $(id).textContent = text; }
// The page's refresh waits at most this long, whatever the period: a
// browser's timer holds no more than 2^31 - 1 ms and fires at once beyond.
const MAX_REFRESH_SEC = 3600;
function refreshDelayMS(period) {
  return Math.min(MAX_REFRESH_SEC, Math.max(1, Number(period) || 1)) * 1000;
}
const two = (n) => String(n).padStart(2, "0");
// A time in UTC and, beside it, in the browser's own time zone.
function clock(iso) {
  if (!iso) return "never";
  const d = new Date(iso);
  const local = d.getFullYear() + "-" + two(d.getMonth() + 1) + "-" + two(d.getDate()) + " " +
      two(d.getHours()) + ":" + two(d.getMinutes()) + ":" + two(d.getSeconds());
  return iso.replace("T", " ").replace("Z", " UTC") + " (" + local + " local)";
}
function span(sec) {
  sec = Math.max(0, Math.floor(sec));
  const d = Math.floor(sec / 86400), h = Math.floor(sec % 86400 / 3600),
        m = Math.floor(sec % 3600 / 60), s = sec % 60;
  return (d ? d + "d " : "") + (d || h ? h + "h " : "") + (d || h || m ? m + "m " : "") + s + "s";
}
function draw(h, status) {
  const now = Date.parse(h.now) / 1000;
  const st = $("state");
  st.textContent = h.state;
  st.className = h.state;
  const src = h.batch_source;
  put("state-text", h.state === "failing" ? "failing since " + clock(h.state_since) +
      (h.failed_in_a_row ? " (" + h.failed_in_a_row + " heartbeats failed in a row)" : "") :
      h.state === "degraded" ? "the batch source cannot work since " + clock(h.state_since) +
      " (" + src.fault_kind + "): " + src.fault :
      h.state === "online" ? "last heartbeat " + clock(h.last_ok_at) : "waiting for the first heartbeat");
  put("provider", h.node.provider_id);
  put("key", h.node.public_key);
  put("version", h.node.version);
  put("dispatcher", h.node.dispatcher_url);
  put("uptime", span(now - Date.parse(h.node.started_at) / 1000));
  put("period", h.node.heartbeat_sec + " s");
  put("counts", h.heartbeats_ok + " ok, " + h.heartbeats_failed + " failed");
  put("rereg", h.reregistrations + (h.last_reregistration_at ? ", last " + clock(h.last_reregistration_at) : ""));
  put("epochs", h.epochs_signed.length ? h.epochs_signed.join(", ") : "none yet");
  if (status && status.last_heartbeat_ok === false && status.last_heartbeat_error)
    $("state-text").title = status.last_heartbeat_error;

  const svg = $("timeline");
  svg.replaceChildren();
  const from = now - 86400, width = 960;
  for (let k = 0; k <= 24; k += 6) {
    const t = document.createElementNS(SVG, "text");
    t.setAttribute("x", Math.min(width - 24, k * 40));
    t.setAttribute("y", 58);
    t.setAttribute("class", "axis");
    t.textContent = k === 24 ? "now" : "-" + (24 - k) + "h";
    svg.appendChild(t);
  }
  const hours = new Array(24).fill(null).map(() => [0, 0]);
  for (const [at, ok, ms, err] of h.beats) {
    if (at < from) continue;
    const r = document.createElementNS(SVG, "rect");
    r.setAttribute("x", ((at - from) / 86400 * (width - 2)).toFixed(2));
    r.setAttribute("y", ok ? 14 : 4);
    r.setAttribute("width", 2);
    r.setAttribute("height", ok ? 30 : 40);
    r.setAttribute("class", "beat " + (ok ? "ok" : "fail"));
    const title = document.createElementNS(SVG, "title");
    title.textContent = clock(new Date(at * 1000).toISOString().replace(/\.\d+Z$/, "Z")) +
        (ok ? " ok, " + ms + " ms" : " failed: " + (err >= 0 ? h.errors[err] : "(error text not kept)"));
    r.appendChild(title);
    svg.appendChild(r);
    const hour = Math.min(23, Math.floor((at - from) / 3600));
    hours[hour][ok ? 0 : 1]++;
  }
  const cells = $("hours");
  cells.replaceChildren();
  hours.forEach(([good, bad], i) => {
    const c = document.createElement("div");
    const n = good + bad;
    c.textContent = n ? Math.round(100 * good / n) + "%" : "–";
    c.title = (24 - i) + "h to " + (23 - i) + "h ago: " + good + " ok, " + bad + " failed";
    if (n) c.style.color = bad ? "var(--bad)" : "var(--ok)";
    cells.appendChild(c);
  });

  const rows = $("results");
  rows.replaceChildren();
  for (const r of h.results) {
    const tr = document.createElement("tr");
    tr.className = "result";
    const cells = [clock(r.at), r.ok ? "yes" : "no", r.note, (r.duration_ms / 1000).toFixed(1) + " s"];
    cells.forEach((text, i) => {
      const td = document.createElement("td");
      td.textContent = text;
      if (i === 1) td.className = r.ok ? "yes" : "no";
      if (i === 2) td.className = "note";
      if (i === 3) td.className = "dur";
      tr.appendChild(td);
    });
    rows.appendChild(tr);
  }
  put("updated", "updated " + clock(h.now));
}
let history = JSON.parse($("history-data").textContent);
draw(history, null);
async function refresh() {
  try {
    const [s, h] = await Promise.all([fetch("/status.json", {cache: "no-store"}),
                                      fetch("/history.json", {cache: "no-store"})]);
    if (s.ok && h.ok) { history = await h.json(); draw(history, await s.json()); }
  } catch (e) {
    put("updated", "the node does not answer: " + e);
  }
  setTimeout(refresh, refreshDelayMS(history.node.heartbeat_sec));
}
setTimeout(refresh, refreshDelayMS(history.node.heartbeat_sec));
</script>
</body>
</html>
)HTML";

}  // namespace

std::string pageHTML(std::string_view historyJSON) {
  std::string out;
  // Each escaped "<" takes six bytes in place of one, so the 64 spare bytes cover 12 of them; with
  // more, the string simply grows.
  out.reserve(kHead.size() + historyJSON.size() + kTail.size() + 64);
  // The head must come first and unbroken, as its last tag opens the element that holds the data.
  out += kHead;
  // "<" occurs only inside JSON strings; written as \u003c it cannot close
  // the script element.
  for (char c : historyJSON) {
    // A browser ends a script element at its closing tag whatever the element's type, even in the
    // middle of a JSON string. Quotes must stay as they are, being part of the JSON syntax, and
    // "&" needs no change because character references are not decoded inside a script element.
    // Going byte by byte is right for UTF-8 as well: no byte of a multi-byte character equals "<".
    if (c == '<')
      out += "\\u003c";
    else
      out += c;
  }
  // The tail starts with the tag that closes the data element, so it has to follow the last byte
  // of JSON directly. Its script comes later in the document than the data, which is why it can
  // look the element up at once, without waiting for the page to load.
  out += kTail;
  return out;
}

}  // namespace zorvik::statuspage
