#!/usr/bin/python3
"""Installs the Windows installer into a fresh Wine prefix, runs the installed
program on a private Xvfb server, and uninstalls it.

The prefix knows nothing of the build: no WINEPATH, so the installed program
starts only if the installer carries every DLL and plugin it loads. It starts
in a folder without pictures, so its banner shows only if it finds them in
its own folder; started in its own folder, as its shortcut starts it, its
first file dialog must open in the user's home folder.

The silent install goes into a folder with spaces, given unquoted after /D=
as NSIS wants it, and then quoted, as Wine and PowerShell write such an
argument. The Add/Remove entry must give the program's size. Run in place, the
uninstaller must refuse. While the program runs, the uninstaller and a second
install must refuse and leave the install as it was, entry and uninstaller
included; once it is closed, uninstalling must leave no file,
folder, shortcut or uninstall key behind. Last, the installer's pages are
clicked through with the keyboard, each showing the product's name and version
where NSIS shows its own, and its finish page must start the program;
the uninstaller's pages, started while that program runs, must stop at a box
before removing anything and go on with Retry once the program is closed.
"""

import argparse
import getpass
import hashlib
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

from wine_session import WINDOW_FRAME, WINDOW_ORIGIN, WinePrefix  # noqa: E402
from x_session import (  # noqa: E402
    IGNORED_OPTIONS, STYLESHEET, WINDOW_TITLE, Desktop, Failure, Xvfb, check_start_screen,
    choose_file, confirm_box, end_program, escape_ends_program, run_in_scratch_folder,
    type_and_read_back, wait_for)

PRODUCT = "File Encrypter and Decrypter"
INSTALL_FOLDER = r"C:\Program Files\File Encrypter Test"
QUOTED_FOLDER = r"C:\Apps\Quoted Folder Test"
DEFAULT_FOLDER = r"C:\Program Files\File Encrypter and Decrypter"
# NSIS puts a page's subcaption after "Setup " (none here, so a space ends the title).
SETUP_TITLE = f"^{PRODUCT} Setup"
UNINSTALL_TITLE = f"^{PRODUCT} Uninstall "
UNINSTALL_BOX_TITLE = f"^{PRODUCT} Uninstall$"  # a message box has no subcaption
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


def unix_path(wine, windows_path):
    return wine.drive_c(*windows_path[3:].split("\\"))


def run_command_line(wine, line, seconds=300):
    """Runs a Windows command line as it is written, through a batch file: Wine would quote
    each argument that has a space."""
    with open(wine.drive_c("command-line.bat"), "w", newline="\r\n") as batch:
        batch.write(f"@echo off\n{line}\nexit /b %errorlevel%\n")
    return wine.run("cmd", "/c", r"C:\command-line.bat", seconds=seconds)


def install(wine, installer, folder):
    # /D= comes last and unquoted, spaces and all.
    result = run_command_line(wine, f"{installer} /S /D={folder}")
    wine.wait_idle()
    if result.returncode != 0:
        raise Failure(f"the installer exited with {result.returncode}")


def install_quoted(wine, installer, folder):
    """Wine writes an argument with a space in quotes, as PowerShell's Start-Process does."""
    result = wine.run(installer, "/S", "/D=" + folder, seconds=300)
    wine.wait_idle()
    if result.returncode != 0:
        raise Failure(f"the installer exited with {result.returncode}")
    for place in [DEFAULT_FOLDER, folder]:
        if os.path.exists(unix_path(wine, place)) != (place == folder):
            raise Failure(f'a quoted "/D={folder}" installed into {installed_folders(wine)}')


def installed_folders(wine):
    return [place for place in [DEFAULT_FOLDER, INSTALL_FOLDER, QUOTED_FOLDER]
            if os.path.exists(unix_path(wine, place))]


def uninstall_values(wine):
    query = wine.run("reg", "query", UNINSTALL_KEY).stdout.decode("utf-8", "replace")
    return dict(re.findall(r"^\s+(\S+)\s+REG_\w+\s+(.*?)\s*$", query, re.MULTILINE))


def check_installed(wine, root, shortcut, folder=INSTALL_FOLDER):
    files = installed_files(root)
    if files != sorted(EXPECTED_FILES):
        raise Failure(f"installed files: {files}")
    if not os.path.isfile(shortcut):
        raise Failure(f"no Start-menu shortcut at {shortcut}")
    values = uninstall_values(wine)
    for value in ["DisplayName", "UninstallString", "DisplayVersion", "EstimatedSize"]:
        if value not in values:
            raise Failure(f"uninstall key lacks {value}: {values}")
    if values.get("InstallLocation") != folder:
        raise Failure(f"uninstall key does not point at {folder}: {values}")
    check_estimated_size(values["EstimatedSize"], root)


def check_estimated_size(value, root):
    """Add/Remove Programs shows EstimatedSize, in KiB, as the program's size."""
    sizes = {name: os.path.getsize(os.path.join(root, name)) for name in installed_files(root)}
    without_uninstaller = sum(size for name, size in sizes.items() if name != "uninstall.exe")
    low, high = without_uninstaller / 1024 * 0.98, sum(sizes.values()) / 1024 * 1.02 + 16
    estimated = int(value, 16) if value.lower().startswith("0x") else int(value)
    if not low <= estimated <= high:
        raise Failure(f"EstimatedSize is {estimated} KiB; the installed files take "
                      f"{low:.0f}-{high:.0f} KiB")


def fingerprint(root):
    """Every installed file's name and contents."""
    found = {}
    for name in installed_files(root):
        with open(os.path.join(root, name), "rb") as file:
            found[name] = hashlib.sha256(file.read()).hexdigest()
    return found


def start_installed(wine, desktop, cwd, log, options=()):
    desktop.xdotool("mousemove", "1275", "1019")
    app = wine.start(INSTALL_FOLDER + r"\file-encrypter.exe", *options, cwd=cwd, log=log)
    return app, desktop.wait_window(f"^{WINDOW_TITLE}$")


def check_first_dialog_in_home(wine, desktop, main):
    """Started in its own folder, the program opens its first dialog in the home folder."""
    # Only the home folder has this name: the dialog takes it only when it starts there.
    home_file = "in-home.txt"
    with open(wine.drive_c("users", getpass.getuser(), home_file), "w") as file:
        file.write("home")
    desktop.focus(main)
    desktop.key("Return")
    choose_file(desktop, "^Select File To Encrypt$", home_file, type_and_read_back)
    # No password: the request ends with its error box.
    desktop.focus(desktop.wait_window("^Password$"))
    desktop.key("Escape")
    confirm_box(desktop, "Error")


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
                    check_first_dialog_in_home(wine, desktop, main)
                escape_ends_program(desktop, main, app)
            finally:
                end_program(app)


def uninstall(wine, folder):
    """As Add/Remove Programs runs it: the uninstaller copies itself away and goes on from
    there, so the copy is waited for too."""
    result = wine.run(folder + r"\uninstall.exe", "/S", seconds=300)
    wine.wait_idle()
    if result.returncode != 0:
        raise Failure(f"the uninstaller exited with {result.returncode}")


def refusals_while_running(wine, display, folder, installer, root, shortcut):
    """The uninstaller and the installer must refuse while the program runs and change
    nothing. The uninstaller runs as the copy it makes of itself runs, from elsewhere with _?=
    naming the install folder, so that its exit code is seen without waiting for the program
    too."""
    before = fingerprint(root)
    entry = uninstall_values(wine)
    copy = wine.drive_c("uninstaller-copy.exe")
    shutil.copy(os.path.join(root, "uninstall.exe"), copy)
    # Run in place it could not remove itself: it must refuse before removing anything.
    in_place = run_command_line(wine, f'"{INSTALL_FOLDER}\\uninstall.exe" /S _?={INSTALL_FOLDER}')
    if in_place.returncode == 0 or fingerprint(root) != before:
        raise Failure(f"run in place, the uninstaller exited with {in_place.returncode} "
                      f"and left {installed_files(root)}")
    desktop = Desktop(display, folder)
    with open(os.path.join(folder, "running-program.log"), "wb") as log:
        app, main = start_installed(wine, desktop, folder, log)
        try:
            result = run_command_line(wine, r"C:\uninstaller-copy.exe /S _?="
                                      + INSTALL_FOLDER, seconds=120)
            if result.returncode == 0:
                raise Failure("the uninstaller reported success while the program ran")
            if fingerprint(root) != before:
                raise Failure(f"the refused uninstall changed the install: {installed_files(root)}")
            if uninstall_values(wine) != entry:
                raise Failure(f"the refused uninstall changed the entry: {uninstall_values(wine)}")
            if not os.path.isfile(shortcut):
                raise Failure("the refused uninstall removed the shortcut")
            # Installing over it must refuse too, and not mix the new files with the old.
            result = run_command_line(wine, f"{installer} /S /D={INSTALL_FOLDER}")
            if result.returncode == 0:
                raise Failure("the installer reported success over the running program")
            if fingerprint(root) != before:
                raise Failure("the refused install over the running program changed files")
            if app.poll() is not None:
                raise Failure(f"the program ended during the uninstall, with {app.returncode}")
            escape_ends_program(desktop, main, app)
        finally:
            end_program(app)
            os.remove(copy)


def check_nothing_left(wine, root, shortcut):
    if os.path.exists(root):
        raise Failure(f"left behind in {root}: {installed_files(root)}")
    if os.path.exists(shortcut):
        raise Failure(f"the shortcut {shortcut} is left")
    if has_uninstall_key(wine):
        raise Failure(f"the uninstall key {UNINSTALL_KEY} is left")


def shows_wizard_picture(desktop, window):
    """The welcome and finish pages have the tall blue picture on their left; the others
    are light there."""
    x, y, _, _ = desktop.geometry(window)
    r, g, b = desktop.screenshot((x, y)).pixel(20, 150)
    return b > 2 * max(r, g) + 20


def next_page(desktop, window, picture_before, picture_after):
    wait_for("the installer's page", lambda: shows_wizard_picture(desktop, window) == picture_before)
    desktop.focus(window)
    desktop.key("Return")
    if picture_after is not None:
        wait_for("the installer's next page",
                 lambda: shows_wizard_picture(desktop, window) == picture_after)


class PageTexts:
    """Reads what a page of the installer or uninstaller says, through `window_texts.exe`."""

    def __init__(self, helper, version):
        self.helper = "Z:" + os.path.abspath(helper).replace("/", "\\")
        self.branding = f"{PRODUCT} {version}"

    def check_branding(self, wine, title, page, shows_line=True):
        """The line under the page names the product and its version, not NSIS. The welcome
        and finish pages, all picture, have no such line."""
        result = wine.run(self.helper, title.lstrip("^").rstrip())
        texts = result.stdout.decode("utf-8", "replace").splitlines()
        if result.returncode != 0 or (shows_line and self.branding not in texts) or \
                any("Nullsoft" in text for text in texts):
            expected = f"{self.branding!r} and no Nullsoft" if shows_line else "no Nullsoft"
            raise Failure(f"the {page} page shows {texts} (exit code {result.returncode}), "
                          f"expected {expected}")


def click_through_setup(wine, desktop, installer, pages):
    """Welcome, folder (the default), the files, then the finish page with its Start box
    ticked: Return takes each page's default button."""
    setup = wine.start(installer, cwd=desktop.folder, log=subprocess.DEVNULL)
    try:
        window = desktop.wait_window(SETUP_TITLE)
        wait_for("the installer's page", lambda: shows_wizard_picture(desktop, window))
        pages.check_branding(wine, SETUP_TITLE, "installer's welcome", shows_line=False)
        next_page(desktop, window, True, False)  # welcome
        pages.check_branding(wine, SETUP_TITLE, "installer's folder")
        next_page(desktop, window, False, None)  # folder: Install
        # The finish page follows the files by itself; the entry is written last.
        wait_for("the install to finish", lambda: "EstimatedSize" in uninstall_values(wine), 120)
        next_page(desktop, window, True, None)  # finish, with the program started
        desktop.wait_gone(SETUP_TITLE)
        if setup.wait(timeout=60) != 0:
            raise Failure(f"the installer exited with {setup.returncode}")
    finally:
        end_program(setup)


def activate(desktop, window):
    """Makes `window` the active one, as a click on it does (Wine's windows take keys only
    then): a click at its left edge below the caption (whose corner opens the window menu),
    where none of these windows has a control."""
    left, top, _, _ = desktop.geometry(window)
    desktop.xdotool("mousemove", str(left + 6), str(top + 40))
    desktop.xdotool("click", "1")
    desktop.focus(window)


def uninstall_through_pages(wine, desktop, root, pages):
    """Uninstalls through the pages while the program runs: the uninstaller's box says so,
    and its Retry goes on once the program is closed."""
    before = fingerprint(root)
    uninstaller = wine.start(DEFAULT_FOLDER + r"\uninstall.exe", cwd=desktop.folder,
                             log=subprocess.DEVNULL)
    try:
        window = desktop.wait_window(UNINSTALL_TITLE)
        pages.check_branding(wine, UNINSTALL_TITLE, "uninstaller's confirmation")
        desktop.focus(window)
        desktop.key("Return")  # Uninstall
        box = desktop.wait_window(UNINSTALL_BOX_TITLE)
        desktop.screenshot()  # kept for a look at the box's text
        if fingerprint(root) != before or not has_uninstall_key(wine):
            raise Failure(f"the uninstaller's box came after removing files: {installed_files(root)}")
        # Closed as a user closes it, with the box still up: Escape in its window. (Wine's
        # taskkill finds a program by name only by reading its memory, which the program's
        # access list denies.)
        activate(desktop, desktop.wait_window(f"^{WINDOW_TITLE}$"))
        desktop.key("Escape")
        desktop.wait_gone(f"^{WINDOW_TITLE}$")
        desktop.focus(box)
        desktop.key("Return")  # Retry
        wait_for("the uninstall to finish", lambda: not has_uninstall_key(wine), 120)
        # Its Close button by its access key: the click above took the button focus away.
        activate(desktop, window)
        desktop.key("alt+c")
        desktop.wait_gone(UNINSTALL_TITLE)
        wine.wait_idle()
    finally:
        end_program(uninstaller)


def install_through_pages(wine, display, folder, installer, shortcut, pages):
    desktop = Desktop(display, folder)
    click_through_setup(wine, desktop, installer, pages)
    root = unix_path(wine, DEFAULT_FOLDER)
    check_installed(wine, root, shortcut, DEFAULT_FOLDER)
    # Started by Explorer, in its own folder.
    check_first_dialog_in_home(wine, desktop, desktop.wait_window(f"^{WINDOW_TITLE}$"))
    uninstall_through_pages(wine, desktop, root, pages)
    check_nothing_left(wine, root, shortcut)


def check(installer, folder, pages):
    with Xvfb(os.path.join(folder, "xvfb.log")) as x_server:
        with WinePrefix(os.path.join(folder, "prefix"), x_server.display) as wine:
            # The installer's own place has no space, whatever the build folder's has.
            shutil.copy(installer, wine.drive_c("file-encrypter-setup.exe"))
            installer = r"C:\file-encrypter-setup.exe"
            root = unix_path(wine, INSTALL_FOLDER)
            shortcut = wine.drive_c("ProgramData", "Microsoft", "Windows", "Start Menu",
                                    "Programs", f"{PRODUCT}.lnk")
            install(wine, installer, INSTALL_FOLDER)
            check_installed(wine, root, shortcut)
            run_installed(wine, x_server.display, folder, root)
            refusals_while_running(wine, x_server.display, folder, installer, root, shortcut)
            uninstall(wine, INSTALL_FOLDER)
            check_nothing_left(wine, root, shortcut)

            install_quoted(wine, installer, QUOTED_FOLDER)
            quoted_root = unix_path(wine, QUOTED_FOLDER)
            check_installed(wine, quoted_root, shortcut, QUOTED_FOLDER)
            uninstall(wine, QUOTED_FOLDER)
            check_nothing_left(wine, quoted_root, shortcut)

            install_through_pages(wine, x_server.display, folder, installer, shortcut, pages)


PASSED = ("installed silently into folders with spaces and through its pages (named with the "
          "product's version, not NSIS's), ran from its own "
          "folder and from the finish page, refused to uninstall or reinstall while running "
          "(silently, and through its pages until Retry), then uninstalled without a trace: passed")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--installer", required=True)
    parser.add_argument("--version", required=True, help="the version the pages must show")
    parser.add_argument("--window-texts", required=True, help="tests/windows/window_texts.exe")
    args = parser.parse_args()

    def work(folder):
        check(os.path.abspath(args.installer), folder, PageTexts(args.window_texts, args.version))
        return PASSED
    return run_in_scratch_folder("file-encrypter-installer-", work, "screenshots and logs")


if __name__ == "__main__":
    sys.exit(main())
