#!/usr/bin/python3
"""End-to-end scenarios against the installed program.

Usage: scenarios.py --prefix PREFIX [--dragsource EXE] SCENARIO...
Run inside an X display with a window manager and a private D-Bus session
(scripts/xvfb-session.sh --wm dbus-run-session -- scenarios.py ...).
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import (HOST_MISSING, IMAGEMAGICK, Failure, Host, Program, centre, check,  # noqa: E402
                     compare_document, host_windows, make_picture, wait_for, window_geometry,
                     xdotool)

SCENARIOS = {}


def scenario(fn):
    SCENARIOS[fn.__name__] = fn
    return fn


def samples_in_list_order(prog):
    """The sample files in the order the folder lists them, as the stored list holds them."""
    folder = os.path.join(prog.libdir, "Samples")
    return [os.path.join(folder, n) for n in os.listdir(folder)
            if os.path.isfile(os.path.join(folder, n))]


def newest_document(host, before=()):
    docs = [d for d in host.documents() if d not in before]
    check(len(docs) == 1, f"expected one new document in the host, found {docs}")
    return host.document(docs[0])


@scenario
def first_start(ctx):
    """The window, the defaults written at first start, and no message from the host check."""
    prog = ctx.start()
    x, y, w, h = prog.find_window()
    prog.no_box()
    stored = prog.settings()
    # Only what changed is written: Size by Option1's click action, the sample list; the
    # boxes and the blank-document option already held their defaults.
    check(stored.get("Size") == "1", f"Size={stored.get('Size')!r} stored, expected '1'")
    check(stored.get("Snapshot"), "no sample list stored at first start")
    check(sorted(stored) == ["Size", "Snapshot"], f"unexpected keys stored at first start: {stored}")
    # The check quits the host it started itself.
    wait_for(lambda: not ctx.host.running(), "the host the check started to quit", 15)
    # Centred on the 1280 x 1024 screen, give or take the frame.
    check(abs((x + w // 2) - 640) <= 8, f"window not centred horizontally: left {x}")


@scenario
def samples(ctx):
    """Samples loaded, answered No, inserted into a new document, with the screenshots."""
    prog = ctx.start()
    prog.find_window()
    prog.load_samples()
    prog.run_to_done()
    doc = newest_document(ctx.host)
    compare_document(doc, samples_in_list_order(prog))
    if ctx.shots:
        shoot_windows(ctx, prog, doc)


def shoot_windows(ctx, prog, doc):
    os.makedirs(ctx.shots, exist_ok=True)
    prog.raise_window()
    xdotool("mousemove", prog.origin[0] + 300, prog.origin[1] + 400)
    time.sleep(0.5)
    subprocess.run(["import", "-window", prog.window, os.path.join(ctx.shots, "main-window.png")],
                   check=True, timeout=60)
    wid = wait_for(lambda: host_window(ctx.host), "the host's document window")
    xdotool("windowactivate", "--sync", wid)
    time.sleep(0.8)
    subprocess.run(["import", "-frame", "-window", wid, os.path.join(ctx.shots, "host-document.png")],
                   check=True, timeout=60)


def host_window(host):
    shown = host_windows(mapped=False)
    return shown[0] if shown else None


@scenario
def percent(ctx):
    """Each pasted layer resized to 50 % by 50 %, top left kept; the canvas as without."""
    prog = ctx.start()
    prog.find_window()
    prog.choose("Option5")
    prog.type_into("Text4", "50")
    prog.type_into("Text3", "50")
    # The keys may still be on their way through a busy X server: wait for the stored values.
    wanted = ("3", "50", "50")
    try:
        wait_for(lambda: tuple(prog.settings().get(k) for k in ("Size", "Text3", "Text4")) == wanted,
                 "the options to be stored", timeout=15)
    except Failure:
        check(False, f"options not stored: {prog.settings()}")
    prog.load_samples()
    prog.run_to_done()
    compare_document(newest_document(ctx.host), samples_in_list_order(prog), percent=(50, 50))


@scenario
def existing_psd(ctx):
    """Pictures inserted into an existing layered .psd chosen through the "..." dialog:
    its layers kept, the canvas unchanged, each picture pasted centred on it."""
    target = os.path.join(ctx.work, "target folder", "poster.psd")
    # A two-layer RGB PSD made by ImageMagick: the first image is the flattened composite
    # (its palette-type PSD would not even read back).
    bottom = make_picture(os.path.join(ctx.work, "parts", "Ground.png"), 320, 240, "khaki")
    top = make_picture(os.path.join(ctx.work, "parts", "Sky.png"), 100, 60, "navy")
    os.makedirs(os.path.dirname(target))
    subprocess.run([IMAGEMAGICK, bottom, "(", bottom, "-set", "label", "Ground", ")",
                    "(", top, "-set", "label", "Sky", ")", "-type", "TrueColor", target], check=True, timeout=60)
    small = make_picture(os.path.join(ctx.work, "in", "small.png"), 100, 50, "red")
    large = make_picture(os.path.join(ctx.work, "in", "large.png"), 500, 400, "green")

    probe = Host()
    prog = ctx.start()
    prog.find_window()
    prog.choose("Option6")
    prog.click("PushButton3")
    prog.choose_in_file_dialog(target, "Select Photoshop File")
    check(prog.settings().get("Text5") == target, f"Text5 not stored: {prog.settings()}")
    check(prog.settings().get("Insertion") == "3", "Insertion=3 not stored")
    prog.add_folder("png", os.path.dirname(small))
    prog.start_run()
    box = prog.wait_box("Done. or a report", 60)
    check(box.text() == "Done.", f"expected Done., got {box.title}: {box.texts}")
    box.press("OK")
    doc = newest_document(probe)
    names = [l[0] for l in doc["layers"]]
    check((doc["width"], doc["height"]) == (320, 240),
          f"the existing canvas changed to {doc['width']:g} x {doc['height']:g}")
    order = [os.path.splitext(n)[0] for n in os.listdir(os.path.dirname(small))]
    check(names[-2:] == order, f"layers {names}, expected the pictures {order} on top")
    for name, left, top, w, h in doc["layers"][-2:]:
        pw, ph = (100, 50) if name == "small" else (500, 400)
        check((left, top, w, h) == ((320 - pw) // 2, (240 - ph) // 2, pw, ph),
              f"layer {name} at {(left, top, w, h)}")
    if names[:-2] == ["Background"]:
        ctx.skip("the host opens a .psd as one flattened layer; its layered PSD open has not landed")
    check(names[:-2] == ["Ground", "Sky"], f"the target's own layers are {names[:-2]}, not Ground, Sky")


def scan_order(root, matches):
    """The files the folder scan lists: the folder's own first, then each level of
    subfolders, each folder's entries in the order the file system lists them; no names
    beginning with "~" or "." (hidden)."""
    found, level = [], [root]
    while level:
        next_level = []
        for folder in level:
            for name in os.listdir(folder):
                path = os.path.join(folder, name)
                if os.path.isdir(path):
                    next_level.append(path)
                elif matches(name) and name[0] not in "~.":
                    found.append(path)
        level = next_level
    return found


def make_tree(root, files):
    for rel, (w, h) in files.items():
        make_picture(os.path.join(root, rel), w, h, "orange")
    return root


def names_of(paths):
    return [os.path.splitext(os.path.basename(p))[0] for p in paths]


def run_and_compare(ctx, prog, expected, what):
    before = ctx.host.documents() if ctx.host.running() else []
    prog.run_to_done()
    doc = newest_document(ctx.host, before)
    got = [layer[0] for layer in doc["layers"][1:]]
    shown = names_of(text for text, _ in prog.rows())
    check(got == names_of(expected),
          f"after {what}: inserted {got}, expected {names_of(expected)} (the list shows {shown})")


@scenario
def list_editing(ctx):
    """Add All on a tree with "png" typed, then Move Up, Move Down, Delete, double-click, a row
    drag and Clear List, each checked by the run that follows."""
    tree = make_tree(os.path.join(ctx.work, "tree"), {
        "a.png": (60, 40), "e.png": (80, 30), "~tmp.png": (10, 10), ".hidden.png": (10, 10),
        "b.jpg": (20, 20), "sub/c.png": (50, 90), "sub/deeper/d.png": (30, 20),
        "sub/deeper/upper.PNG": (40, 40)})
    with open(os.path.join(tree, "notes.txt"), "w") as f:
        f.write("not a picture")
    rows = scan_order(tree, lambda n: n.lower().endswith(".png"))
    check(len(rows) == 5, f"fixture: {rows}")

    prog = ctx.start()
    prog.find_window()
    prog.add_folder("png", tree)
    stored = prog.settings()
    check((stored.get("Extension"), stored.get("LastFolder")) == ("png", tree),
          f"extension and folder not stored: {stored}")
    run_and_compare(ctx, prog, rows, "Add All Image Files In Folder")

    def edit(what, action, change):
        action()
        change()
        run_and_compare(ctx, prog, rows, what)

    def swap(i, j):
        rows[i], rows[j] = rows[j], rows[i]

    edit("Move Up on row 2", lambda: (click_row(prog, 1), prog.click("PushButton5")), lambda: swap(0, 1))
    edit("Move Up on row 1", lambda: (click_row(prog, 0), prog.click("PushButton5")), lambda: None)
    edit("Move Down on row 2", lambda: (click_row(prog, 1), prog.click("PushButton6")), lambda: swap(1, 2))
    edit("Delete on row 3", lambda: (click_row(prog, 2), xdotool("key", "Delete")), lambda: rows.pop(2))
    edit("a double-click on row 1", lambda: click_row(prog, 0, double=True), lambda: rows.pop(0))
    # Pressed on row 1, the first move that leaves it lands on row 3: the two trade places.
    edit("a drag from row 1 to row 3", lambda: drag_rows(prog, 0, 2), lambda: swap(0, 2))

    prog.click("PushButton7")
    before = ctx.host.documents()
    prog.start_run()
    prog.expect_message("No files added.")
    check(ctx.host.documents() == before, "a run on a cleared list touched the host")


def click_row(prog, index, double=False):
    prog.raise_window()
    x, y = centre(prog.row(index))
    prog.reach(x, y, f"row {index + 1}")
    if double:
        xdotool("click", "--repeat", 2, "--delay", 80, 1)
    else:
        xdotool("click", 1)
    time.sleep(0.2)


def drag_rows(prog, start, end):
    prog.raise_window()
    x0, y0 = centre(prog.row(start))
    x1, y1 = centre(prog.row(end))
    prog.reach(x0, y0, f"row {start + 1}")
    xdotool("mousedown", 1)
    time.sleep(0.1)
    xdotool("mousemove", x0 + 5, y0)
    time.sleep(0.1)
    xdotool("mousemove", x1, y1)
    time.sleep(0.1)
    xdotool("mouseup", 1)
    time.sleep(0.2)


def drag_from_source(ctx, prog, paths, text_only=False):
    """Starts the drag source with these paths and drags from it onto the list with real
    pointer motion; waits for the source to report the drop's end."""
    check(ctx.dragsource, "no --dragsource given")
    args = [ctx.dragsource] + (["--text"] if text_only else []) + paths
    prog.raise_window()
    lx, ly = prog.point("ListView1")
    source = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
    try:
        wid = wait_for(lambda: first_window(source.pid, "^lq-dragsource$"), "the drag source's window")
        sx, sy, sw, sh = window_geometry(wid)
        xdotool("windowactivate", "--sync", wid)
        xdotool("mousemove", sx + sw // 2, sy + sh // 2)
        time.sleep(0.1)
        xdotool("mousedown", 1)
        steps = 12
        for k in range(1, steps + 1):
            xdotool("mousemove", sx + sw // 2 + (lx - sx - sw // 2) * k // steps,
                    sy + sh // 2 + (ly - sy - sh // 2) * k // steps)
            time.sleep(0.08)
        time.sleep(0.3)
        xdotool("mouseup", 1)
        out, _ = source.communicate(timeout=20)
        return out.strip()
    finally:
        if source.poll() is None:
            source.kill()
            source.wait(10)


def first_window(pid, name):
    try:
        ids = xdotool("search", "--onlyvisible", "--pid", pid, "--name", name).split()
    except subprocess.CalledProcessError:
        return None
    return ids[0] if ids else None


@scenario
def drop(ctx):
    """A drag without files is refused; a folder and a file dragged onto the list from a
    file manager add the folder's whole tree, then the file as dragged."""
    folder = make_tree(os.path.join(ctx.work, "dropped"), {
        "x.png": (70, 50), "notes.gif": (30, 30), "~temp.png": (10, 10), ".hidden.png": (10, 10),
        "sub/y.jpg": (90, 20), "sub/inner/z.png": (20, 80)})
    loose = make_picture(os.path.join(ctx.work, "~loose.png"), 25, 25)
    expected = scan_order(folder, lambda n: True) + [loose]

    prog = ctx.start()
    prog.find_window()
    outcome = drag_from_source(ctx, prog, [folder, loose], text_only=True)
    check(outcome == "drop: 0", f"a drag of plain text was not refused: {outcome!r}")
    outcome = drag_from_source(ctx, prog, [folder, loose])
    check(outcome == "drop: 1", f"the drag was not accepted as a copy: {outcome!r}")
    prog.no_box(0.3)
    run_and_compare(ctx, prog, expected, "the drop")


@scenario
def close_mid_run(ctx):
    """Closing the window in the middle of a long run ends the program at once; the host
    keeps the document with the layers inserted so far."""
    folder = os.path.join(ctx.work, "many")
    first = make_picture(os.path.join(folder, "p00.png"), 1600, 1200, "plasma:")
    for i in range(1, 60):
        shutil.copy(first, os.path.join(folder, f"p{i:02d}.png"))
    prog = ctx.start()
    prog.find_window()
    prog.add_folder("png", folder)
    prog.start_run()
    doc = wait_for(lambda: ctx.host.running() and ctx.host.documents(), "the run's document", 30)[0]
    wait_for(lambda: ctx.host.layer_count(doc) >= 3, "two pictures inserted", 60)
    prog.close()
    closed = time.monotonic()
    wait_for(lambda: prog.proc.poll() is not None, "layerquill to end after its window closed", 10)
    check(prog.proc.returncode == 0, f"layerquill ended with {prog.proc.returncode}")
    took = time.monotonic() - closed
    check(took < 5, f"layerquill took {took:.1f} s to end")
    count = ctx.host.layer_count(doc)
    check(3 <= count < 61, f"the document holds {count} layers")
    time.sleep(1)
    check(ctx.host.layer_count(doc) == count, "layers kept arriving after the program ended")
    check(ctx.host.documents() == [doc], f"the host holds {ctx.host.documents()}, not the document")


@scenario
def host_none(ctx):
    """No host: the check's message before the window, then a run that reports every failing
    step and still ends with Done."""
    one = make_picture(os.path.join(ctx.work, "one", "only.png"), 40, 30)
    prog = ctx.start(host="none")
    prog.expect_message(HOST_MISSING)
    prog.find_window()
    prog.add_folder("png", os.path.dirname(one))
    prog.start_run()
    reports = []
    for _ in range(60):
        box = prog.wait_box("a report or Done.", 30)
        if box.title == "Layerquill" and box.text() == "Done.":
            box.press("OK")
            break
        check(box.title == "Application Error", f"unexpected box {box.title}: {box.texts}")
        reports.append(box.text())
        box.press("OK")
        prog.wait_gone(box)
    else:
        raise Failure("no Done. after 60 reports")
    check(reports, "a run without a host reported nothing")
    check("in Tessavin2021/08/31.Form1.PushButton2_Click at line 126" in reports[0],
          f"the first report does not name the object's creation: {reports[0]!r}")
    check(not ctx.host.running(), "a host is running although none is registered")


class Context:
    def __init__(self, args):
        self.prefix = args.prefix
        self.dragsource = args.dragsource
        self.shots = args.screenshots
        self.work = tempfile.mkdtemp(prefix="lq-e2e-")
        self.host = Host()
        self.programs = []

    def start(self, host="canvas"):
        prog = Program(self.prefix, host)
        self.programs.append(prog)
        return prog

    def skip(self, reason):
        raise Skip(reason)

    def cleanup(self):
        for prog in self.programs:
            prog.stop()
        self.host.stop()
        shutil.rmtree(self.work, ignore_errors=True)


class Skip(Exception):
    pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--dragsource")
    parser.add_argument("--screenshots", help="folder to keep the screenshots in")
    parser.add_argument("--failure-shots", help="folder for a screenshot of a failure")
    parser.add_argument("scenarios", nargs="+", choices=sorted(SCENARIOS))
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    if not os.environ.get("XDG_RUNTIME_DIR"):
        os.environ["XDG_RUNTIME_DIR"] = tempfile.mkdtemp(prefix="lq-runtime-")
    status = 0
    for name in args.scenarios:
        ctx = Context(args)
        started = time.monotonic()
        try:
            SCENARIOS[name](ctx)
            print(f"PASS {name} ({time.monotonic() - started:.1f} s)")
        except Skip as skip:
            print(f"SKIP {name}: {skip}")
            status = status or 77
        except Failure as failure:
            print(f"FAIL {name}: {failure}")
            status = 1
            if args.failure_shots:
                # The whole screen as it was, to see what stood in the way.
                shot = os.path.join(args.failure_shots, f"failed-{name}.png")
                subprocess.run(["import", "-window", "root", shot], timeout=60, check=False)
                print(f"screen at the failure: {shot}")
        finally:
            ctx.cleanup()
    return status


if __name__ == "__main__":
    sys.exit(main())
