"""The program on a private Xvfb server, for the drivers of the real program (Linux and,
under Wine, Windows), the installer test and the package test: the X server, X input and
screen reading, the main window's look, and the steps through the program's dialogs.

Every wait has a deadline: CI may run these on two busy cores.
"""

import contextlib
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import reference_fernet as reference  # noqa: E402

STEP_SECONDS = 30
SCREEN_WIDTH, SCREEN_HEIGHT = 1280, 1024
FRAME_ROWS = 3  # the focus frame's line across a focused button
WINDOW_TITLE = "  File Encrypter and Decrypter"
BANNER_HEIGHT = 96  # assets/key.gif
BACKGROUND = (0x08, 0xCF, 0x9C)
# Qt acts on these when a program hands them over; each would show here.
IGNORED_OPTIONS = ["-stylesheet", "{css}", "-qwindowgeometry", "300x200+100+100",
                   "-qwindowtitle", "Another Title"]
STYLESHEET = "QWidget { background: magenta; } QPushButton { background: red; }"


class Failure(Exception):
    pass


def wait_for(what, probe, seconds=STEP_SECONDS, interval=0.1):
    deadline = time.monotonic() + seconds
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"timed out after {seconds} s waiting for {what}")
        time.sleep(interval)


def read_line(fd, seconds):
    """Reads up to a newline. Xvfb writes the number and the newline apart, and
    closing the pipe between the two makes the server exit."""
    deadline = time.monotonic() + seconds
    text = b""
    while not text.endswith(b"\n"):
        ready, _, _ = select.select([fd], [], [], max(0, deadline - time.monotonic()))
        chunk = os.read(fd, 64) if ready else b""
        if not chunk:
            break
        text += chunk
    return text.decode().strip()


class Xvfb:
    def __init__(self, log_path):
        self.log_path = log_path

    def __enter__(self):
        read_end, write_end = os.pipe()
        self.log = open(self.log_path, "wb")
        self.server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0",
             f"{SCREEN_WIDTH}x{SCREEN_HEIGHT}x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=self.log, stderr=self.log)
        os.close(write_end)
        try:
            number = read_line(read_end, STEP_SECONDS)
        finally:
            os.close(read_end)
        if not number.isdigit():
            self.__exit__(None, None, None)
            raise Failure("Xvfb did not report a display")
        self.display = f":{number}"
        return self

    def running(self):
        return self.server.poll() is None

    def noting_state(self, failure):
        """`failure` with whether the server still runs: a server gone explains any step."""
        state = "running" if self.running() else f"gone ({self.server.returncode})"
        return Failure(f"{failure}; Xvfb on {self.display} is {state}")

    def __exit__(self, *_):
        self.log.close()
        self.server.terminate()
        try:
            self.server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.server.kill()


class Desktop:
    """X input and screen reading on one display."""

    def __init__(self, display, folder):
        self.env = dict(os.environ, DISPLAY=display)
        self.folder = folder
        self.shots = 0

    def run(self, *args):
        result = subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=20)
        return result.stdout

    def xdotool(self, *args):
        return self.run("xdotool", *args)

    def find_window(self, title_regex):
        ids = self.xdotool("search", "--onlyvisible", "--name", title_regex).split()
        return ids[0] if ids else None

    def wait_window(self, title_regex):
        return wait_for(f"window {title_regex!r}", lambda: self.find_window(title_regex))

    def wait_gone(self, title_regex, seconds=STEP_SECONDS):
        wait_for(f"window {title_regex!r} to close",
                 lambda: self.find_window(title_regex) is None, seconds)

    def move_pointer_away(self):
        """To the screen's far corner, outside any window: no button starts highlighted."""
        self.xdotool("mousemove", str(SCREEN_WIDTH - 5), str(SCREEN_HEIGHT - 5))

    def focused(self):
        return self.xdotool("getwindowfocus").strip()

    def focus(self, window):
        """Keys reach a window only once it has the input focus (no window manager here)."""
        def has_focus():
            if self.focused() == window:
                return True
            self.xdotool("windowfocus", window)
            return False
        wait_for(f"focus on window {window}", has_focus, interval=0.3)

    def key(self, name):
        self.xdotool("key", name)

    def type(self, text):
        self.xdotool("type", "--delay", "20", text)

    def geometry(self, window):
        info = self.run("xwininfo", "-id", window)
        value = lambda label: int(re.search(rf"{label}:\s+(-?\d+)", info).group(1))
        return (value("Absolute upper-left X"), value("Absolute upper-left Y"),
                value("Width"), value("Height"))

    def screenshot(self, origin=(0, 0)):
        """The screen, read from `origin` (a window's top left corner) on."""
        self.shots += 1
        png = os.path.join(self.folder, f"shot{self.shots}.png")
        self.run("/usr/bin/import", "-window", "root", png)
        raw = subprocess.run(["/usr/bin/convert", png, "-depth", "8", "rgb:-"],
                             capture_output=True, timeout=20).stdout
        if len(raw) != SCREEN_WIDTH * SCREEN_HEIGHT * 3:
            raise Failure(f"screenshot {png} has {len(raw)} bytes")
        return Screen(raw, origin)

    def wait_screen(self, what, shows, origin=(0, 0)):
        """The first screenshot (read from `origin` on) of which `shows(screen)` is true."""
        def probe():
            screen = self.screenshot(origin)
            return screen if shows(screen) else None
        return wait_for(what, probe)


class Screen:
    def __init__(self, raw, origin=(0, 0)):
        self.raw = raw
        self.origin = origin

    def pixel(self, x, y):
        at = ((y + self.origin[1]) * SCREEN_WIDTH + x + self.origin[0]) * 3
        return tuple(self.raw[at:at + 3])

    def kind(self, x, y):
        """'background', 'green', 'cyan', 'grey' or 'other'."""
        r, g, b = rgb = self.pixel(x, y)
        if rgb == BACKGROUND:
            return "background"
        if max(rgb) - min(rgb) < 8:
            return "grey"
        hue = hue_of(r, g, b)
        if abs(hue - 120) <= 12:
            return "green"
        if abs(hue - 180) <= 12:
            return "cyan"
        return "other"

    def runs(self, x):
        """The coloured runs down column x: [(kind, first_y, last_y)]."""
        found = []
        for y in range(600):
            kind = self.kind(x, y)
            if found and found[-1][0] == kind and found[-1][2] == y - 1:
                found[-1] = (kind, found[-1][1], y)
            else:
                found.append((kind, y, y))
        return found


def hue_of(r, g, b):
    high, low = max(r, g, b), min(r, g, b)
    if high == low:
        return -1.0
    span = high - low
    if high == r:
        return (60 * (g - b) / span) % 360
    if high == g:
        return 60 * (b - r) / span + 120
    return 60 * (r - g) / span + 240


def face_run(screen, x, kind):
    """The longest run of `kind` down column x, where the focus frame's line (a few rows of
    black or white across a focused button) does not end a face."""
    joined = []
    for run in screen.runs(x):
        if (run[0] == kind and len(joined) >= 2 and joined[-2][0] == kind
                and joined[-1][0] == "grey" and joined[-1][2] - joined[-1][1] < FRAME_ROWS):
            joined.pop()
            joined[-1] = (kind, joined[-1][1], run[2])
        else:
            joined.append(run)
    candidates = [run for run in joined if run[0] == kind]
    if not candidates:
        raise Failure(f"no {kind} at x={x}: {screen.runs(x)}")
    return max(candidates, key=lambda run: run[2] - run[1])


def near(actual, expected, slack, what):
    if abs(actual - expected) > slack:
        raise Failure(f"{what}: {actual}, expected {expected} ± {slack}")


def check_start_screen(desktop, main, origin=(0, 0), frame=(0, 0, 0, 0)):
    """The window's place and size, its colours and its widgets' places. `origin` is where
    the window's inside must be: Wine keeps room for a title bar even without a window manager.
    `frame` (left, top, right, bottom) is what the X window has around the inside: the frame
    that Wine draws itself around an unmanaged window."""
    left, top, right, bottom = frame
    expected = (origin[0] - left, origin[1] - top, 1000 + left + right, 600 + top + bottom)
    x, y, width, height = desktop.geometry(main)
    if (x, y, width, height) != expected:
        raise Failure(f"main window's X window at {(x, y)} sized {width}x{height}, expected "
                      f"at {expected[:2]} sized {expected[2]}x{expected[3]}")
    screen = desktop.wait_screen("the window to be painted",
                                 lambda s: s.pixel(10, 590) == BACKGROUND, origin=origin)
    for point in [(10, 590), (990, 10), (15, 60), (985, 60)]:
        if screen.pixel(*point) != BACKGROUND:
            raise Failure(f"background at {point} is {screen.pixel(*point)}")
    # The banner's band, in the widgets' face colour, beside the centred image.
    if screen.kind(35, 20 + BANNER_HEIGHT // 2) != "grey" or screen.kind(35, 10) != "background":
        raise Failure(f"banner band: {screen.runs(35)[:4]}")
    # Faces are style gradients; read them left of the captions.
    _, green_top, green_bottom = face_run(screen, 60, "green")
    _, cyan_top, cyan_bottom = face_run(screen, 60, "cyan")
    near(green_top, BANNER_HEIGHT + 40, 3, "top of the green ENCRYPT face")
    near(cyan_bottom - cyan_top, green_bottom - green_top, 1, "height of the DECRYPT face")
    # DECRYPT starts 20 px under ENCRYPT's bottom; allow for the two faces' borders.
    near(cyan_top - green_bottom - 1, 20, 4, "gap between the button faces")
    if green_bottom - green_top < 60:
        raise Failure(f"ENCRYPT face only {green_bottom - green_top + 1} px high")
    green_row = [screen.kind(x, (green_top + green_bottom) // 2) for x in range(1000)]
    near(green_row.index("green"), 30, 3, "left edge of ENCRYPT")
    near(999 - green_row[::-1].index("green"), 969, 3, "right edge of ENCRYPT")
    return (cyan_top + cyan_bottom) // 2


def type_plainly(desktop, _dialog, text):
    desktop.type(text)


def choose_file(desktop, title, path, typist=type_plainly):
    """`typist(desktop, dialog, text)` types the path into the focused dialog."""
    dialog = desktop.wait_window(title)
    desktop.focus(dialog)
    typist(desktop, dialog, path)
    # The file dialog's completer popup may swallow a Return; press again
    # only while this dialog is still up and nothing came after it.
    for _ in range(3):
        desktop.key("Return")
        try:
            desktop.wait_gone(title, seconds=5)
            return
        except Failure:
            if desktop.find_window("^Password$"):
                return
    raise Failure(f"dialog {title!r} did not take {path}")


def answer_password(desktop, password, typist=type_plainly):
    dialog = desktop.wait_window("^Password$")
    desktop.focus(dialog)
    typist(desktop, dialog, password)
    desktop.key("Return")
    desktop.wait_gone("^Password$")


def confirm_box(desktop, title):
    box = desktop.wait_window(f"^{title}$")
    desktop.focus(box)
    desktop.key("Return")
    desktop.wait_gone(f"^{title}$")


def escape_ends_program(desktop, window, app):
    """Escape in the main window ends the program, with exit code 0."""
    desktop.focus(window)
    desktop.key("Escape")
    code = app.wait(timeout=STEP_SECONDS)
    if code != 0:
        raise Failure(f"the program exited with {code}")


def end_program(app):
    """Kills the program if a failed step left it running."""
    if app.poll() is None:
        app.kill()
        app.wait()


@contextlib.contextmanager
def program_on(x_server, argv, log_path, **popen):
    """The program started with its output in `log_path`: a Failure of the steps
    inside says whether the X server still ran, and the program is killed if the
    steps left it running."""
    with open(log_path, "wb") as log:
        app = subprocess.Popen(argv, stdout=log, stderr=log, **popen)
        try:
            yield app
        except Failure as failure:
            raise x_server.noting_state(failure) from failure
        finally:
            end_program(app)


# Text is black on the fields' white; its anti-aliased edges are grey. The highlight of a
# selected list entry is coloured, the caret one column wide.
DARK = 110
GREY_SPREAD = 24
# Each typed character's glyph, a mask dot or a letter, darkens at least this many columns.
COLUMNS_PER_CHARACTER = 2


def glyph_columns(before, after, rect):
    """The columns of `rect` (x, y, width, height) where `after` has dark grey pixels that
    `before` had not."""
    x0, y0, width, height = rect
    columns = set()
    for x in range(max(x0, 0), min(x0 + width, SCREEN_WIDTH)):
        for y in range(max(y0, 0), min(y0 + height, SCREEN_HEIGHT)):
            pixel = after.pixel(x, y)
            if max(pixel) < DARK and max(pixel) - min(pixel) < GREY_SPREAD and \
                    max(before.pixel(x, y)) >= DARK:
                columns.add(x)
                break
    return columns


def painted(desktop, rect):
    """A screenshot once the dialog has been painted: two in a row alike but for the caret."""
    shots = [desktop.screenshot()]

    def settled():
        shots.append(desktop.screenshot())
        earlier, latest = shots[-2:]
        return latest if len(glyph_columns(earlier, latest, rect) |
                             glyph_columns(latest, earlier, rect)) <= 1 else None
    return wait_for("the dialog to be painted", settled, seconds=10, interval=0.2)


def type_and_read_back(desktop, dialog, text):
    """Types `text` into the focused field of `dialog`, then waits until the dialog shows it."""
    rect = desktop.geometry(dialog)
    before = painted(desktop, rect)
    desktop.type(text)
    needed = COLUMNS_PER_CHARACTER * len(text)
    found = []

    def shows_text():
        found[:] = [len(glyph_columns(before, desktop.screenshot(), rect))]
        return found[0] >= needed
    try:
        wait_for(f"{len(text)} typed characters to show", shows_text, seconds=5, interval=0.3)
    except Failure as failure:
        raise Failure(f"{failure}: new glyph pixels on {found[0]} columns of the dialog, "
                      f"fewer than {needed} (no fonts?)") from failure
    print(f"typed {len(text)} characters; they show on {found[0]} columns")


def write_plan(folder, name):
    """The file the drivers encrypt and decrypt: its path, its companion's and its content."""
    plan = os.path.join(folder, name)
    original = os.urandom(3000) + b"\nlast line"
    with open(plan, "wb") as file:
        file.write(original)
    return plan, plan + ".enc", original


def check_encrypted(plan, companion, original, password):
    """The file gone, its companion there and decrypting to it under the reference
    (tests/support/reference_fernet.py)."""
    if os.path.exists(plan) or not os.path.exists(companion):
        raise Failure(f"after encryption: {sorted(os.listdir(os.path.dirname(plan)))}")
    with open(companion, "rb") as file:
        if reference.decrypt(file.read(), password) != original:
            raise Failure("the companion does not decrypt to the original")


def check_restored(plan, companion, original):
    if os.path.exists(companion) or not os.path.exists(plan):
        raise Failure(f"after decryption: {sorted(os.listdir(os.path.dirname(plan)))}")
    with open(plan, "rb") as file:
        if file.read() != original:
            raise Failure("the restored file differs from the original")


def run_in_scratch_folder(prefix, work, kept, keep=False):
    """Runs `work(folder)` in a new scratch folder and prints the line it returns, or the
    failure and where the folder is kept (`kept` says what it holds). Returns the exit status."""
    folder = tempfile.mkdtemp(prefix=prefix)
    try:
        passed = work(folder)
    except (Failure, subprocess.SubprocessError) as failure:
        print(f"FAILED: {failure}\n({kept} are kept in {folder})")
        return 1
    if keep:
        print(f"kept in {folder}")
    else:
        shutil.rmtree(folder)
    print(passed)
    return 0
