#!/usr/bin/env python3
"""A minimal system tray for tests: owns the XEmbed tray selection of screen 0,
embeds every icon that asks to dock, and writes one JSON line per change to
standard output: {"docked": id, "x", "y", "size"}, {"mapped": id} or
{"unmapped": id}, {"gone": id}. The tray window is placed at the given
position (default 600,8)."""
import json
import sys

from Xlib import X, Xatom, display
from Xlib.protocol import event

ICON = 24
SYSTEM_TRAY_REQUEST_DOCK = 0
XEMBED_EMBEDDED_NOTIFY = 0
XEMBED_MAPPED = 1


def say(**record):
    print(json.dumps(record), flush=True)


def main():
    x0, y0 = (int(v) for v in (sys.argv[1:3] if len(sys.argv) >= 3 else (600, 8)))
    d = display.Display()
    screen = d.screen()
    root = screen.root
    tray = root.create_window(x0, y0, ICON * 8, ICON, 0, screen.root_depth, X.InputOutput, X.CopyFromParent,
                              background_pixel=screen.white_pixel, override_redirect=True,
                              event_mask=X.StructureNotifyMask | X.SubstructureNotifyMask)
    tray.map()
    selection = d.intern_atom(f"_NET_SYSTEM_TRAY_S{d.get_default_screen()}")
    opcode = d.intern_atom("_NET_SYSTEM_TRAY_OPCODE")
    xembed = d.intern_atom("_XEMBED")
    xembed_info = d.intern_atom("_XEMBED_INFO")
    tray.change_property(d.intern_atom("_NET_SYSTEM_TRAY_ORIENTATION"), Xatom.CARDINAL, 32, [0])
    tray.set_selection_owner(selection, X.CurrentTime)
    if d.get_selection_owner(selection) != tray:
        say(error="could not own the tray selection")
        return 1
    announce = event.ClientMessage(window=root, client_type=d.intern_atom("MANAGER"),
                                   data=(32, [X.CurrentTime, selection, tray.id, 0, 0]))
    root.send_event(announce, event_mask=X.StructureNotifyMask)
    d.flush()
    say(ready=tray.id, x=x0, y=y0)

    icons = []  # window ids in dock order

    def mapped_flag(win):
        try:
            prop = win.get_full_property(xembed_info, xembed_info)
        except Exception:  # the icon went meanwhile
            return None
        return bool(prop.value[1] & XEMBED_MAPPED) if prop and len(prop.value) >= 2 else True

    def follow(win):
        flag = mapped_flag(win)
        if flag is None:
            return
        if flag:
            win.map()
            say(mapped=win.id)
        else:
            win.unmap()
            say(unmapped=win.id)
        d.flush()

    while True:
        e = d.next_event()
        if e.type == X.ClientMessage and e.client_type == opcode:
            _, data = e.data
            if data[1] != SYSTEM_TRAY_REQUEST_DOCK:
                continue
            wid = data[2]
            win = d.create_resource_object("window", wid)
            win.change_attributes(event_mask=X.PropertyChangeMask | X.StructureNotifyMask)
            x = ICON * len(icons)
            icons.append(wid)
            win.reparent(tray, x, 0)
            win.configure(width=ICON, height=ICON)
            notify = event.ClientMessage(window=win, client_type=xembed,
                                         data=(32, [X.CurrentTime, XEMBED_EMBEDDED_NOTIFY, 0, tray.id, 0]))
            win.send_event(notify)
            d.flush()
            say(docked=wid, x=x0 + x, y=y0, size=ICON)
            follow(win)
        elif e.type == X.PropertyNotify and e.atom == xembed_info:
            follow(e.window)
        elif e.type == X.DestroyNotify and e.window.id in icons:
            icons.remove(e.window.id)
            say(gone=e.window.id)


if __name__ == "__main__":
    sys.exit(main())
