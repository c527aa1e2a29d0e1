#!/usr/bin/python3
"""Installs the Windows installer silently into a fresh Wine prefix, runs the
installed program on a private Xvfb server, and uninstalls it silently.

The prefix knows nothing of the build: no WINEPATH, so the installed program
starts only if the installer carries every DLL and plugin it loads. It starts
in a folder without pictures, so its banner shows only if it finds them in
its own folder; started in its own folder, as its shortcut starts it, its
first file dialog must open in the user's home folder. Uninstalling must leave no file, folder, shortcut or
uninstall key behind.
"""

import argparse
import getpass
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

from wine_session import WINDOW_FRAME, WINDOW_ORIGIN, WinePrefix  # noqa: E402
from x_session import (  # noqa: E402
    IGNORED_OPTIONS, STYLESHEET, WINDOW_TITLE, Desktop, Failure, Xvfb, check_start_screen,
    choose_file, confirm_box, end_program, escape_ends_program, run_in_scratch_folder,
    type_and_read_back)

PRODUCT = "File Encrypter and Decrypter"
# A chosen folder. Wine quotes an argument with a space when it builds the command line, and
# NSIS takes /D= only unquoted, so this one has none.
INSTALL_FOLDER = r"C:\Apps\FileEncrypterTest"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\FileEncrypter"
EXPECTED_FILES = [
    "file-encrypter.exe", "uninstall.exe", "icon.ico", "key.gif",
    "Qt6Core.dll", "Qt6Gui.dll", "Qt6Widgets.dll", "libcrypto-3-x64.dll",
    "libstdc++-6.dll", "libgcc_s_seh-1.dll", "libwinpthread-1.dll", "libssp-0.dll",
    "platforms/qwindows.dll",
    "imageformats/qgif.dll", "imageformats/qico.dll"]


def installed_files(root):
    found = []
    for folder, _, files in os.walk(root):
        found += [os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")
                  for name in files]
    return sorted(found)


def has_uninstall_key(wine):
    return wine.run("reg", "query", UNINSTALL_KEY).returncode == 0


def run_silently(wine, what, program, *options):
    """Runs an NSIS program with /S and waits until every process of the prefix has ended:
    the uninstaller copies itself away and goes on from there."""
    result = wine.run(program, "/S", *options, seconds=300)
    wine.wait_idle()
    if result.returncode != 0:
        raise Failure(f"the {what} exited with {result.returncode}")


def install(wine, installer):
    run_silently(wine, "installer", installer, "/D=" + INSTALL_FOLDER)  # /D= comes last


def check_installed(wine, root, shortcut):
    files = installed_files(root)
    if files != sorted(EXPECTED_FILES):
        raise Failure(f"installed files: {files}")
    if not os.path.isfile(shortcut):
        raise Failure(f"no Start-menu shortcut at {shortcut}")
    query = wine.run("reg", "query", UNINSTALL_KEY).stdout.decode("utf-8", "replace")
    for value in ["DisplayName", "UninstallString", "DisplayVersion"]:
        if value not in query:
            raise Failure(f"uninstall key lacks {value}: {query!r}")
    if INSTALL_FOLDER not in query:
        raise Failure(f"uninstall key does not point at {INSTALL_FOLDER}: {query!r}")


def start_installed(wine, desktop, cwd, log, options=()):
    desktop.move_pointer_away()
    app = wine.start(INSTALL_FOLDER + r"\file-encrypter.exe", *options, cwd=cwd, log=log)
    return app, desktop.wait_window(f"^{WINDOW_TITLE}$")


def run_installed(wine, display, folder, root):
    """Starts the installed program in a folder without pictures and with Qt's own options,
    which it must ignore, then in its own folder."""
    desktop = Desktop(display, folder)
    elsewhere = os.path.join(folder, "elsewhere")
    os.makedirs(elsewhere)
    css = os.path.join(folder, "style.css")
    with open(css, "w") as file:
        file.write(STYLESHEET)
    options = [option.format(css="Z:" + css) for option in IGNORED_OPTIONS]
    # Only the home folder has this name: the dialog takes it only when it starts there.
    home_file = "in-home.txt"
    with open(wine.drive_c("users", getpass.getuser(), home_file), "w") as file:
        file.write("home")
    with open(os.path.join(folder, "installed-program.log"), "wb") as log:
        for cwd in [elsewhere, root]:
            app, main = start_installed(wine, desktop, cwd, log,
                                        options if cwd == elsewhere else ())
            try:
                if cwd == elsewhere:
                    # The banner's place and the buttons' show the pictures were found; the
                    # place, size, title and colours that Qt's options were not acted on.
                    check_start_screen(desktop, main, WINDOW_ORIGIN, WINDOW_FRAME)
                else:
                    desktop.focus(main)
                    desktop.key("Return")
                    choose_file(desktop, "^Select File To Encrypt$", home_file, type_and_read_back)
                    # No password: the request ends with its error box.
                    desktop.focus(desktop.wait_window("^Password$"))
                    desktop.key("Escape")
                    confirm_box(desktop, "Error")
                escape_ends_program(desktop, main, app)
            finally:
                end_program(app)


def uninstall(wine, root):
    run_silently(wine, "uninstaller", INSTALL_FOLDER + r"\uninstall.exe")


def check_nothing_left(wine, root, shortcut):
    if os.path.exists(root):
        raise Failure(f"left behind in {root}: {installed_files(root)}")
    if os.path.exists(shortcut):
        raise Failure(f"the shortcut {shortcut} is left")
    if has_uninstall_key(wine):
        raise Failure(f"the uninstall key {UNINSTALL_KEY} is left")


def check(installer, folder):
    """Returns the line to print when every step passed."""
    with Xvfb(os.path.join(folder, "xvfb.log")) as x_server:
        with WinePrefix(os.path.join(folder, "prefix"), x_server.display) as wine:
            root = wine.drive_c(*INSTALL_FOLDER[3:].split("\\"))
            shortcut = wine.drive_c("ProgramData", "Microsoft", "Windows", "Start Menu",
                                    "Programs", f"{PRODUCT}.lnk")
            install(wine, installer)
            check_installed(wine, root, shortcut)
            run_installed(wine, x_server.display, folder, root)
            uninstall(wine, root)
            check_nothing_left(wine, root, shortcut)
    return "installed silently, ran from its own folder, uninstalled without a trace: passed"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--installer", required=True)
    args = parser.parse_args()
    return run_in_scratch_folder(
        "file-encrypter-installer-",
        lambda folder: check(os.path.abspath(args.installer), folder), "screenshots and logs")


if __name__ == "__main__":
    sys.exit(main())
