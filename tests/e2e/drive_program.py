#!/usr/bin/python3
"""Drives the real program on a private Xvfb server with X input events only.

Encrypts a file through the keyboard (Return right after start, typed path,
typed password), checks the read-only companion with Python's reference
Fernet, decrypts it through a pointer click on DECRYPT. Then the keys: Down,
Tab, Down brings the highlight back to ENCRYPT with the focus frame on
DECRYPT; there Return encrypts and Space decrypts; a click on ENCRYPT while
DECRYPT is highlighted encrypts and leaves the highlight. Screenshots during a
long job see the indicator's block move both ways. It closes the program with
Escape and checks that the run left no file-dialog history in the user's
settings. A screenshot checks the colours and the vertical places of the
widgets.

The program is started with Qt's own options, which it must ignore. The file
to encrypt is typed relative to the working folder, where the first file
dialog of a run must open.

Every wait has a deadline: CI may run this on two busy cores.
"""

import argparse
import os
import shutil
import stat
import sys

from x_session import (BANNER_HEIGHT, IGNORED_OPTIONS, STYLESHEET, WINDOW_TITLE, Desktop, Failure,
                       Xvfb, answer_password, check_encrypted, check_restored, check_start_screen,
                       choose_file, confirm_box, escape_ends_program, hue_of, program_on,
                       run_in_scratch_folder, write_plan)

PASSWORD = "e2e pass word"
BIG_FILE_MIB = 384  # a few seconds of encryption, the block turning several times


ENCRYPT_Y = BANNER_HEIGHT + 50  # inside ENCRYPT's face, below its top edge
FRAME_X = 35  # the focus frame runs 4 to 6 px inside a focused button's left edge (x = 30)
FACE_X = 60  # left of the captions


def highlight_and_focus(shot, decrypt_y):
    """('e' or 'd', 'e' or 'd' or None): the green button, the framed one."""
    faces = {code: shot.kind(FACE_X, y) for code, y in (("e", ENCRYPT_Y), ("d", decrypt_y))}
    frames = [code for code, y in (("e", ENCRYPT_Y), ("d", decrypt_y))
              if shot.kind(FRAME_X, y) == "grey"]
    green = [code for code, kind in faces.items() if kind == "green"]
    cyan = [code for code, kind in faces.items() if kind == "cyan"]
    highlight = green[0] if len(green) == 1 and len(cyan) == 1 else None
    return highlight, frames[0] if len(frames) == 1 else None


def expect_state(desktop, decrypt_y, after, highlight, focus):
    """Waits until the window shows `highlight` green and the frame on `focus`."""
    seen = []

    def shows(shot):
        seen[:] = [highlight_and_focus(shot, decrypt_y)]
        return seen[0] == (highlight, focus)
    try:
        desktop.wait_screen(f"highlight {highlight} and focus {focus} after {after}", shows)
    except Failure as failure:
        raise Failure(f"{failure}; the window shows (highlight, focus) {seen[0]}") from failure


def cancel_request(desktop, title):
    """The request's file dialog is up: Escape cancels it, and its error box is confirmed."""
    dialog = desktop.wait_window(f"^{title}$")
    desktop.focus(dialog)
    desktop.key("Escape")
    desktop.wait_gone(f"^{title}$")
    confirm_box(desktop, "Error")


def key_sequences(desktop, window, decrypt_y):
    """The highlight moves with Up, Down and the pointer only, the focus (and its frame) with Tab
    only; Return makes the highlighted button's request, Space the focused one's."""
    desktop.xdotool("mousemove", "500", str(ENCRYPT_Y))
    desktop.xdotool("mousemove", "500", "590")  # leaving a button keeps the highlight
    desktop.focus(window)
    expect_state(desktop, decrypt_y, "the pointer passed over ENCRYPT", "e", "e")
    for key, highlight, focus in (("Down", "d", "e"), ("Tab", "d", "d"), ("Down", "e", "d")):
        desktop.key(key)
        expect_state(desktop, decrypt_y, key, highlight, focus)
    desktop.key("Return")
    cancel_request(desktop, "Select File To Encrypt")
    desktop.focus(window)
    expect_state(desktop, decrypt_y, "Return's request", "e", "d")
    desktop.key("space")
    cancel_request(desktop, "Select File To Decrypt")
    desktop.focus(window)
    expect_state(desktop, decrypt_y, "Space's request", "e", "d")


def a_click_leaves_the_highlight(desktop, window, decrypt_y):
    """With the pointer resting on ENCRYPT and DECRYPT highlighted by Down, a click on ENCRYPT
    makes an encryption request and leaves DECRYPT highlighted."""
    desktop.xdotool("mousemove", "500", str(ENCRYPT_Y))
    desktop.focus(window)
    desktop.wait_screen("ENCRYPT to be highlighted by the pointer",
                        lambda s: highlight_and_focus(s, decrypt_y)[0] == "e")
    desktop.key("Down")
    desktop.wait_screen("Down to highlight DECRYPT",
                        lambda s: highlight_and_focus(s, decrypt_y)[0] == "d")
    desktop.xdotool("click", "1")
    desktop.wait_window("^Select File To Encrypt$")
    # The dialog is centred over the window and leaves the faces' left ends in view.
    shot = desktop.screenshot()
    if highlight_and_focus(shot, decrypt_y)[0] != "d":
        raise Failure(f"the click moved the highlight: {highlight_and_focus(shot, decrypt_y)}")
    cancel_request(desktop, "Select File To Encrypt")
    desktop.xdotool("mousemove", "500", "590")


def is_blue(pixel):
    """The style's highlight, with which the block is filled (the groove is white, its edge
    and the window green or cyan)."""
    r, g, b = pixel
    return max(pixel) - min(pixel) > 60 and 190 <= hue_of(r, g, b) <= 225


def indicator_block(shot):
    """The middle of the indicator's moving block, at (500, 300) and 200 px long: the columns of
    a row through it in the block's blue."""
    for y in range(302, 330):
        columns = [x for x in range(500, 700) if is_blue(shot.pixel(x, y))]
        if columns:
            return (columns[0] + columns[-1]) // 2
    return None


def the_indicator_moves_back_and_forth(desktop, data, work):
    """A job long enough to photograph: the block is seen at several places, moving both ways."""
    big = os.path.join(data, "big.bin")
    with open(big, "wb") as file:
        for _ in range(BIG_FILE_MIB):
            file.write(bytes(1 << 20))
    desktop.key("Return")
    choose_file(desktop, "^Select File To Encrypt$", os.path.relpath(big, work))
    answer_password(desktop, PASSWORD)
    places = []
    while not desktop.find_window("^Success$") and len(places) < 200:
        place = indicator_block(desktop.screenshot())
        if place is not None and (not places or places[-1] != place):
            places.append(place)
    confirm_box(desktop, "Success")
    os.chmod(big + ".enc", 0o600)
    os.remove(big + ".enc")
    if turns(places) < 1:
        raise Failure(f"the indicator's block was seen at {places} during the job")
    return places


def turns(places):
    steps = [b - a for a, b in zip(places, places[1:])]
    return sum(1 for a, b in zip(steps, steps[1:]) if (a > 0) != (b > 0))


def nothing_kept(config, home, temporary):
    """No file-dialog history in the user's settings, and the run's private folder gone."""
    kept = [os.path.join(root, name) for folder in (config, home)
            for root, _, names in os.walk(folder) for name in names if "QtProject" in name]
    if kept:
        raise Failure(f"the run left Qt's settings behind: {kept}")
    if os.listdir(temporary):
        raise Failure(f"the run left in its temporary folder: {os.listdir(temporary)}")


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
        # Qt's file dialog keeps a history in the user's settings; the run must leave none.
        config, home, temporary, runtime = (os.path.join(folder, name)
                                            for name in ("config", "home", "tmp", "runtime"))
        for made in (config, home, temporary, runtime):
            os.makedirs(made, mode=0o700)
        env = dict(desktop.env, QT_QPA_PLATFORM="xcb", XDG_CONFIG_HOME=config, HOME=home,
                   TMPDIR=temporary, XDG_RUNTIME_DIR=runtime)
        css = os.path.join(folder, "style.css")
        with open(css, "w") as file:
            file.write(STYLESHEET)
        options = [option.format(css=css) for option in IGNORED_OPTIONS]
        with program_on(x_server, [program] + options, os.path.join(folder, "program.log"),
                        cwd=work, env=env) as app:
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

            key_sequences(desktop, main, decrypt_y)
            a_click_leaves_the_highlight(desktop, main, decrypt_y)
            desktop.focus(main)
            # The box closed over ENCRYPT, where the pointer rested: it entered ENCRYPT again.
            expect_state(desktop, decrypt_y, "the click's request", "e", "d")
            places = the_indicator_moves_back_and_forth(desktop, data, work)
            escape_ends_program(desktop, main, app)
            nothing_kept(config, home, temporary)
            return ("encrypted, checked against the reference Fernet, decrypted, key sequences, "
                    f"indicator's block seen at {len(places)} places from x = {min(places)} to "
                    f"{max(places)}, turning {turns(places)} times, nothing kept, closed: passed")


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
