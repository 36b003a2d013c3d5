#!/usr/bin/python3
"""The whole road of the real application, driven over AT-SPI under Xvfb as a coach would.

road_atspi.py through|kill <application> <screenshot tool> <store tool> <fake service> <work folder>

Against tools/korvel-fake-service and the moto_server it starts (both on loopback), with
generated recordings of a game day:
  open the files -> the HD-or-SD question -> the login sheet (a wrong password and its
  message, then the right one) -> review (the first clip plays and the scrubber moves; split,
  combine, undo twice: no footage twice) -> organise (the team, the recording day's game and
  Game Footage chosen by themselves, the generated name, the first share group) -> upload ->
  "Your clips are published" and the game's score, with the playlist complete and shared on
  the service, each clip and angle once and every file in storage byte for byte and
  public-read.
through: two files (a clip each: 12 s with three hard cuts, and 4 s), the road in one run.
kill:    the file with the three hard cuts alone (a clip a scene: four); the application is
         killed (SIGKILL) once a file is uploaded and started again: it resumes at the upload
         screen and completes with nothing made twice. The kill lands while no creation is
         in flight: a call the service takes but whose answer dies with the process is the one
         thing a new run may make again (the service offers no way to look it up), so the
         service refuses angles until the kill, and the kill waits until every clip the
         service made is in the store.

A screenshot of each phase is saved in <work folder>/screenshots; with
KORVEL_SCREENSHOTS_DIR set they are copied there too (docs/screenshots of the tree).

Any failure ends it with a message at once.
"""
import datetime
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no cache of the imported helpers in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import smoke_atspi as harness  # noqa: E402  (the window helpers the smoke tests use)

import pyatspi  # noqa: E402
from gi.repository import GLib  # noqa: E402

GAME_DAY = "2013-09-20"  # the fake's extra game of the current season, and the recordings' day
ANGLES = "/api/v2/playlists/*/clips/*/angles"


def make_recordings(folder):
    """Two HD recordings of the game day: four scenes of 3 s (three hard cuts), and one of 4 s."""
    os.makedirs(folder, exist_ok=True)
    stamp = GAME_DAY + "T17:00:00Z"
    common = ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
              "-metadata", "creation_time=" + stamp, "-y"]
    first, second = os.path.join(folder, "first-half.mp4"), os.path.join(folder, "second-half.mp4")
    scenes = ["testsrc", "smptebars", "color=c=red", "rgbtestsrc"]
    inputs, graph = [], ""
    for i, source in enumerate(scenes):
        inputs += ["-f", "lavfi", "-i", "%s%ssize=1280x720:rate=30:duration=3" % (source, ":" if "=" in source else "=")]
        graph += "[%d:v]" % i
    graph += "concat=n=%d:v=1:a=0[v]" % len(scenes)
    run = ["ffmpeg", "-nostdin", "-hide_banner", "-v", "error"]
    subprocess.run(run + inputs + ["-f", "lavfi", "-i", "sine=duration=12", "-filter_complex", graph,
                                   "-map", "[v]", "-map", "%d:a" % len(scenes)] + common + [first], check=True)
    subprocess.run(run + ["-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=4",
                          "-f", "lavfi", "-i", "sine=frequency=660:duration=4"] + common + [second], check=True)
    # A file of this kind tells its recording time by its date: the end of the recording.
    day = datetime.datetime.fromisoformat(GAME_DAY + "T17:00:00+00:00").timestamp()
    for path, seconds in ((first, 12), (second, 4)):
        os.utime(path, (day + seconds, day + seconds))
    return [first, second]


class Road:
    def __init__(self, application, screenshot, store_tool, fake_service, work):
        self.application, self.screenshot_tool, self.store_tool = application, screenshot, store_tool
        self.work = work
        self.env = harness.sandbox(work)
        self.shots = os.path.join(work, "screenshots")
        os.makedirs(self.shots, exist_ok=True)
        self.state_file = os.path.join(work, "service-state.json")
        self.faults_file = os.path.join(work, "faults.json")
        self.set_faults([])
        service_log = open(os.path.join(work, "service.err"), "w")
        self.service = subprocess.Popen([fake_service, "--state", self.state_file, "--game-day", GAME_DAY,
                                         "--faults", self.faults_file],
                                        stdout=subprocess.PIPE, stderr=service_log, text=True)
        line = self.service.stdout.readline()
        if not line:
            raise SystemExit("the fake service did not start: " + open(os.path.join(work, "service.err")).read())
        self.peer = json.loads(line)
        print("fake service:", self.peer)
        with open(os.path.join(self.env["XDG_CONFIG_HOME"], "Korvel Velmoor", "preferences.json"), "w") as f:
            json.dump({"QZServerAddress": self.peer["service"]}, f)
        self.env.update(KORVEL_SERVICE_CA_FILE=self.peer["caFile"], KORVEL_S3_ENDPOINT=self.peer["storageEndpoint"],
                        KORVEL_S3_CA_FILE=self.peer["caFile"])
        self.process = None
        self.log = None

    def set_faults(self, faults):
        """The fake service reads its faults file again whenever it changes."""
        with open(self.faults_file + ".new", "w") as f:
            json.dump(faults, f)
        os.replace(self.faults_file + ".new", self.faults_file)

    # --- the application ---

    def start(self, files=()):
        self.log = open(os.path.join(self.work, "application.out"), "a")
        self.process = subprocess.Popen([self.application] + list(files), env=self.env, stdout=self.log,
                                        stderr=subprocess.STDOUT)
        self.app = harness.wait_for("the application on the accessibility bus",
                                    lambda: harness.application_node(self.process.pid), self.process)
        harness.wait_for("the window", lambda: harness.named(self.app, "Korvel Velmoor"), self.process)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if self.service.poll() is None:
            self.service.terminate()
            self.service.wait()

    def wait(self, what, condition):
        return harness.wait_for(what, condition, self.process)

    def showing(self, name):
        return harness.showing(self.app, name)

    def press(self, name):
        # A button found a moment before may be gone (a sheet or a row rebuilt): find it again.
        for _ in range(20):
            try:
                harness.press(self.app, name, self.process)
                return
            except GLib.GError as error:
                print("pressing '%s' again: %s" % (name, error), file=sys.stderr)
                time.sleep(0.1)
        raise SystemExit("cannot press '%s'" % name)

    def shot(self, name):
        path = os.path.join(self.shots, name + ".png")
        subprocess.run([self.screenshot_tool, path], env=self.env, check=True)
        print("screenshot", path)

    def field(self, name):
        """The text field of that name, not its label."""
        roles = (pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY, pyatspi.ROLE_PASSWORD_TEXT)
        return harness.find(self.app, lambda n: n.name == name and n.getRole() in roles
                            and n.getState().contains(pyatspi.STATE_SHOWING))

    def type_into(self, name, text):
        self.wait("the field '%s'" % name, lambda: self.field(name)).queryEditableText().setTextContents(text)

    def selected_items(self, list_name):
        """The names of the selected items of a list (or cells of a table)."""
        view = self.wait("the list '%s'" % list_name, lambda: self.showing(list_name))
        out = []
        for i in range(view.childCount):
            item = view.getChildAtIndex(i)
            if item is not None and item.getState().contains(pyatspi.STATE_SELECTED):
                out.append(item.name or "")
        return out

    def log_in(self, password, shot=None):
        self.wait("the login sheet", lambda: self.showing("Log in with your coach account"))
        self.type_into("Username", self.peer["username"])
        self.type_into("Password", password)
        if shot:
            self.shot(shot)
        self.press("Login")

    def rows(self, table_name):
        """The texts of a table's cells, row by row, and the table itself."""
        table = self.wait("the table '%s'" % table_name, lambda: self.showing(table_name))

        # The cells are read one call at a time while the application may fill the table
        # anew (an edit, an undo): a cell gone before it was read means the read began on
        # the table before, so it starts over.
        def whole_read():
            t = table.queryTable()
            cells = []
            for r in range(t.nRows):
                row = []
                for c in range(t.nColumns):
                    cell = t.getAccessibleAt(r, c)
                    if cell is None:
                        return None
                    row.append(cell.name or "")
                cells.append(row)
            return (cells,)
        return table, self.wait("a whole read of the table '%s'" % table_name, whole_read)[0]

    def select_row(self, table_name, row):
        table, _ = self.rows(table_name)
        t = table.queryTable()
        if not t.isRowSelected(row):
            t.addRowSelection(row)
        self.wait("row %d of '%s' selected" % (row, table_name), lambda: t.isRowSelected(row))

    def selected_rows(self, table_name):
        table, rows = self.rows(table_name)
        t = table.queryTable()
        return [rows[r] for r in range(len(rows)) if t.isRowSelected(r)]

    def value(self, name):
        return self.wait("the control '%s'" % name, lambda: self.showing(name)).queryValue()

    # --- the stores ---

    def projects(self):
        out = subprocess.run([self.store_tool, "clips"], env=self.env, check=True, capture_output=True, text=True)
        return [json.loads(line) for line in out.stdout.splitlines() if line.strip()]

    def service_state(self):
        with open(self.state_file) as f:
            return json.load(f)

    def stored_object(self, key):
        helper = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "moto_helper.py")
        creds = self.service_state()["storageCredentials"]
        env = dict(os.environ, MOTO_ACCESS_KEY=creds["accessKey"], MOTO_SECRET_KEY=creds["secretKey"],
                   MOTO_SESSION_TOKEN=creds["sessionToken"])
        out = subprocess.run(["python3", helper, "object", self.peer["storageEndpoint"], self.peer["caFile"],
                              self.peer["bucket"], key], env=env, check=True, capture_output=True, text=True)
        return json.loads(out.stdout)


def settle(check, seconds=20):
    """Polls check (the problems it finds, a list) until it finds none or the time is up;
    the last problems found. For the files the application and the service write after
    what the screen shows: they may land a moment later."""
    deadline = time.monotonic() + seconds
    problems = check()
    while problems and time.monotonic() < deadline:
        time.sleep(0.2)
        problems = check()
    return problems


def spans(clips):
    """What footage each clip holds: its file and its span (a whole-file clip all of it)."""
    return [(c["file"],) + ((0.0, c["fileDuration"]) if c["isFullFile"] else (c["markIn"], c["markOut"]))
            for c in clips]


def check_no_footage_twice(projects, sources, when):
    """Clips of one file in order, none overlapping another, and all of each file covered once."""
    if len(projects) != 1:
        raise SystemExit("%s: %d projects stored" % (when, len(projects)))
    clips = projects[0]["clips"]
    by_file = {}
    for name, start, end in spans(clips):
        by_file.setdefault(name, []).append((start, end))
    problems = []
    for name, duration in sources.items():
        covered = sorted(by_file.get(name, []))
        total = sum(e - s for s, e in covered)
        for (s1, e1), (s2, e2) in zip(covered, covered[1:]):
            if s2 < e1 - 0.05:
                problems.append("%s: %.3f-%.3f overlaps %.3f-%.3f" % (os.path.basename(name), s1, e1, s2, e2))
        if abs(total - duration) > 0.2:
            problems.append("%s: %.3f s of clips from %.3f s" % (os.path.basename(name), total, duration))
    return clips, problems


def walk_review(road, imported):
    """imported: how many clips the import makes (one a file of several, a clip a scene of one)."""
    harness_review = road.wait("the review screen", lambda: road.showing("Review your clips"))
    print("review:", harness_review.name)
    road.wait("%d clips" % imported, lambda: len(road.rows("Clips")[1]) == imported)
    print("clips:", road.rows("Clips")[1])
    # The first clip plays by itself (a short one may have played to its end already: then
    # Play plays it again): the scrubber moves.
    position = road.value("Playback position")
    start = position.currentValue
    enabled = lambda name: road.showing(name) and road.showing(name).getState().contains(pyatspi.STATE_ENABLED)

    def moved():
        if position.currentValue != start:
            return True
        if enabled("Play"):
            road.press("Play")
        return False
    road.wait("the scrubber to move", moved)
    road.shot("2-review")

    projects = road.projects()
    sources = {}
    for c in projects[0]["clips"]:
        sources[c["file"]] = c["fileDuration"]
    before = spans(projects[0]["clips"])

    # Split a clip in its middle, combine a piece with its neighbour, undo both: the
    # clips are the imported ones again. The second clip where there are clips of one file
    # around it, else the first.
    row = 1 if imported > 2 else 0
    road.select_row("Clips", row)
    # A chosen clip starts playing: paused in its middle, it stays there for the split.
    position = road.value("Playback position")

    # Its movie opens first; once open it goes to the clip's start and plays. A position set
    # before that would be undone, and the split land at the clip's start: it plays (or, a
    # short clip, has played to its end) before it is paused. The scrubber counts
    # milliseconds, and a movie played to its end stops a frame or a rounding short of the
    # clip's last one (11999 of 12000 here): the end is its last fiftieth, or 100 ms.
    def began_playing():
        if enabled("Pause"):
            return True
        span = position.maximumValue - position.minimumValue
        return position.currentValue >= position.maximumValue - max(span / 50, 100)
    road.wait("the chosen clip to play", began_playing)

    def paused_in_the_middle():
        if enabled("Pause"):
            road.press("Pause")
            return False
        middle = (position.minimumValue + position.maximumValue) / 2
        if abs(position.currentValue - middle) > (position.maximumValue - position.minimumValue) / 10:
            position.currentValue = middle
            return False
        return True
    road.wait("the chosen clip paused in its middle", paused_in_the_middle)
    road.wait("the split to be possible", lambda: enabled("Split"))
    road.press("Split")
    road.wait("a clip more", lambda: len(road.rows("Clips")[1]) == imported + 1)
    road.wait("a combine to be possible", lambda: enabled("Combine With Previous") or enabled("Combine With Next"))
    road.press("Combine With Previous" if enabled("Combine With Previous") else "Combine With Next")
    road.wait("as many clips as imported", lambda: len(road.rows("Clips")[1]) == imported)
    road.press("Undo")
    road.wait("a clip more after one undo", lambda: len(road.rows("Clips")[1]) == imported + 1)
    road.press("Undo")
    road.wait("as many clips as imported after two undos", lambda: len(road.rows("Clips")[1]) == imported)
    # The store follows the main context's save; give it until the clips read as shown.
    after = None

    def undone():
        nonlocal after
        clips, problems = check_no_footage_twice(road.projects(), sources, "after the undos")
        after = spans(clips)
        return problems if after == before else problems + ["the clips' spans differ from before the split"]
    problems = settle(undone)
    if problems:
        raise SystemExit("the undo of a split after a combine left other clips: %s; before %r, after %r"
                         % (problems, before, after))
    road.press("Next")


def walk_organise(road):
    road.wait("the organise screen", lambda: road.showing("Phase 3: Organize"))
    # The coach's one team and its first share group are chosen by themselves (the service's
    # state shows them at the end); the recording day's game and Game Footage too.
    road.wait("the recording day's game", lambda: any("Central" in n for n in road.selected_items("Game")))
    road.wait("Game Footage", lambda: "Game Footage" in road.selected_items("Category"))
    name_field = road.wait("the playlist name", lambda: road.field("Playlist name"))
    name = lambda: name_field.queryText().getText(0, -1)
    road.wait("the generated name", lambda: name().startswith("NHS vs Central "))
    chosen = name()
    print("playlist name:", chosen)
    road.shot("3-organize")
    road.wait("Next", lambda: road.showing("Next") and road.showing("Next").getState().contains(pyatspi.STATE_ENABLED))
    road.press("Next")
    road.wait("the upload screen", lambda: road.showing("Publishing your clips"))
    return chosen


def check_published(road):
    state = road.service_state()
    playlists = list(state["playlists"].values())
    problems = []
    if len(playlists) != 1:
        problems.append("%d playlists on the service" % len(playlists))
    playlist = playlists[-1]
    if playlist["status"] != 2:
        problems.append("playlist status %r" % playlist["status"])
    # Game Footage goes to the game's own playlist.
    if playlist["gameId"] != "game-day":
        problems.append("filed under game %r" % playlist["gameId"])
    if state["scores"].get("game-day") != {"ownScore": 21, "opponentScore": 14}:
        problems.append("the game's score on the service: %r" % state["scores"].get("game-day"))
    if playlist["sharedWith"] != ["g1"]:
        problems.append("shared with %r" % playlist["sharedWith"])
    project = road.projects()[0]
    ids = [c["clipId"] for c in project["clips"]]
    if sorted(playlist["clipIds"]) != sorted(ids) or len(set(ids)) != len(ids):
        problems.append("clips on the service %r, in the project %r" % (playlist["clipIds"], ids))
    for clip_id in playlist["clipIds"]:
        angles = state["clips"][clip_id]["angleIds"]
        if len(angles) != 1:
            problems.append("clip %s has %d angles" % (clip_id, len(angles)))
    for c in project["clips"]:
        for f in c["files"]:
            # The store names the file made for publishing; its object key is its name.
            local = f["fileName"]
            if not os.path.isabs(local):
                local = os.path.join(project["directory"], "Publish", local)
            stored = road.stored_object(os.path.basename(local))
            if not stored:
                problems.append("%s is not in storage" % f["fileName"])
                continue
            with open(local, "rb") as data:
                md5 = hashlib.md5(data.read()).hexdigest()
            if stored["md5"] != md5 or not stored["publicRead"]:
                problems.append("%s in storage: %r, on disk md5 %s" % (f["fileName"], stored, md5))
    return problems


def main():
    scenario, application, screenshot, store_tool, fake_service, work = sys.argv[1:7]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    road = Road(application, screenshot, store_tool, fake_service, work)  # the work folder afresh
    files = make_recordings(os.path.join(work, "videos"))
    # Two files make a clip each; the one with three hard cuts alone makes a clip a scene.
    if scenario == "kill":
        files, imported = files[:1], 4
        road.set_faults([{"method": "POST", "path": ANGLES, "fault": "status", "status": 503, "times": 1000000}])
    else:
        imported = 2
    try:
        road.start(files)
        road.wait("the import screen", lambda: harness.named(road.app, "Phase 1: Import"))
        road.shot("1-import")
        # Nothing is stored to log in with, so the start's log upload asks; the import asks
        # HD or SD. Either may come first.
        asked_quality = logged_in = False
        while not (asked_quality and logged_in):
            road.wait("the HD-or-SD question or the login sheet",
                      lambda: (not asked_quality and road.showing("SD"))
                      or (not logged_in and road.showing("Log in with your coach account")))
            if not asked_quality and road.showing("SD"):
                road.press("SD")
                asked_quality = True
                continue
            # A wrong password first, then the right one.
            road.log_in("wrong-" + road.peer["password"], shot="1-login")
            road.wait("the invalid-login message", lambda: road.showing("Invalid login"))
            road.press("OK")
            road.log_in(road.peer["password"])
            road.wait("the login sheet to close", lambda: not road.showing("Log in with your coach account"))
            logged_in = True

        walk_review(road, imported)
        walk_organise(road)

        if scenario == "kill":
            # Killed once the first file is in storage and every clip the service made is
            # in the store (each clip is asked for once, so none is then in flight), then
            # started again with nothing; the angles come only after the restart.
            def settled_upload():
                clips = road.projects()[0]["clips"]
                if not any(f["publishState"] >= 2 for c in clips for f in c["files"]):
                    return False
                made = set(road.service_state()["clips"])
                stored = {c["clipId"] for c in clips if c["clipId"]}
                return len(made) == len(clips) and made == stored
            road.wait("the first upload with every clip made and stored", settled_upload)
            road.process.send_signal(signal.SIGKILL)
            road.process.wait()
            road.set_faults([])
            files = [f for c in road.projects()[0]["clips"] for f in c["files"]]
            state = road.service_state()
            print("killed with %d of %d files uploaded, %d clips and %d angles on the service, the playlist at status %r"
                  % (sum(f["publishState"] >= 2 for f in files), len(files), len(state["clips"]),
                     sum(len(c["angleIds"]) for c in state["clips"].values()),
                     [p["status"] for p in state["playlists"].values()]))
            road.start()
            # Where the desktop keeps no password (no secret service on this bus), the
            # restarted window asks again before it goes on.
            road.wait("the upload screen or the login sheet after the restart",
                      lambda: road.showing("Publishing your clips") or road.showing("Log in with your coach account"))
            if road.showing("Log in with your coach account"):
                road.log_in(road.peer["password"])
            road.wait("the upload screen after the restart", lambda: road.showing("Publishing your clips"))

        upload = road.wait("the upload screen", lambda: road.showing("Publishing your clips"))
        print("upload:", upload.name)
        road.shot("4-upload")
        harness.WAIT_SECONDS = 150
        road.wait("the published message", lambda: road.showing("Your clips are published"))
        # A game's playlist asks for the final score over the screen.
        road.wait("the score sheet", lambda: road.field("Your score"))
        road.type_into("Your score", "21")
        road.type_into("Opponent's score", "14")
        road.press("Save")
        road.wait("the score sheet to close", lambda: not road.field("Your score"))
        road.shot("5-published")
        # The service's state file follows each request; the last may land a moment later.
        problems = settle(lambda: check_published(road))
        if problems:
            raise SystemExit("not published as it should be: " + "; ".join(problems))
    except BaseException:
        if road.process and road.process.poll() is None:
            road.shot("failure")
            for i in range(road.app.childCount):
                window = road.app.getChildAtIndex(i)
                print("window:", window.name, window.getRoleName(), file=sys.stderr)
        if road.log:
            harness.show_application_output(road.work, road.log)
        raise
    finally:
        road.stop()

    target = os.environ.get("KORVEL_SCREENSHOTS_DIR")
    if target:
        os.makedirs(target, exist_ok=True)
        for name in sorted(os.listdir(road.shots)):
            shutil.copy(os.path.join(road.shots, name), os.path.join(target, name))
    print("ok")


if __name__ == "__main__":
    main()
