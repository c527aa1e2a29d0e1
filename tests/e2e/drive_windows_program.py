#!/usr/bin/python3
"""Drives the Windows build of the program under Wine on a private Xvfb server.

Encrypts a file with a non-ASCII name and a non-ASCII password through the
keyboard and Wine's own file dialog, opens the companion with Python's
reference Fernet, reads its read-only attribute through Wine's attrib,
decrypts it back through DECRYPT (chosen with the Down key, which reaches the
program as a Windows virtual-key code), and ends the program with Escape.
Before that, idle after both jobs, the program's memory (a Wine program is a
process of this user, which may read it) holds no piece of the file, nor the
password, nor the key. The run must leave no Qt settings in the registry (Qt's
file dialog keeps the folders it visited there); a second run, over another Qt
program's file-dialog history, must leave that as it was.

What is typed must show: a screenshot of each dialog after typing has new dark
glyph pixels (the file name, the password's mask characters) on enough columns
for the text, where the one before typing had none. Without fonts the fields
take the keys and show nothing. It prints how long each dialog took to appear.

Every wait has a deadline: CI may run this on two busy cores.
"""

import argparse
import os
import sys
import time

import memory_scan
from wine_session import WinePrefix
from x_session import (WINDOW_TITLE, Desktop, Failure, Xvfb, answer_password, check_encrypted,
                       check_restored, choose_file, confirm_box, end_program, escape_ends_program,
                       run_in_scratch_folder, type_and_read_back, write_plan)

PASSWORD = "pässwörd ß5"  # every character on a German keyboard's base level
FOLDER_NAME = "Dätä"
FILE_NAME = "plän ü.txt"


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


def check_read_only(wine, companion):
    attributes = wine.attributes(companion)
    if "R" not in attributes:
        raise Failure(f"the companion's attributes are {sorted(attributes)}, without R")


QT_SETTINGS_KEY = r"HKCU\Software\QtProject"
# Another Qt program's file-dialog history, which a run must leave as it found it.
OTHER_PROGRAMS_KEY = QT_SETTINGS_KEY + r"\OrganizationDefaults\FileDialog"
OTHER_PROGRAMS_FOLDER = "file:///C:/users/Public/Documents"


def query_qt_settings(wine):
    """What `reg query /s` shows of Qt's user settings, or None where there is no such key."""
    query = wine.run("reg", "query", QT_SETTINGS_KEY, "/s")
    return query.stdout.decode("utf-8", "replace") if query.returncode == 0 else None


def check_no_history(wine):
    """The run chose files in two dialogs: Qt's settings must not hold their folders."""
    left = query_qt_settings(wine)
    if left is not None:
        raise Failure(f"the run left {QT_SETTINGS_KEY}: {left!r}")


def history_of_others_kept(wine, desktop, program, cwd, log):
    """Where another Qt program has a file-dialog history, a run with a (cancelled) file dialog
    puts it back as it was."""
    added = wine.run("reg", "add", OTHER_PROGRAMS_KEY, "/v", "lastVisited", "/t", "REG_SZ",
                     "/d", OTHER_PROGRAMS_FOLDER, "/f")
    if added.returncode != 0:
        raise Failure(f"reg add {OTHER_PROGRAMS_KEY}: {added}")
    before = query_qt_settings(wine)
    app = wine.start(program, cwd=cwd, log=log)
    try:
        main = desktop.wait_window(f"^{WINDOW_TITLE}$")
        desktop.focus(main)
        desktop.key("Return")
        dialog = desktop.wait_window("^Select File To Encrypt$")
        desktop.focus(dialog)
        desktop.key("Escape")
        desktop.wait_gone("^Select File To Encrypt$")
        confirm_box(desktop, "Error")
        escape_ends_program(desktop, main, app)
    finally:
        end_program(app)
    after = query_qt_settings(wine)
    if after != before:
        raise Failure(f"another program's {QT_SETTINGS_KEY} was {before!r}, after a run {after!r}")


def check_no_traces(program, original):
    pid = memory_scan.pid_of(os.path.basename(program))
    if pid is None:
        raise Failure("no process of the program to look into")
    wanted = {**memory_scan.content_pieces(FILE_NAME, original),
              **memory_scan.password_and_key(PASSWORD)}
    # Qt holds the window's title as UTF-16.
    control = {"the window's title": WINDOW_TITLE.strip().encode("utf-16-le")}
    try:
        found = memory_scan.traces(pid, wanted, control)
    except RuntimeError as error:
        raise Failure(str(error)) from error
    if found:
        raise Failure("; ".join(found))


def drive(program, dll_path, folder):
    """Returns the line to print when every step passed."""
    data = os.path.join(folder, FOLDER_NAME)
    os.makedirs(data)
    plan, companion, original = write_plan(data, FILE_NAME)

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
            desktop.move_pointer_away()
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
                check_encrypted(plan, companion, original, PASSWORD)
                check_read_only(wine, companion)

                desktop.focus(main)
                desktop.key("Down")
                clock.key("Return")
                choose_file(desktop, "^Select File To Decrypt$", FILE_NAME + ".enc", clock.typist)
                answer_password(desktop, PASSWORD, clock.typist)
                confirm_box(desktop, "Success")
                check_restored(plan, companion, original)
                check_no_traces(program, original)

                escape_ends_program(desktop, main, app)
                clock.report()
                check_no_history(wine)
                history_of_others_kept(wine, desktop, program, data, log)
                return ("encrypted under Wine, checked against the reference Fernet and attrib, "
                        "decrypted, no trace of the file, the password or the key in its memory, "
                        "closed, no file-dialog history left, another program's kept: passed")
            except Failure as failure:
                desktop.screenshot()  # kept beside the logs
                raise x_server.noting_state(failure) from failure
            finally:
                end_program(app)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True)
    parser.add_argument("--dll-path", required=True, help="WINEPATH: the build's DLL folders")
    parser.add_argument("--keep", action="store_true", help="keep the screenshots and the logs")
    args = parser.parse_args()
    return run_in_scratch_folder(
        "file-encrypter-wine-e2e-",
        lambda folder: drive(os.path.abspath(args.program), args.dll_path, folder),
        "screenshots and the program's log", args.keep)


if __name__ == "__main__":
    sys.exit(main())
