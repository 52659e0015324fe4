"""Drives the splash page in headless Chromium for the splash_*_test.py files.

The page is served from a private temporary folder by a loopback HTTP server,
exactly as it ships (index.html beside bricolage-grotesque.woff2). Two ways to
look at it:

  dump_dom(...)  Chromium's own --virtual-time-budget run: the DOM after N ms
                 of page time, with no test code in the browser at all.
  Page(...)      a DevTools session over --remote-debugging-pipe: the page
                 loads in real time until its first frame has started the CSS
                 animations, then page time is moved forward in virtual time
                 and snapshots (computed styles, animations, texts) are taken.

Why the real-time start: under virtual time Chromium may not draw a frame, and
CSS animations and transitions only get a start time on a frame; without one
every animated value would stay frozen at its first keyframe.
"""
import http.server
import json
import os
import select
import shutil
import subprocess
import tempfile
import threading
import time
from html.parser import HTMLParser

SOURCE = os.environ.get("LUMO_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
PAGE = os.path.join(SOURCE, "splash", "index.html")
FONT = os.path.join(SOURCE, "node_modules", "@fontsource-variable", "bricolage-grotesque",
                    "files", "bricolage-grotesque-latin-wght-normal.woff2")
FONT_NAME = "bricolage-grotesque.woff2"

TEXTS = {
    "tagline": "Your terminal coding agent \u2014 now with a face.",
    "load": "Starting the local engine\u2026",
    "stage1": "First launch can take a little longer than usual\u2026",
    "stage2": "Still working \u2014 antivirus scans can slow a first start\u2026",
    "stage3": ("This is taking longer than it should. Quit and reopen Orkano Lumo; "
               "if it persists, reinstall from orkano.ai."),
}

BASE_FLAGS = ["--headless", "--no-sandbox", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--hide-scrollbars", "--window-size=1280,800"]


def chromium():
    path = shutil.which("chromium")
    if not path:
        raise RuntimeError("chromium is not installed (scripts/setup installs it)")
    return path


def require_font():
    if not os.path.isfile(FONT):
        raise RuntimeError(f"font package missing: {FONT} (run npm ci)")
    return FONT


class _Handler(http.server.SimpleHTTPRequestHandler):
    extensions_map = dict(http.server.SimpleHTTPRequestHandler.extensions_map,
                          **{".woff2": "font/woff2", ".html": "text/html; charset=utf-8"})

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.server.requested.append(self.path)
        super().do_GET()


class Site:
    """A served copy of the splash folder; with_font=False leaves the font out."""

    def __init__(self, with_font=True):
        self.with_font = with_font

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="lumo-splash-")
        shutil.copyfile(PAGE, os.path.join(self.dir, "index.html"))
        if self.with_font:
            shutil.copyfile(require_font(), os.path.join(self.dir, FONT_NAME))
        directory = self.dir
        self.server = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), lambda *a, **k: _Handler(*a, directory=directory, **k))
        self.server.requested = []
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
        shutil.rmtree(self.dir, ignore_errors=True)

    @property
    def origin(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    def url(self, path="index.html"):
        return f"{self.origin}/{path}"


def dump_dom(url, budget_ms, reduced_motion=False):
    """The DOM Chromium dumps after budget_ms of virtual page time."""
    profile = tempfile.mkdtemp(prefix="lumo-chromium-")
    args = [chromium(), *BASE_FLAGS, f"--user-data-dir={profile}",
            f"--virtual-time-budget={int(budget_ms)}"]
    if reduced_motion:
        args.append("--force-prefers-reduced-motion")
    args += ["--dump-dom", url]
    try:
        done = subprocess.run(args, capture_output=True, text=True, timeout=180,
                              stdin=subprocess.DEVNULL)
    finally:
        shutil.rmtree(profile, ignore_errors=True)
    if done.returncode != 0 or "<html" not in done.stdout:
        raise RuntimeError(f"chromium failed ({done.returncode}): {done.stderr[-2000:]}")
    return done.stdout


class _StatusParser(HTMLParser):
    def __init__(self):
        super().__init__()
        self.found = []
        self._depth = 0

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if self._depth:
            self._depth += 1
        elif attrs.get("id") == "status":
            self.found.append({"tag": tag, "class": attrs.get("class"), "text": ""})
            self._depth = 1

    def handle_endtag(self, tag):
        if self._depth:
            self._depth -= 1

    def handle_data(self, data):
        if self._depth:
            self.found[-1]["text"] += data


def status_in(dom):
    """Every element with id "status" in a dumped DOM: tag, class attribute, text."""
    parser = _StatusParser()
    parser.feed(dom)
    return parser.found


class Page:
    """One Chromium with a DevTools session on the splash page."""

    def __init__(self, url, reduced_motion=False, settle_limit=20.0):
        self.url = url
        self.reduced_motion = reduced_motion
        self.settle_limit = settle_limit

    def __enter__(self):
        self.profile = tempfile.mkdtemp(prefix="lumo-chromium-")
        to_browser_r, self._w = os.pipe()
        self._r, from_browser_w = os.pipe()

        def wire_pipes():
            # The browser reads commands on fd 3 and answers on fd 4.
            a, b = os.dup(to_browser_r), os.dup(from_browser_w)
            os.dup2(a, 3)
            os.dup2(b, 4)

        args = [chromium(), *BASE_FLAGS, f"--user-data-dir={self.profile}",
                "--remote-debugging-pipe"]
        if self.reduced_motion:
            args.append("--force-prefers-reduced-motion")
        args.append("about:blank")
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(args, preexec_fn=wire_pipes, pass_fds=(3, 4),
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self._buf = b""
        self._id = 0
        self._events = []
        try:
            targets = self._send("Target.getTargets")["targetInfos"]
            page = next(t for t in targets if t["type"] == "page")
            self.session = self._send("Target.attachToTarget",
                                      {"targetId": page["targetId"], "flatten": True})["sessionId"]
            self.send("Page.enable")
            # The window's own size leaves room for browser chrome; pin the page's.
            self.send("Emulation.setDeviceMetricsOverride",
                      {"width": 1280, "height": 800, "deviceScaleFactor": 1, "mobile": False})
            self.send("Page.navigate", {"url": self.url})
            self._wait_event("Page.loadEventFired", 60)
            self.settle()
        except Exception as error:
            self.log.seek(0)
            tail = self.log.read()[-2000:].decode("utf-8", "replace")
            self.__exit__()
            raise RuntimeError(f"splash page did not start: {error}\nchromium said:\n{tail}")
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=30)
        for fd in (self._w, self._r):
            try:
                os.close(fd)
            except OSError:
                pass
        self.log.close()
        shutil.rmtree(self.profile, ignore_errors=True)

    # -- DevTools plumbing -------------------------------------------------
    def _read(self, timeout):
        end = time.monotonic() + timeout
        while b"\0" not in self._buf:
            left = end - time.monotonic()
            if left <= 0:
                raise TimeoutError("no answer from chromium")
            ready, _, _ = select.select([self._r], [], [], left)
            if ready:
                chunk = os.read(self._r, 1 << 20)
                if not chunk:
                    raise RuntimeError("chromium closed its DevTools pipe")
                self._buf += chunk
        message, self._buf = self._buf.split(b"\0", 1)
        return json.loads(message)

    def _send(self, method, params=None, session=None, timeout=60):
        self._id += 1
        message = {"id": self._id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self._w, json.dumps(message).encode() + b"\0")
        while True:
            answer = self._read(timeout)
            if answer.get("id") == self._id:
                if "error" in answer:
                    raise RuntimeError(f"{method}: {answer['error']}")
                return answer["result"]
            self._events.append(answer)

    def _wait_event(self, method, timeout):
        for i, event in enumerate(self._events):
            if event.get("method") == method:
                return self._events.pop(i)
        while True:
            event = self._read(timeout)
            if event.get("method") == method:
                return event
            self._events.append(event)

    def send(self, method, params=None):
        return self._send(method, params, self.session)

    # -- the page ------------------------------------------------------------
    def eval(self, expression):
        result = self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True})
        if "exceptionDetails" in result:
            raise RuntimeError(f"page script failed: {result['exceptionDetails']}")
        return result["result"].get("value")

    def now(self):
        return self.eval("performance.now()")

    def settle(self):
        """Lets real time pass (page time stands still) until no animation waits for a frame."""
        end = time.monotonic() + self.settle_limit
        while self.eval("document.getAnimations().some(function (a) { return a.pending; })"):
            if time.monotonic() > end:
                raise TimeoutError("animations never started")
            time.sleep(0.03)

    def advance_to(self, page_ms):
        """Moves page time (performance.now()) forward to page_ms in virtual time."""
        budget = page_ms - self.now()
        if budget > 0:
            self.send("Emulation.setVirtualTimePolicy", {"policy": "advance", "budget": budget})
            self._wait_event("Emulation.virtualTimeBudgetExpired", 120)
        self.settle()

    def narration_origin(self):
        """Page time at which the inline script ran: the narration's timers count from here."""
        return self.eval("performance.getEntriesByType('navigation')[0].domInteractive")

    def snapshot(self):
        return self.eval(SNAPSHOT_JS)

    def seek_finite_animations(self, ms):
        """Puts every one-shot animation at ms of its own time (the entrance as it was then)."""
        self.eval("document.getAnimations().forEach(function (a) {"
                  " if (a.effect.getTiming().iterations !== Infinity) a.currentTime = %d; })"
                  % ms)


# Styles read at every snapshot: selector (optionally "::after") -> properties.
STYLE_PROPS = {
    "html": ["margin-top", "height", "overflow-x", "overflow-y", "background-color", "color",
             "color-scheme"],
    "body": ["margin-top", "margin-left", "height", "overflow-x", "overflow-y",
             "background-color", "color", "font-size", "line-height", "font-family", "display",
             "justify-items", "align-items"],
    ".atmos": ["position", "top", "left", "right", "bottom", "pointer-events", "background-image",
               "transform"],
    ".atmos::after": ["content", "position", "top", "left", "right", "bottom", "background-image",
                      "background-size", "opacity", "mix-blend-mode", "pointer-events"],
    "main": ["display", "flex-direction", "align-items", "row-gap"],
    "svg": ["width", "height", "filter"],
    "svg path": ["fill", "stroke", "stroke-width", "stroke-linecap", "stroke-linejoin",
                 "stroke-dasharray", "stroke-dashoffset"],
    "h1": ["font-size", "font-weight", "letter-spacing", "opacity", "transform", "color"],
    "h1 em": ["font-style", "color", "font-weight"],
    ".tag": ["font-size", "font-weight", "color", "letter-spacing", "opacity", "transform"],
    "#status": ["font-size", "color", "min-height", "max-width", "text-align", "opacity",
                "transform", "transition-property", "transition-duration"],
    ".track": ["width", "height", "border-top-left-radius", "background-color", "overflow-x",
               "overflow-y", "margin-top", "opacity", "transform"],
    ".comet": ["width", "height", "border-top-left-radius", "background-image", "opacity",
               "transform", "animation-play-state", "animation-duration"],
}

SNAPSHOT_JS = r"""(function () {
"use strict";
var PROPS = %PROPS%;
var d = document, w = window;
function anims(el) {
  return el.getAnimations().map(function (a) {
    var t = a.effect.getTiming();
    return {name: a.animationName || null, transition: a.transitionProperty || null,
            playState: a.playState, pending: a.pending, currentTime: a.currentTime,
            duration: t.duration, delay: t.delay, easing: t.easing,
            iterations: t.iterations === Infinity ? "infinite" : t.iterations,
            direction: t.direction, fill: t.fill,
            keyframes: a.effect.getKeyframes().map(function (k) {
              var o = {};
              Object.keys(k).forEach(function (p) {
                if (p !== "computedOffset" && p !== "composite") o[p] = k[p];
              });
              return o;
            })};
  });
}
var shot = {t: w.performance.now(), style: {}, anims: {}};
Object.keys(PROPS).forEach(function (key) {
  var parts = key.split("::"), el = d.querySelector(parts[0]);
  if (!el) { shot.style[key] = null; return; }
  var cs = w.getComputedStyle(el, parts[1] ? "::" + parts[1] : null), s = {};
  PROPS[key].forEach(function (p) { s[p] = cs.getPropertyValue(p); });
  shot.style[key] = s;
  if (!parts[1]) shot.anims[key] = anims(el);
});
var st = d.getElementById("status");
shot.status = {text: st.textContent, className: st.className,
               count: d.querySelectorAll("#status").length};
var svg = d.querySelector("svg"), paths = d.querySelectorAll("svg path");
shot.mark = {svgs: d.querySelectorAll("svg").length, paths: paths.length,
             shapes: d.querySelectorAll("svg circle, svg rect, svg line, svg polyline, " +
                                        "svg polygon, svg ellipse, svg use, svg text").length,
             viewBox: svg.getAttribute("viewBox"), ariaHidden: svg.getAttribute("aria-hidden"),
             length: paths.length ? paths[0].getTotalLength() : null,
             d: paths.length ? paths[0].getAttribute("d") : null};
shot.order = Array.prototype.map.call(d.querySelector("main").children, function (c) {
  if (c.id) return "#" + c.id;
  var cls = typeof c.className === "string" ? c.className : c.getAttribute("class");
  return c.tagName.toLowerCase() + (cls ? "." + cls.split(/\s+/).join(".") : "");
});
var h1 = d.querySelector("h1"), em = d.querySelector("h1 em");
shot.word = {text: h1.textContent, em: em ? em.textContent : null};
shot.tagline = d.querySelector(".tag").textContent;
shot.doc = {title: d.title, lang: d.documentElement.lang, charset: d.characterSet};
shot.fonts = [];
d.fonts.forEach(function (f) {
  shot.fonts.push({family: f.family, weight: f.weight, style: f.style, display: f.display,
                   status: f.status});
});
shot.fontFaces = [];
Array.prototype.forEach.call(d.styleSheets, function (sheet) {
  Array.prototype.forEach.call(sheet.cssRules, function (r) {
    if (r.type === CSSRule.FONT_FACE_RULE) {
      shot.fontFaces.push({family: r.style.getPropertyValue("font-family"),
                           src: r.style.getPropertyValue("src"),
                           weight: r.style.getPropertyValue("font-weight"),
                           display: r.style.getPropertyValue("font-display")});
    }
  });
});
shot.resources = w.performance.getEntriesByType("resource").map(function (e) { return e.name; });
shot.boxes = {};
["h1", ".tag", "#status", ".track", "svg"].forEach(function (s) {
  var r = d.querySelector(s).getBoundingClientRect();
  shot.boxes[s] = {width: r.width, height: r.height, left: r.left, top: r.top};
});
return shot;
})()""".replace("%PROPS%", json.dumps(STYLE_PROPS))
