// The shell's own page, shown when the program was built without the web interface
// (no node and npm on the build machine): it says so, does what the interface must do
// for the shell (the menu's language, the answer to "flush-before-quit") and lists the
// commands the page can reach.
#include "page_assets.h"

#include <algorithm>
#include <array>

#include "page_files.h"

namespace host {

namespace {

// The views point at string literals, which last as long as the program, so the table owns nothing
// and can be constexpr. A path is stored with its leading slash and has to match the request
// exactly.
struct Entry {
    std::string_view path;
    std::string_view mime;
    std::string_view bytes;
};

// Sorted by path.
constexpr std::array<Entry, 4> kPlaceholder{{
    {"/index.html", "text/html", R"zlpage(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Zephlin</title>
<link rel="icon" type="image/svg+xml" href="/logo.svg">
<link rel="stylesheet" href="/placeholder.css">
<script type="module" src="/placeholder.js"></script>
</head>
<body>
<main id="root">
  <header>
    <img src="/logo.svg" alt="" width="56" height="56">
    <div>
      <h1>Zephlin</h1>
      <p class="lead">The window works; the interface that goes into it is not built yet.</p>
    </div>
  </header>
  <p id="status">This is the desktop shell's own page. It reaches the back end through the same bridge the interface will use.</p>
  <section>
    <h2>Commands this page can reach</h2>
    <ul id="commands" class="commands"><li class="muted">asking the back end…</li></ul>
  </section>
  <section>
    <h2>Events</h2>
    <p class="muted">Menu choices and folders dropped on the window appear here.</p>
    <ul id="events" class="events"></ul>
  </section>
</main>
</body>
</html>
)zlpage"},
    {"/logo.svg", "image/svg+xml", R"zlpage(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 128 128" width="128" height="128">
  <defs>
    <linearGradient id="g" x1="0.2" y1="0" x2="0.8" y2="1">
      <stop offset="0" stop-color="#FFF3C4"/><stop offset="0.55" stop-color="#FFD87A"/><stop offset="1" stop-color="#FFB84D"/>
    </linearGradient>
  </defs>
  <rect x="6" y="6" width="116" height="116" rx="28" fill="#151517"/>
  <path d="M36 38h56v10L52 82h40v10H36V82l40-34H36z" fill="url(#g)"/>
  <circle cx="94" cy="36" r="7" fill="#dea13f"/>
</svg>
)zlpage"},
    {"/placeholder.css", "text/css", R"zlpage(:root { color-scheme: light dark; --canvas: #fff; --panel: #f7f7f8; --ink: #111113; --ash: #6c6c74; --line: #00000017; --accent: #dea13f; }
@media (prefers-color-scheme: dark) { :root { --canvas: #0e0e10; --panel: #151517; --ink: #ededef; --ash: #8f8f98; --line: #ffffff17; --accent: #e8b45c; } }
html, body { margin: 0; background: var(--canvas); color: var(--ink); font: 14px/1.5 system-ui, "Noto Sans", "Noto Sans CJK SC", sans-serif; }
main { max-width: 920px; margin: 0 auto; padding: 48px 40px; }
header { display: flex; gap: 20px; align-items: center; margin-bottom: 24px; }
h1 { margin: 0; font-size: 30px; letter-spacing: -0.02em; }
h2 { font-size: 13px; text-transform: uppercase; letter-spacing: 0.06em; color: var(--ash); margin: 32px 0 10px; }
.lead { margin: 4px 0 0; font-size: 16px; color: var(--ash); }
.muted { color: var(--ash); }
section { background: var(--panel); border: 1px solid var(--line); border-radius: 12px; padding: 4px 20px 16px; margin-top: 20px; }
.commands { columns: 4 170px; padding: 0; margin: 0; list-style: none; font: 12px/1.8 ui-monospace, "Noto Sans Mono", monospace; }
.events { padding-left: 18px; margin: 0; font: 12px/1.8 ui-monospace, "Noto Sans Mono", monospace; }
.events li:first-child { color: var(--accent); }
)zlpage"},
    {"/placeholder.js", "text/javascript", R"zlpage(// The shell's own page until the interface exists: it does what the interface must do
// for the shell (the language of the menu, the answer to "flush-before-quit") and
// shows what the bridge carries.
const bridge = window.__ZEPHLIN__;
const events = document.getElementById("events");
const commands = document.getElementById("commands");

function show(text) {
  const li = document.createElement("li");
  li.textContent = text;
  events.prepend(li);
  while (events.children.length > 10) events.lastElementChild.remove();
}

if (!bridge) {
  document.getElementById("status").textContent = "This page is not inside the Zephlin window: the bridge to the back end is not here.";
  commands.replaceChildren();
} else {
  bridge.listen("flush-before-quit", () => bridge.invoke("quit_ready", {}).catch(() => {}));
  bridge.listen("menu", (id) => show("menu: " + id));
  bridge.listen("drag-drop", (e) => show("dropped: " + e.paths.join(", ")));
  bridge.invoke("set_locale", { locale: navigator.language || "en" }).catch(() => {});
  bridge.invoke("plugin:app|commands", {}).then((names) => {
    commands.replaceChildren(...names.map((n) => {
      const li = document.createElement("li");
      li.textContent = n;
      return li;
    }));
  }, (e) => { commands.replaceChildren(); show("error: " + e); });
}
)zlpage"},
}};

// lower_bound finds the first entry whose path is not less than the one asked for, and the
// equality test then tells a hit from a near miss. "/favicon.ico", for example, lands on
// "/index.html", differs from it, and gives nothing.
std::optional<PageAsset> placeholder_asset(std::string_view path) {
    // The search relies on the table's byte order: "/placeholder.css" stands before
    // "/placeholder.js" because 'c' is less than 'j'. An entry added out of order could be missed
    // although it is in the table.
    auto it = std::lower_bound(kPlaceholder.begin(), kPlaceholder.end(), path,
                               [](const Entry& e, std::string_view p) { return e.path < p; });
    // A path greater than all entries gives end(), so that test has to come before the iterator is
    // read.
    if (it == kPlaceholder.end() || it->path != path) return std::nullopt;
    // The literals are copied into strings of the answer's own, so both sources of page files hand
    // out the same owning type.
    return PageAsset{std::string(it->mime), std::string(it->bytes)};
}

}  // namespace

// The choice between interface and placeholder hangs on the compiled-in table alone: a single file
// in it is enough to turn the whole placeholder off, its logo and script included.
bool page_is_placeholder() {
    return page::files().empty();
}

std::optional<PageAsset> page_asset(std::string_view path) {
    // Done before the source is chosen, because the placeholder table knows only "/index.html" and
    // has no entry for "/" or an empty path.
    if (path.empty() || path == "/") path = "/index.html";
    // The two sources are never mixed: once there are compiled-in files, a path missing from them
    // is not looked for among the placeholder's.
    if (page_is_placeholder()) return placeholder_asset(path);
    auto served = page::find(path);
    // An unknown path and a file that failed to decompress look the same from here, so the caller
    // answers both as a missing file.
    if (!served) return std::nullopt;
    // The decompressed strings belong to this local result, so they are moved out and a large
    // script is not copied once more.
    return PageAsset{std::move(served->type), std::move(served->bytes)};
}

}  // namespace host
