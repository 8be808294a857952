"""Drives the installed layerquill as a person would, on the X display and D-Bus session
this process was started in.

Clicks and keys are real X input (xdotool) at the controls' places: the main window's
from its layout (twips / 15, relative to the client area), a dialog's buttons from their
extents in the accessibility tree. Results are read only from what the program shows
(window titles, message texts, through AT-SPI, as a screen reader reads them) and from
the image host over D-Bus.
"""

import configparser
import os
import shutil
import subprocess
import tempfile
import time

import dbus
import pyatspi

# ImageMagick itself, not whatever else is called convert on the PATH.
IMAGEMAGICK = "/usr/bin/convert-im6.q16"

TWIPS_PER_PIXEL = 15
CLIENT_SIZE = (536, 583)

# name: (left, top, width, height, container) in twips, as laid out by the main window.
LAYOUT = {
    "ListView1": (120, 120, 6840, 2535, None),
    "Frame1": (120, 5280, 7800, 2310, None),
    "Option1": (240, 300, 4155, 255, "Frame1"),
    "Frame3": (120, 3750, 7800, 1425, None),
    "Option3": (180, 270, 5235, 255, "Frame3"),
    "PushButton5": (7080, 120, 840, 1200, None),
    "PushButton6": (7080, 1440, 840, 1200, None),
    "Option5": (240, 720, 6015, 255, "Frame1"),
    "Frame4": (480, 960, 2715, 1200, "Frame1"),
    "Text3": (960, 720, 960, 375, "Frame4"),
    "Text4": (960, 225, 960, 375, "Frame4"),
    "Option6": (180, 600, 3555, 255, "Frame3"),
    "Text5": (360, 900, 6495, 345, "Frame3"),
    "PushButton3": (6960, 900, 615, 345, "Frame3"),
    "PushButton1": (4080, 2760, 3840, 405, None),
    "PushButton4": (120, 2760, 3840, 405, None),
    "PushButton2": (120, 7695, 7800, 405, None),
    "PushButton7": (120, 3270, 3840, 405, None),
    "PushButton8": (4080, 3270, 3840, 405, None),
}

HOST_MISSING = ("Photoshop is not installed on this computer. You need to have it installed "
                "to use this software without error. Unfortunately due to changes made by "
                "Adobe, this software does not work with Photoshop CC")

SERVICE = "org.layerquill.Canvas"
IFACE = "org.layerquill.Canvas."


class Failure(AssertionError):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def wait_for(probe, what, timeout=20.0, interval=0.1):
    """Polls probe() until it answers something true; fails after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("timed out waiting for " + what)
        time.sleep(interval)


def xdotool(*args):
    return subprocess.run(["xdotool", *map(str, args)], check=True, capture_output=True,
                          text=True, timeout=30).stdout


def twips_rect(name):
    left, top, width, height, parent = LAYOUT[name]
    x, y = left // TWIPS_PER_PIXEL, top // TWIPS_PER_PIXEL
    while parent:
        pl, pt, _, _, parent = LAYOUT[parent]
        x += pl // TWIPS_PER_PIXEL
        y += pt // TWIPS_PER_PIXEL
    return x, y, width // TWIPS_PER_PIXEL, height // TWIPS_PER_PIXEL


class Box:
    """A message box, input box or file dialog as the accessibility tree shows it."""

    def __init__(self, node):
        self.node = node
        self.title = node.name
        self.role = node.getRoleName()
        self.texts = [c.name for c in walk(node) if c.getRoleName() == "label" and c.name]

    def text(self):
        return "\n".join(self.texts)

    def button(self, name):
        for c in walk(self.node):
            if c.getRoleName() == "push button" and c.name.replace("&", "") == name:
                return c
        raise Failure(f"no button {name!r} in {self.title!r}: {self.texts}")

    def press(self, name, attempts=5):
        """Clicks the named button at its place on the screen, first moving aside a host
        document window that covers it. The host shows its windows a moment after a
        document opens, so one can come up over the box between the look and the click:
        a press the box did not take is tried again, as a person would."""
        node = self.button(name)
        for _ in range(attempts):
            x, y = centre(node)
            for wid in host_windows():
                if contains(window_geometry(wid), x, y):
                    xdotool("windowminimize", "--sync", wid)
            click_node(node)
            deadline = time.monotonic() + 2.0
            while time.monotonic() < deadline:
                if not showing(self.node):
                    return
                time.sleep(0.1)


def contains(geometry, x, y):
    return bool(geometry) and geometry[0] <= x < geometry[0] + geometry[2] \
        and geometry[1] <= y < geometry[1] + geometry[3]


def walk(node, depth=0):
    if depth > 12 or node is None:
        return
    yield node
    for i in range(node.childCount):
        try:
            child = node.getChildAtIndex(i)
        except Exception:  # a window that went away under us
            continue
        yield from walk(child, depth + 1)


def showing(node):
    try:
        return node.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def centre(node):
    e = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return e.x + e.width // 2, e.y + e.height // 2


def click_node(node, button=1):
    x, y = centre(node)
    xdotool("mousemove", x, y)
    time.sleep(0.05)
    xdotool("click", button)


class Program:
    """One start of the installed layerquill with a fresh settings folder."""

    def __init__(self, prefix, host="canvas", config=None):
        self.libdir = os.path.join(prefix, "lib", "layerquill")
        self.exe = os.path.join(self.libdir, "layerquill")
        check(os.access(self.exe, os.X_OK), f"{self.exe} is not installed")
        self.config = config or tempfile.mkdtemp(prefix="lq-config-")
        env = dict(os.environ)
        env.update(XDG_CONFIG_HOME=self.config, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                   QT_ACCESSIBILITY="1", LAYERQUILL_HOST=host)
        env.pop("QT_QPA_PLATFORM", None)
        self.proc = subprocess.Popen([self.exe], env=env)
        self.window = None
        self.origin = None

    # -- what the program shows ------------------------------------------------------

    def app(self):
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            try:
                app = desktop.getChildAtIndex(i)
                if app is not None and app.get_process_id() == self.proc.pid:
                    app.clear_cache()
                    return app
            except Exception:
                continue
        return None

    def boxes(self):
        """The message boxes and dialogs the program shows now, newest last."""
        app = self.app()
        if app is None:
            return []
        found = []
        for i in range(app.childCount):
            try:
                top = app.getChildAtIndex(i)
            except Exception:
                continue
            if top is None or top.getRoleName() not in ("alert", "dialog", "file chooser"):
                continue
            if showing(top):
                found.append(Box(top))
        return found

    def wait_box(self, what="a message box", timeout=30.0):
        return wait_for(lambda: (self.boxes() or [None])[-1], what, timeout)

    def expect_message(self, text, title="Layerquill", answer="OK", timeout=30.0):
        """Waits for a message box with exactly this text and answers it."""
        box = self.wait_box(f"the message {text!r}", timeout)
        check(box.title == title and box.text() == text,
              f"expected {title!r}: {text!r}; the program shows {box.title!r}: {box.texts}")
        box.press(answer)
        self.wait_gone(box)
        return box

    def wait_gone(self, box, timeout=10.0):
        wait_for(lambda: not showing(box.node), f"{box.title!r} to close", timeout)

    def no_box(self, settle=1.0):
        time.sleep(settle)
        shown = self.boxes()
        check(not shown, "unexpected message: " + "; ".join(f"{b.title}: {b.texts}" for b in shown))

    def find_window(self, timeout=30.0):
        """The main window: visible, titled Layerquill, with the layout's client size."""
        def probe():
            if self.proc.poll() is not None:
                raise Failure(f"layerquill ended with {self.proc.returncode} before its window showed")
            try:
                ids = xdotool("search", "--onlyvisible", "--pid", self.proc.pid,
                              "--name", "^Layerquill$").split()
            except subprocess.CalledProcessError:
                return None
            for wid in ids:
                geo = window_geometry(wid)
                if geo and geo[2:] == CLIENT_SIZE:
                    return wid, geo
            return None
        self.window, geo = wait_for(probe, "the main window", timeout)
        self.origin = geo[:2]
        return geo

    def settings(self):
        ini = configparser.RawConfigParser()
        ini.optionxform = str
        ini.read(os.path.join(self.config, "Varneth.ini"), encoding="utf-8")
        return dict(ini["Layerquill"]) if ini.has_section("Layerquill") else {}

    # -- what a person does ----------------------------------------------------------

    def raise_window(self):
        """Brings the main window above the host's document windows, as a person would
        before clicking in it: the window manager keeps newer windows on top, so they are
        minimised."""
        for wid in self.covering_windows():
            xdotool("windowminimize", "--sync", wid)
        xdotool("windowactivate", "--sync", self.window)
        self.origin = window_geometry(self.window)[:2]
        time.sleep(0.1)

    def covering_windows(self):
        """Visible windows of other programs that overlap the main window."""
        try:
            ids = xdotool("search", "--onlyvisible", "--name", ".").split()
        except subprocess.CalledProcessError:
            return []
        mx, my, mw, mh = window_geometry(self.window)
        found = []
        for wid in ids + host_windows():
            try:
                if int(xdotool("getwindowpid", wid).strip()) == self.proc.pid:
                    continue
            except subprocess.CalledProcessError:
                continue  # not a program's window (the window manager's own)
            geo = window_geometry(wid)
            if geo and geo[0] < mx + mw and mx < geo[0] + geo[2] and geo[1] < my + mh and my < geo[1] + geo[3]:
                found.append(wid)
        return found

    def on_top_at_pointer(self):
        """Whether the pointer is over this window and not over one stacked above it."""
        out = xdotool("getmouselocation", "--shell")
        return int(dict(line.split("=", 1) for line in out.split())["WINDOW"]) == top_level(self.window)

    def point(self, name, dx=None, dy=None):
        x, y, w, h = twips_rect(name)
        return (self.origin[0] + x + (w // 2 if dx is None else dx),
                self.origin[1] + y + (h // 2 if dy is None else dy))

    def reach(self, x, y, what):
        """Puts the pointer on (x, y) in the main window, first moving aside any window
        that covers it there (the host shows its document windows a moment after a run)."""
        for _ in range(20):
            xdotool("mousemove", x, y)
            time.sleep(0.05)
            if self.on_top_at_pointer():
                return
            self.raise_window()
            time.sleep(0.2)
        raise Failure(f"{what} stays covered by another window")

    def click(self, name, dx=None, dy=None):
        x, y = self.point(name, dx, dy)
        self.reach(x, y, name)
        xdotool("click", 1)
        time.sleep(0.1)

    def choose(self, option):
        """Clicks an option button on its round mark."""
        self.click(option, dx=7)

    def type_into(self, name, text):
        self.click(name)
        xdotool("key", "ctrl+a")
        xdotool("type", "--delay", 20, text)

    def rows(self):
        """The list's rows as the accessibility tree shows them: (text, node)."""
        app = self.app()
        tree = next(n for n in walk(app) if n.getRoleName() in ("tree", "tree table", "table")
                    and n.parent is not None and n.parent.getRoleName() == "filler")
        return [(c.name, c) for c in walk(tree)
                if c.getRoleName() in ("table cell", "tree item") and c.name]

    def row(self, index):
        rows = self.rows()
        check(index < len(rows), f"the list shows {len(rows)} rows, not {index + 1}")
        return rows[index][1]

    def close(self):
        """Closes the main window the way a person does: the window manager's Alt+F4."""
        xdotool("windowactivate", "--sync", self.window)
        xdotool("key", "alt+F4")

    def start_run(self):
        self.raise_window()
        self.click("PushButton2")

    def run_to_done(self, timeout=120.0):
        """Start Inserting, then waits for "Done." and answers it."""
        self.start_run()
        self.expect_message("Done.", timeout=timeout)
        self.raise_window()

    def load_samples(self):
        self.click("PushButton8")
        box = self.wait_box("the question about the Samples folder")
        check(box.text().startswith("Would you like this software to open the folder"),
              f"expected the Samples question, got {box.texts}")
        box.press("No")
        self.wait_gone(box)

    def add_folder(self, extension, folder):
        """Add All Image Files In Folder: the extension into the input box, then the folder."""
        self.click("PushButton1")
        box = self.wait_box("the extension input box")
        check(box.text().startswith("Enter file extension to load:"),
              f"expected the extension prompt, got {box.texts}")
        xdotool("key", "ctrl+a")
        xdotool("type", "--delay", 20, extension)
        box.press("OK")
        self.wait_gone(box)
        self.choose_in_file_dialog(folder, "Please select folder:")

    def choose_in_file_dialog(self, path, title):
        box = wait_for(lambda: next((b for b in self.boxes() if b.title == title), None),
                       f"the dialog {title!r}")
        # The file name box has the focus: type the whole path and confirm it.
        xdotool("key", "ctrl+a")
        xdotool("type", "--delay", 10, path)
        time.sleep(0.3)
        xdotool("key", "Escape")  # the completer's pop-up, if it opened
        time.sleep(0.1)
        if showing(box.node):
            box.press("Choose" if box.node.name == "Please select folder:" else "Open")
        self.wait_gone(box)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)
        shutil.rmtree(self.config, ignore_errors=True)


def window_geometry(wid):
    """(x, y, width, height) of a window's client area on the screen, or None."""
    try:
        out = subprocess.run(["xwininfo", "-id", str(wid)], capture_output=True, text=True,
                             timeout=10, check=True).stdout
    except subprocess.CalledProcessError:
        return None
    v = {}
    for line in out.splitlines():
        key, _, value = line.strip().partition(":")
        v[key] = value.strip()
    if v.get("Map State") != "IsViewable":
        return None
    return (int(v["Absolute upper-left X"]), int(v["Absolute upper-left Y"]),
            int(v["Width"]), int(v["Height"]))


def host_windows(mapped=True):
    """The host's document windows (only those on the screen unless mapped is False), largest
    first. Found by title through xwininfo: xdotool's name search misses such titles."""
    out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True,
                         timeout=10, check=True).stdout
    found = []
    for line in out.splitlines():
        line = line.strip()
        if '- Layerquill Canvas":' in line:
            wid = int(line.split()[0], 16)
            geo = window_geometry(wid)
            if geo or not mapped:
                size = line.rsplit(")", 1)[1].split()[0].split("+")[0].split("x")
                found.append((int(size[0]) * int(size[1]), str(wid)))
    return [wid for _, wid in sorted(found, reverse=True)]


def top_level(wid):
    """The window manager's frame around a client window: its ancestor just below the root."""
    wid = int(wid)
    while True:
        out = subprocess.run(["xwininfo", "-tree", "-id", str(wid)], capture_output=True,
                             text=True, timeout=10, check=True).stdout
        line = next(l for l in out.splitlines() if "Parent window id:" in l)
        if "(the root window)" in line:
            return wid
        wid = int(line.split(":")[1].split()[0], 16)


class Host:
    """The image host, read over the session bus."""

    def __init__(self):
        self.bus = dbus.SessionBus()

    def running(self):
        return bool(self.bus.name_has_owner(SERVICE))

    def _call(self, path, iface, member, *args):
        obj = self.bus.get_object(SERVICE, path)
        return getattr(obj, member)(*args, dbus_interface=IFACE + iface, timeout=60)

    def documents(self):
        return [str(p) for p in self._call("/org/layerquill/Canvas/Documents", "Documents", "List")]

    def document(self, path):
        """{'width', 'height', 'layers': [(name, left, top, width, height), ...] bottom first}."""
        width = float(self._call(path, "Document", "Width"))
        height = float(self._call(path, "Document", "Height"))
        layers = []
        for lp in self._call(path, "Document", "Layers"):
            layers.append((str(self._call(lp, "Layer", "Name")),
                           int(self._call(lp, "Layer", "Left")), int(self._call(lp, "Layer", "Top")),
                           int(self._call(lp, "Layer", "Width")), int(self._call(lp, "Layer", "Height"))))
        return {"width": width, "height": height, "layers": layers, "path": path}

    def layer_count(self, path):
        return int(self._call(path, "Document", "LayerCount"))

    def pid(self):
        daemon = self.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
        return int(daemon.GetConnectionUnixProcessID(SERVICE, dbus_interface="org.freedesktop.DBus"))

    def stop(self):
        """Ends a host left running (it would ask before discarding documents)."""
        try:
            if self.running():
                os.kill(self.pid(), 9)
        except Exception:
            pass


def picture_size(path):
    out = subprocess.run(["identify", "-format", "%w %h", path + "[0]"], capture_output=True,
                         text=True, check=True, timeout=30).stdout
    w, h = out.split()
    return int(w), int(h)


def expected_document(pictures, percent=None):
    """What a run into a new document must leave: the canvas the tracked size gives and one
    layer per picture, in order, where each was pasted (centred on the canvas of its pass)."""
    tracked = None
    layers = [("Background", 0, 0, None, None)]
    for path in pictures:
        w, h = picture_size(path)
        if tracked is None or w > tracked[0] or h > tracked[1]:
            tracked = (w, h)
        left, top = (tracked[0] - w) // 2, (tracked[1] - h) // 2
        if percent:
            w = max(1, int(w * percent[0] / 100.0 + 0.5))
            h = max(1, int(h * percent[1] / 100.0 + 0.5))
        name = os.path.splitext(os.path.basename(path))[0]
        layers.append((name, left, top, w, h))
    return tracked, layers


def compare_document(doc, pictures, percent=None):
    (cw, ch), layers = expected_document(pictures, percent)
    check((doc["width"], doc["height"]) == (cw, ch),
          f"canvas {doc['width']:g} x {doc['height']:g}, expected {cw} x {ch}")
    got = doc["layers"]
    names = [l[0] for l in got]
    want = [l[0] for l in layers]
    check(names == want, f"layers {names}, expected {want}")
    # The Background grows with the canvas; every other layer keeps where it was pasted.
    check(got[0][1:] == (0, 0, cw, ch), f"Background {got[0][1:]}, expected (0, 0, {cw}, {ch})")
    for g, w in zip(got[1:], layers[1:]):
        check(g == w, f"layer {g}, expected {w}")


def make_picture(path, width, height, colour="steelblue"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    source = colour if ":" in colour else "xc:" + colour
    subprocess.run([IMAGEMAGICK, "-size", f"{width}x{height}", source, path], check=True,
                   timeout=60)
    return path
