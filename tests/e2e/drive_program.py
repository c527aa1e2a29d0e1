#!/usr/bin/python3
"""Drives the real program on a private Xvfb server with X input events only.

Encrypts a file through the keyboard (Return, typed path, typed password),
checks the read-only companion with Python's reference Fernet, decrypts it
through a pointer click on DECRYPT, checks that Tab moves the highlight and
the focus frame and that Space then makes the highlighted button's request,
and closes the program with Escape. A screenshot checks the colours and the
vertical places of the widgets.

The program is started with Qt's own options, which it must ignore. The file
to encrypt is typed relative to the working folder, where the first file
dialog of a run must open.

Every wait has a deadline: CI may run this on two busy cores.
"""

import argparse
import base64
import hashlib
import os
import re
import select
import shutil
import stat
import subprocess
import sys
import tempfile
import time

from cryptography.fernet import Fernet

STEP_SECONDS = 30
SCREEN_WIDTH, SCREEN_HEIGHT = 1280, 1024
FRAME_ROWS = 3  # the focus frame's line across a focused button
WINDOW_TITLE = "  File Encrypter and Decrypter"
BANNER_HEIGHT = 96  # assets/key.gif
BACKGROUND = (0x08, 0xCF, 0x9C)
PASSWORD = "e2e pass word"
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


def reference_key(password):
    """The key derivation, written independently of the program."""
    digest_hex = hashlib.sha256(password.encode()).hexdigest()
    return base64.b64encode(digest_hex[:32].encode())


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
    screen = wait_for("the window to be painted",
                      lambda: (lambda s: s if s.pixel(10, 590) == BACKGROUND else None)(
                          desktop.screenshot(origin)))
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


def tab_and_space_make_the_highlighted_request(desktop, window, decrypt_y):
    """With DECRYPT highlighted, Tab moves the highlight and the focus frame to ENCRYPT, and
    Space then presses ENCRYPT: the request of the button that shows green."""
    encrypt_y = BANNER_HEIGHT + 50
    desktop.xdotool("mousemove", "500", "590")  # leaving a button keeps the highlight
    desktop.focus(window)
    desktop.key("Tab")
    shot = wait_for("Tab to highlight ENCRYPT",
                    lambda: (lambda s: s if s.kind(60, encrypt_y) == "green" else None)(
                        desktop.screenshot()))
    if shot.kind(60, decrypt_y) != "cyan":
        raise Failure("DECRYPT kept its highlight after Tab")
    # The focus frame runs 4 to 6 px inside the focused button's left edge (x = 30).
    if shot.kind(35, encrypt_y + 20) != "grey" or shot.kind(35, decrypt_y) != "cyan":
        raise Failure(f"focus frame: ENCRYPT {shot.pixel(35, encrypt_y + 20)}, "
                      f"DECRYPT {shot.pixel(35, decrypt_y)}")
    desktop.key("space")
    dialog = desktop.wait_window("^Select File To Encrypt$")
    desktop.focus(dialog)
    desktop.key("Escape")
    desktop.wait_gone("^Select File To Encrypt$")
    confirm_box(desktop, "Error")


def escape_ends_program(desktop, window, app):
    """Escape in the main window ends the program, with exit code 0."""
    desktop.focus(window)
    desktop.key("Escape")
    code = app.wait(timeout=STEP_SECONDS)
    if code != 0:
        raise Failure(f"the program exited with {code}")


def is_read_only(path):
    return os.stat(path).st_mode & (stat.S_IWUSR | stat.S_IWGRP | stat.S_IWOTH) == 0


def drive(program, assets, folder):
    work = os.path.join(folder, "work")
    data = os.path.join(folder, "data")
    os.makedirs(data)
    shutil.copytree(assets, work)
    plan = os.path.join(data, "plan.txt")
    companion = plan + ".enc"
    original = os.urandom(3000) + b"\nlast line"
    with open(plan, "wb") as file:
        file.write(original)

    with Xvfb(os.path.join(folder, "xvfb.log")) as x_server:
        desktop = Desktop(x_server.display, folder)
        # Qt's file dialog keeps a history in the user's settings; start from none.
        env = dict(desktop.env, QT_QPA_PLATFORM="xcb",
                   XDG_CONFIG_HOME=os.path.join(folder, "config"))
        log = open(os.path.join(folder, "program.log"), "wb")
        css = os.path.join(folder, "style.css")
        with open(css, "w") as file:
            file.write(STYLESHEET)
        options = [option.format(css=css) for option in IGNORED_OPTIONS]
        app = subprocess.Popen([program] + options, cwd=work, env=env, stdout=log, stderr=log)
        try:
            desktop.xdotool("mousemove", str(SCREEN_WIDTH - 5), str(SCREEN_HEIGHT - 5))
            main = desktop.wait_window(f"^{WINDOW_TITLE}$")
            decrypt_y = check_start_screen(desktop, main)

            desktop.focus(main)
            desktop.key("Return")
            choose_file(desktop, "^Select File To Encrypt$", os.path.relpath(plan, work))
            answer_password(desktop, PASSWORD)
            confirm_box(desktop, "Success")
            if os.path.exists(plan) or not os.path.exists(companion):
                raise Failure(f"after encryption: {sorted(os.listdir(data))}")
            if not is_read_only(companion):
                raise Failure("the companion is not read-only")
            with open(companion, "rb") as file:
                if Fernet(reference_key(PASSWORD)).decrypt(file.read()) != original:
                    raise Failure("the companion does not decrypt to the original")

            desktop.xdotool("mousemove", "500", str(decrypt_y))
            shot = wait_for("DECRYPT to be highlighted",
                            lambda: (lambda s: s if s.kind(60, decrypt_y) == "green" else None)(
                                desktop.screenshot()))
            if shot.kind(60, BANNER_HEIGHT + 50) != "cyan":
                raise Failure("ENCRYPT kept its highlight")
            desktop.xdotool("click", "1")
            choose_file(desktop, "^Select File To Decrypt$", companion)
            answer_password(desktop, PASSWORD)
            confirm_box(desktop, "Success")
            if os.path.exists(companion) or not os.path.exists(plan):
                raise Failure(f"after decryption: {sorted(os.listdir(data))}")
            with open(plan, "rb") as file:
                if file.read() != original:
                    raise Failure("the restored file differs from the original")

            tab_and_space_make_the_highlighted_request(desktop, main, decrypt_y)
            escape_ends_program(desktop, main, app)
        except Failure as failure:
            state = "running" if x_server.running() else f"gone ({x_server.server.returncode})"
            raise Failure(f"{failure}; Xvfb on {x_server.display} is {state}") from failure
        finally:
            if app.poll() is None:
                app.kill()
                app.wait()
            log.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True)
    parser.add_argument("--assets", required=True)
    parser.add_argument("--keep", action="store_true", help="keep the screenshots and the log")
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="file-encrypter-e2e-")
    try:
        drive(os.path.abspath(args.program), os.path.abspath(args.assets), folder)
    except (Failure, subprocess.TimeoutExpired) as failure:
        print(f"FAILED: {failure}\n(screenshots and the program's log are kept in {folder})")
        return 1
    if args.keep:
        print(f"kept in {folder}")
    else:
        shutil.rmtree(folder)
    print("encrypted, checked against the reference Fernet, decrypted, closed: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
