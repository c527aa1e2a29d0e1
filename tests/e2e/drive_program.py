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
import os
import shutil
import stat
import subprocess
import sys

from x_session import (BANNER_HEIGHT, IGNORED_OPTIONS, STYLESHEET, WINDOW_TITLE, Desktop, Failure,
                       Xvfb, answer_password, check_encrypted, check_restored, check_start_screen,
                       choose_file, confirm_box, end_program, escape_ends_program,
                       run_in_scratch_folder, write_plan)

PASSWORD = "e2e pass word"


def tab_and_space_make_the_highlighted_request(desktop, window, decrypt_y):
    """With DECRYPT highlighted, Tab moves the highlight and the focus frame to ENCRYPT, and
    Space then presses ENCRYPT: the request of the button that shows green."""
    encrypt_y = BANNER_HEIGHT + 50
    desktop.xdotool("mousemove", "500", "590")  # leaving a button keeps the highlight
    desktop.focus(window)
    desktop.key("Tab")
    shot = desktop.wait_screen("Tab to highlight ENCRYPT",
                               lambda s: s.kind(60, encrypt_y) == "green")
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


def is_read_only(path):
    return os.stat(path).st_mode & (stat.S_IWUSR | stat.S_IWGRP | stat.S_IWOTH) == 0


def drive(program, assets, folder):
    """Returns the line to print when every step passed."""
    work = os.path.join(folder, "work")
    data = os.path.join(folder, "data")
    os.makedirs(data)
    shutil.copytree(assets, work)
    plan, companion, original = write_plan(data, "plan.txt")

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
            desktop.move_pointer_away()
            main = desktop.wait_window(f"^{WINDOW_TITLE}$")
            decrypt_y = check_start_screen(desktop, main)

            desktop.focus(main)
            desktop.key("Return")
            choose_file(desktop, "^Select File To Encrypt$", os.path.relpath(plan, work))
            answer_password(desktop, PASSWORD)
            confirm_box(desktop, "Success")
            check_encrypted(plan, companion, original, PASSWORD)
            if not is_read_only(companion):
                raise Failure("the companion is not read-only")

            desktop.xdotool("mousemove", "500", str(decrypt_y))
            shot = desktop.wait_screen("DECRYPT to be highlighted",
                                       lambda s: s.kind(60, decrypt_y) == "green")
            if shot.kind(60, BANNER_HEIGHT + 50) != "cyan":
                raise Failure("ENCRYPT kept its highlight")
            desktop.xdotool("click", "1")
            choose_file(desktop, "^Select File To Decrypt$", companion)
            answer_password(desktop, PASSWORD)
            confirm_box(desktop, "Success")
            check_restored(plan, companion, original)

            tab_and_space_make_the_highlighted_request(desktop, main, decrypt_y)
            escape_ends_program(desktop, main, app)
            return "encrypted, checked against the reference Fernet, decrypted, closed: passed"
        except Failure as failure:
            raise x_server.noting_state(failure) from failure
        finally:
            end_program(app)
            log.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True)
    parser.add_argument("--assets", required=True)
    parser.add_argument("--keep", action="store_true", help="keep the screenshots and the log")
    args = parser.parse_args()
    return run_in_scratch_folder(
        "file-encrypter-e2e-",
        lambda folder: drive(os.path.abspath(args.program), os.path.abspath(args.assets), folder),
        "screenshots and the program's log", args.keep)


if __name__ == "__main__":
    sys.exit(main())
