#!/usr/bin/python3
"""Smoke test of the real application under Xvfb with the accessibility bus.

smoke_atspi.py close|sigterm <application> <screenshot tool> <store tool> <work folder>

close:   starts the application, finds its window and the first screen's title by accessible
         name, takes a screenshot, starts it a second time with a file (which hands the file
         over and ends), cancels the login sheet, and quits through the window's close.
sigterm: seeds a project at the organise phase, starts the application, waits until the
         organise screen shows, sends SIGTERM (the login sheet still up), and checks that the application ended cleanly
         with the project still stored.
"""
import ctypes
import os
import shutil
import signal
import subprocess
import sys
import time

import pyatspi
from gi.repository import Atspi

WAIT_SECONDS = 60  # a safety net only: every wait below ends as soon as its condition holds
# The application answers a call over the bus once its main thread has done what the call
# asked: a chosen clip opens its player before the selection call returns, which takes
# seconds on a loaded machine. The library's own wait for that answer (0.8 s) would fail a
# call that does take effect, and a press tried again would press twice; an answer that
# never comes still fails the call, after this long.
REPLY_MILLISECONDS = 30000
Atspi.set_timeout(REPLY_MILLISECONDS, REPLY_MILLISECONDS)


def sandbox(work):
    shutil.rmtree(work, ignore_errors=True)
    env = dict(os.environ)
    for key, sub in (("HOME", "home"), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                     ("XDG_STATE_HOME", "state"), ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "run")):
        env[key] = os.path.join(work, sub)
        os.makedirs(env[key], mode=0o700, exist_ok=True)
    config = os.path.join(env["XDG_CONFIG_HOME"], "Korvel Velmoor")
    os.makedirs(config, exist_ok=True)
    # Loopback only: a closed port for the service, the storage, the update feed (and so
    # for reachability, which follows the service and the storage) and no crash endpoint.
    with open(os.path.join(config, "preferences.json"), "w") as f:
        f.write('{"QZServerAddress": "127.0.0.1:9"}')
    env["KORVEL_S3_ENDPOINT"] = "https://127.0.0.1:9"
    env["KORVEL_UPDATE_HOST"] = "127.0.0.1:9"
    env["KORVEL_CRASH_REPORT_URL"] = ""
    env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
    env["QT_ACCESSIBILITY"] = "1"
    env["QT_QPA_PLATFORM"] = "xcb"
    env["TZ"] = "UTC"
    return env


def find(node, predicate, depth=0):
    if node is None or depth > 30:
        return None
    try:
        if predicate(node):
            return node
        for i in range(node.childCount):
            found = find(node.getChildAtIndex(i), predicate, depth + 1)
            if found is not None:
                return found
    except Exception:
        return None
    return None


def wait_for(what, condition, process):
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise SystemExit("the application ended early (%s) while waiting for %s" % (process.returncode, what))
        result = condition()
        if result:
            return result
        time.sleep(0.1)
    raise SystemExit("timed out waiting for " + what)


def application_node(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:
            continue
    return None


def named(app, name):
    return find(app, lambda n: n.name == name)


def showing(app, name):
    def on_screen(n):
        return n.name == name and n.getState().contains(pyatspi.STATE_SHOWING)
    return find(app, on_screen)


def press(app, name, process):
    button = wait_for("the button '%s'" % name, lambda: showing(app, name), process)
    button.queryAction().doAction(0)


def close_window_by_title(title):
    """Asks the window manager's way: a WM_DELETE_WINDOW message to the window of that title."""
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                               ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                               ctypes.POINTER(ctypes.c_uint)]
    x11.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        raise SystemExit("cannot open the X display")

    def windows(parent):
        root, up, children, count = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not x11.XQueryTree(display, parent, ctypes.byref(root), ctypes.byref(up), ctypes.byref(children),
                              ctypes.byref(count)):
            return
        for i in range(count.value):
            yield children[i]
            yield from windows(children[i])

    targets = []
    for w in windows(x11.XDefaultRootWindow(display)):
        name = ctypes.c_char_p()
        if x11.XFetchName(display, w, ctypes.byref(name)) and name.value and name.value.decode() == title:
            targets.append(w)
    if not targets:
        raise SystemExit("no X window titled " + title)

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class XEvent(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    for target in targets:
        event = XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = target
        event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.xclient.data[1] = 0  # CurrentTime
        x11.XSendEvent(display, target, 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    print("asked %d window(s) titled %s to close" % (len(targets), title))


def show_application_output(work, log):
    """What the application wrote, and any crash report it left, go into the test's output."""
    log.flush()
    with open(os.path.join(work, "application.out"), errors="replace") as f:
        print("--- the application's output:\n" + f.read()[-4000:], file=sys.stderr)
    reports = os.path.join(work, "state", "Korvel Velmoor", "Crash Reports")
    if os.path.isdir(reports):
        for name in sorted(os.listdir(reports)):
            print("--- crash report " + name, file=sys.stderr)


def main():
    scenario, application, screenshot, store_tool, work = sys.argv[1:6]
    env = sandbox(work)
    expected_screen = "Phase 1: Import"
    if scenario == "sigterm":
        subprocess.run([store_tool, "seed", "2"], env=env, check=True)
        expected_screen = "Phase 3: Organize"

    log = open(os.path.join(work, "application.out"), "w")
    process = subprocess.Popen([application], env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        app = wait_for("the application on the accessibility bus", lambda: application_node(process.pid), process)
        wait_for("the window", lambda: named(app, "Korvel Velmoor"), process)
        screen = wait_for("the screen '%s'" % expected_screen, lambda: named(app, expected_screen), process)
        print("found", screen.name, "with role", screen.getRoleName())
        shot = os.path.join(work, "screenshot.png")
        subprocess.run([screenshot, shot], env=dict(env, QT_QPA_PLATFORM="xcb"), check=True)
        if os.path.getsize(shot) == 0:
            raise SystemExit("empty screenshot")

        if scenario == "close":
            # A second start hands its folder to the running window and ends; the folder
            # holds no video, so the import screen starts nothing and says why.
            folder = os.path.join(work, "handed-over")
            os.makedirs(folder, exist_ok=True)
            open(os.path.join(folder, "notes.txt"), "w").close()
            second = subprocess.run([application, folder], env=env, timeout=WAIT_SECONDS,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if second.returncode != 0 or process.poll() is not None:
                raise SystemExit("the second start did not hand over: %d %r" % (second.returncode, second.stdout))
            wait_for("the no-video alert", lambda: showing(app, "No video files to import"), process)
            press(app, "OK", process)
            # Nothing is stored to log in with, so the start's log upload asks; the coach did
            # not ask for that sheet, so Cancel only takes it away.
            wait_for("the login sheet", lambda: showing(app, "Log in"), process)
            press(app, "Cancel", process)
            wait_for("the login sheet to close", lambda: not showing(app, "Log in"), process)
            if showing(app, "Cancel & Start Over"):
                raise SystemExit("cancelling the log upload's sheet asked to start over")
            close_window_by_title("Korvel Velmoor")
        else:
            process.send_signal(signal.SIGTERM)
        code = process.wait(timeout=WAIT_SECONDS)
        if code != 0:
            raise SystemExit("the application ended with %d" % code)
    except BaseException:
        show_application_output(work, log)
        raise
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        log.close()

    logs_dir = os.path.join(env["XDG_STATE_HOME"], "Korvel Velmoor")
    text = "".join(open(os.path.join(logs_dir, f), errors="replace").read()
                   for f in os.listdir(logs_dir) if f.endswith(".log"))
    for event in ("Event=Application Launched", "Event=Application Terminating"):
        if event not in text:
            raise SystemExit("missing log line " + event)
    if scenario == "sigterm":
        listing = subprocess.run([store_tool, "list"], env=env, check=True, capture_output=True, text=True).stdout
        if listing.split() != ["2", "seeded-session"]:
            raise SystemExit("the stored project is not as saved: %r" % listing)
    print("ok")


if __name__ == "__main__":
    main()
