#!/usr/bin/python3
"""Drives the Windows build of the program under Wine on a private Xvfb server.

Encrypts a file with a non-ASCII name and a non-ASCII password through the
keyboard and Wine's own file dialog, opens the companion with Python's
reference Fernet, reads its read-only attribute through Wine's attrib,
decrypts it back through DECRYPT (chosen with the Down key, which reaches the
program as a Windows virtual-key code), and ends the program with Escape.

What is typed must show: a screenshot of each dialog after typing has new dark
glyph pixels (the file name, the password's mask characters) on enough columns
for the text, where the one before typing had none. Without fonts the fields
take the keys and show nothing. It prints how long each dialog took to appear.

Every wait has a deadline: CI may run this on two busy cores.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

from cryptography.fernet import Fernet

from drive_program import (SCREEN_HEIGHT, SCREEN_WIDTH, WINDOW_TITLE, Desktop, Failure, Xvfb,
                           answer_password, choose_file, confirm_box, escape_ends_program,
                           reference_key, wait_for)
from wine_session import WinePrefix

PASSWORD = "pässwörd ß5"  # every character on a German keyboard's base level
FOLDER_NAME = "Dätä"
FILE_NAME = "plän ü.txt"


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


class DialogClock:
    """How long each dialog takes to appear after the key that asks for it."""

    def __init__(self, desktop):
        self.desktop = desktop
        self.times = []

    def key(self, name):
        self.started = time.monotonic()
        self.desktop.key(name)

    def typist(self, desktop, dialog, text):
        self.times.append(time.monotonic() - self.started)
        type_and_read_back(desktop, dialog, text)
        self.started = time.monotonic()  # the next dialog follows this one's Return

    def report(self):
        print("dialogs appeared after " + ", ".join(f"{t:.2f} s" for t in self.times))


def read(path):
    with open(path, "rb") as file:
        return file.read()


def check_encrypted(wine, plan, companion, original):
    if os.path.exists(plan) or not os.path.exists(companion):
        raise Failure(f"after encryption: {sorted(os.listdir(os.path.dirname(plan)))}")
    if Fernet(reference_key(PASSWORD)).decrypt(read(companion)) != original:
        raise Failure("the companion does not decrypt to the original")
    attributes = wine.attributes(companion)
    if "R" not in attributes:
        raise Failure(f"the companion's attributes are {sorted(attributes)}, without R")


def check_restored(plan, companion, original):
    if os.path.exists(companion) or not os.path.exists(plan):
        raise Failure(f"after decryption: {sorted(os.listdir(os.path.dirname(plan)))}")
    if read(plan) != original:
        raise Failure("the restored file differs from the original")


def drive(program, dll_path, folder):
    data = os.path.join(folder, FOLDER_NAME)
    os.makedirs(data)
    plan = os.path.join(data, FILE_NAME)
    companion = plan + ".enc"
    original = os.urandom(3000) + b"\nlast line"
    with open(plan, "wb") as file:
        file.write(original)

    with Xvfb(os.path.join(folder, "xvfb.log")) as x_server:
        desktop = Desktop(x_server.display, folder)
        # xdotool types a character missing from the keyboard map by remapping a spare key,
        # which Wine ignores: a German map has ä, ö, ü and ß on keys of their own. Wine reads
        # the map when a program starts, so this comes first.
        desktop.run("setxkbmap", "de")
        if "de" not in desktop.run("setxkbmap", "-query"):
            raise Failure("the German keyboard map did not take")
        with WinePrefix(os.path.join(folder, "prefix"), x_server.display, dll_path) as wine, \
                open(os.path.join(folder, "program.log"), "wb") as log:
            desktop.xdotool("mousemove", "1275", "1019")
            # Started in the file's folder: the first dialog opens there, so a name will do.
            app = wine.start(program, cwd=data, log=log)
            clock = DialogClock(desktop)
            try:
                main = desktop.wait_window(f"^{WINDOW_TITLE}$")
                desktop.focus(main)
                clock.key("Return")
                choose_file(desktop, "^Select File To Encrypt$", FILE_NAME, clock.typist)
                answer_password(desktop, PASSWORD, clock.typist)
                confirm_box(desktop, "Success")
                check_encrypted(wine, plan, companion, original)

                desktop.focus(main)
                desktop.key("Down")
                clock.key("Return")
                choose_file(desktop, "^Select File To Decrypt$", FILE_NAME + ".enc", clock.typist)
                answer_password(desktop, PASSWORD, clock.typist)
                confirm_box(desktop, "Success")
                check_restored(plan, companion, original)

                escape_ends_program(desktop, main, app)
                clock.report()
            except Failure as failure:
                desktop.screenshot()  # kept beside the logs
                state = "running" if x_server.running() else "gone"
                raise Failure(f"{failure}; Xvfb on {x_server.display} is {state}") from failure
            finally:
                if app.poll() is None:
                    app.kill()
                    app.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True)
    parser.add_argument("--dll-path", required=True, help="WINEPATH: the build's DLL folders")
    parser.add_argument("--keep", action="store_true", help="keep the screenshots and the logs")
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="file-encrypter-wine-e2e-")
    try:
        drive(os.path.abspath(args.program), args.dll_path, folder)
    except (Failure, subprocess.SubprocessError) as failure:
        print(f"FAILED: {failure}\n(screenshots and the program's log are kept in {folder})")
        return 1
    if args.keep:
        print(f"kept in {folder}")
    else:
        shutil.rmtree(folder)
    print("encrypted under Wine, checked against the reference Fernet and attrib, "
          "decrypted, closed: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
