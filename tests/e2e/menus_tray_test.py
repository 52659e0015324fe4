"""Menus, tray icons and images in the real shell under a display: a window
menu above the web view, a context menu popped up where asked and chosen
with the pointer, the event reaching the page that owns the menu and no other
document, and a tray icon docked into a small XEmbed tray started by the test."""
import base64
import json
import os
import queue
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from lumo_e2e import SOURCE, ShellTestCase, wait_for, x
from page_control import PageControl

TRAY_AT = (1400, 8)
HOST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "xembed_tray_host.py")


def xlib_python():
    """An interpreter that has python3-xlib (Debian's lives with the system one)."""
    for py in (sys.executable, "/usr/bin/python3"):
        if subprocess.run([py, "-c", "import Xlib"], capture_output=True).returncode == 0:
            return py
    raise RuntimeError("python3-xlib is missing: run scripts/setup")


class TrayHost:
    def __init__(self):
        self.proc = subprocess.Popen([xlib_python(), HOST, str(TRAY_AT[0]), str(TRAY_AT[1])],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()
        ready = self.wait(lambda r: "ready" in r or "error" in r, 10)
        if not ready or "error" in ready:
            raise RuntimeError(f"the test tray did not start: {ready} {self.proc.stderr.read() if ready else ''}")

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(json.loads(line))

    def wait(self, pred, limit):
        end = time.monotonic() + limit
        while True:
            for r in self.seen:
                if pred(r):
                    return r
            try:
                self.seen.append(self.lines.get(timeout=max(0.01, end - time.monotonic())))
            except queue.Empty:
                return None

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def windows_now():
    """Mapped top-level windows: id -> (x, y, width, height)."""
    out = {}
    for line in x("xwininfo", "-root", "-children").splitlines():
        line = line.strip()
        if not line.startswith("0x"):
            continue
        wid = line.split()[0]
        info = x("xwininfo", "-id", wid)
        if "IsViewable" not in info:
            continue
        values = {}
        for row in info.splitlines():
            if ":" in row:
                k, v = row.strip().split(":", 1)
                values[k.strip()] = v.strip()
        try:
            out[wid] = tuple(int(values[k]) for k in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))
        except (KeyError, ValueError):
            pass
    return out


def pixel(px, py):
    """The colour of the screen at (px, py) as "r,g,b"."""
    text = x("convert", "x:root[1x1+%d+%d]" % (px, py), "-format", "%[fx:int(255*r)],%[fx:int(255*g)],%[fx:int(255*b)]",
             "info:")
    return text


def click(px, py, button=1):
    """Moves the pointer there first: a menu selects its item on the motion, before the click."""
    x("xdotool", "mousemove", str(px), str(py))
    time.sleep(0.3)
    x("xdotool", "click", str(button))


def solid(r, g, b, size=16):
    return {"rgba": base64.b64encode(bytes([r, g, b, 255]) * (size * size)).decode(), "width": size, "height": size}


class MenusAndTray(ShellTestCase):
    def setUp(self):
        self.tray = TrayHost()
        self.addCleanup(self.tray.stop)
        self.ctl = PageControl()
        self.addCleanup(self.ctl.close)
        self.run_ = self.shell(ORKANO_STUB_SCRIPT=self.ctl.script_url)
        self.assertTrue(self.ctl.wait(20, kind="hello", role="top"), "the backend's page never came up")

    def view_offset(self):
        return self.ctl.call("webview.position")

    def events(self, **match):
        return self.ctl.find(kind="event", **match)

    def test_window_menu_and_context_menu(self):
        ctl = self.ctl
        # A window menu: the web view moves down below the menu bar.
        self.assertEqual(self.view_offset()["y"], 0)
        bar = ctl.call("menu.new", {"items": [{"text": "File", "items": [{"text": "Open", "id": "open"},
                                                                         {"kind": "check", "text": "Follow"}]},
                                              {"text": "Run", "id": "run"}]})
        ctl.call("menu.set_as_window_menu", {"rid": bar["rid"]})
        offset = wait_for(lambda: self.view_offset()["y"] > 0 and self.view_offset(), 5)
        self.assertTrue(offset, "no menu bar above the web view")
        file_item, run_item = bar["items"][0]["rid"], bar["items"][1]["rid"]
        ctl.call("menu.set_text", {"rid": run_item, "text": "Run all"})
        self.assertEqual(ctl.call("menu.text", {"rid": run_item}), "Run all")
        ctl.call("menu.set_accelerator", {"rid": run_item, "accelerator": "CmdOrCtrl+R"})
        ctl.call("menu.set_enabled", {"rid": file_item, "enabled": False})
        self.assertEqual(ctl.call("menu.is_enabled", {"rid": file_item}), False)
        self.assertEqual([i["text"] for i in ctl.call("menu.items", {"rid": bar["rid"]})], ["File", "Run all"])
        # Its accelerator runs it.
        x("xdotool", "key", "ctrl+r")
        chosen = ctl.wait(5, kind="event", event="menu:chosen")
        self.assertTrue(chosen, "Ctrl+R sent nothing")
        self.assertEqual(chosen[0]["payload"], {"rid": run_item, "id": "run"})
        # An item of the bar's submenu, chosen with the pointer (the submenu is
        # enabled again first).
        ctl.call("menu.set_enabled", {"rid": file_item, "enabled": True})
        before = windows_now()
        click("15", str(offset["y"] // 2), 1)
        drop = wait_for(lambda: {w: g for w, g in windows_now().items() if w not in before and g[3] > 10}, 5)
        self.assertTrue(drop, "the File menu did not open")
        (dx, dy, dw, dh), = drop.values()
        click(str(dx + dw // 2), str(dy + dh // 4), 1)
        opened = wait_for(lambda: [e for e in self.events(event="menu:chosen") if e["payload"]["id"] == "open"], 5)
        self.assertTrue(opened, "choosing File > Open sent nothing")

        # A frame of the other backend origin: a document of its own.
        ctl.js("const f = document.createElement('iframe'); f.src = location.href.replace('127.0.0.1', 'localhost');"
               "document.body.appendChild(f); true")
        self.assertTrue(ctl.wait(20, kind="hello", role="frame"), "the frame never came up")

        # A context menu, popped up at a point of the page.
        ctx = ctl.call("menu.new", {"items": [{"text": "Copy link", "id": "copy-link"},
                                              {"text": "Inspect", "id": "inspect"}]})
        self.assertEqual(ctl.refused("resources.close", {"rid": ctx["rid"]}, role="frame"),
                         f"no resource is held under the id {ctx['rid']}")
        self.assertEqual(ctl.refused("menu.popup", {"rid": ctx["rid"]}, role="frame"),
                         f"no resource is held under the id {ctx['rid']}")
        before = windows_now()
        ctl.call("menu.popup", {"rid": ctx["rid"], "at": {"x": 200, "y": 150}})
        want = (offset["x"] + 200, offset["y"] + 150)
        near = lambda g: abs(g[0] - want[0]) <= 8 and abs(g[1] - want[1]) <= 8 and g[3] > 10
        popup = wait_for(lambda: [g for w, g in windows_now().items() if w not in before and near(g)], 5)
        self.assertTrue(popup, f"no popup window at {want}: new windows "
                        f"{[g for w, g in windows_now().items() if w not in before]}")
        px, py, pw, ph = popup[0]
        # The second of two items lies in the lower half.
        click(str(px + pw // 2), str(py + ph * 3 // 4), 1)
        chosen = wait_for(lambda: [e for e in self.events(event="menu:chosen") if e["payload"].get("id") == "inspect"], 5)
        self.assertTrue(chosen, "choosing the popup's item sent nothing")
        self.assertEqual(chosen[0]["role"], "top")
        # The frame listens too and hears nothing of the top page's menus.
        self.assertEqual(self.events(role="frame"), [])
        self.assertTrue(wait_for(lambda: not [g for w, g in windows_now().items() if w not in before and near(g)], 5),
                        "the popup stayed")

        # Closing the bar's menu takes the menu bar away.
        ctl.call("resources.close", {"rid": bar["rid"]})
        self.assertTrue(wait_for(lambda: self.view_offset()["y"] == 0, 5))

    def test_tray_icon_made_changed_clicked_and_removed(self):
        ctl = self.ctl
        red = ctl.call("image.new", solid(255, 0, 0))
        self.assertEqual(ctl.call("image.size", {"rid": red["rid"]}), {"width": 16, "height": 16})
        with open(os.path.join(SOURCE, "tests/unit/fixtures/images/two-sizes.ico"), "rb") as f:
            icon_file = ctl.call("image.from_bytes", {"bytes": list(f.read())})
        self.assertEqual((icon_file["width"], icon_file["height"]), (4, 4))
        green = ctl.call("image.new", solid(0, 200, 0))
        tray = ctl.call("tray.new", {"id": "agent", "icon": red["rid"], "tooltip": "Idle", "title": "Lumo agent"})
        self.assertEqual(tray["id"], "agent")
        docked = self.tray.wait(lambda r: "docked" in r, 10)
        self.assertTrue(docked, "the icon never docked into the tray")
        wid = docked["docked"]
        self.assertTrue(self.tray.wait(lambda r: r.get("mapped") == wid, 5))
        # Inside a 16-pixel icon wherever the tray draws it in its slot.
        cx, cy = docked["x"] + 6, docked["y"] + 6
        self.assertTrue(wait_for(lambda: pixel(cx, cy) == "255,0,0", 5), pixel(cx, cy))
        self.assertIn("Lumo agent", x("xprop", "-id", str(wid), "_NET_WM_NAME"))

        ctl.call("tray.set_icon", {"rid": tray["rid"], "icon": green["rid"]})
        self.assertTrue(wait_for(lambda: pixel(cx, cy) == "0,200,0", 5), pixel(cx, cy))
        ctl.call("tray.set_title", {"rid": tray["rid"], "title": "Lumo: 2 tasks"})
        self.assertTrue(wait_for(lambda: "Lumo: 2 tasks" in x("xprop", "-id", str(wid), "_NET_WM_NAME"), 5))
        ctl.call("tray.set_tooltip", {"rid": tray["rid"], "tooltip": "Working…"})
        self.assertEqual(ctl.call("tray.get_by_id", {"id": "agent"}), tray["rid"])

        # A click reaches the page that made the icon.
        click(str(cx), str(cy), 1)
        clicked = ctl.wait(5, kind="event", event="tray:click")
        self.assertTrue(clicked, "the click sent nothing")
        self.assertEqual({k: clicked[0]["payload"][k] for k in ("rid", "id", "button")},
                         {"rid": tray["rid"], "id": "agent", "button": "left"})

        # Its menu, on the right button; an item chosen there is reported too.
        menu = ctl.call("menu.new", {"items": [{"text": "Stop agent", "id": "stop"}]})
        ctl.call("tray.set_menu", {"rid": tray["rid"], "menu": menu["rid"]})
        before = windows_now()
        click(str(cx), str(cy), 3)
        popup = wait_for(lambda: {w: g for w, g in windows_now().items() if w not in before and g[3] > 10}, 5)
        self.assertTrue(popup, "the tray's menu did not open")
        (px, py, pw, ph), = popup.values()
        click(str(px + pw // 2), str(py + ph // 2), 1)
        self.assertTrue(wait_for(lambda: [e for e in self.events(event="menu:chosen") if e["payload"]["id"] == "stop"], 5))

        # Hidden and shown again, then removed.
        ctl.call("tray.set_visible", {"rid": tray["rid"], "visible": False})
        self.assertTrue(self.tray.wait(lambda r: r.get("unmapped") == wid or r.get("gone") == wid, 5), "still shown")
        ctl.call("tray.set_visible", {"rid": tray["rid"], "visible": True})
        shown = self.tray.wait(lambda r: (r.get("docked") not in (None, wid)) or
                               (r.get("mapped") == wid and self.tray.seen.index(r) > 2), 5)
        self.assertTrue(shown, "not shown again")
        self.assertEqual(ctl.call("tray.remove_by_id", {"id": "agent"}), True)
        self.assertTrue(self.tray.wait(lambda r: "gone" in r, 5), "the icon stayed in the tray")
        self.assertEqual(ctl.call("tray.get_by_id", {"id": "agent"}), None)

    def test_a_document_takes_its_menus_and_icons_with_it(self):
        ctl = self.ctl
        bar = ctl.call("menu.new", {"items": [{"text": "Run"}]})
        ctl.call("menu.set_as_window_menu", {"rid": bar["rid"]})
        ctl.call("tray.new", {"id": "agent"})
        self.assertTrue(self.tray.wait(lambda r: "docked" in r, 10), "the icon never docked")
        self.assertTrue(wait_for(lambda: self.view_offset()["y"] > 0, 5))
        old = ctl.find(kind="hello", role="top")[0]["doc"]
        ctl.js("setTimeout(() => location.reload(), 50); true")
        self.assertTrue(self.tray.wait(lambda r: "gone" in r, 10), "the icon outlived its page")
        self.assertTrue(wait_for(lambda: [h for h in ctl.find(kind="hello", role="top") if h["doc"] != old], 20))
        self.assertEqual(self.view_offset()["y"], 0)
        # The new document holds nothing of the old one's.
        self.assertEqual(ctl.call("tray.get_by_id", {"id": "agent"}), None)
        self.assertIn("no resource is held", ctl.refused("menu.items", {"rid": bar["rid"]}))


if __name__ == "__main__":
    unittest.main()
