#!/usr/bin/python3
"""Builds the Debian package from the build tree and checks it as a user gets it.

Reads its control fields and file list, validates the desktop entry, extracts
it into a scratch root and starts the extracted launcher on a private Xvfb
server in several prepared homes: the program must run in the per-user folder
with the installed icon and banner, and leave a user's own files alone.
"""

import argparse
import gzip
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from drive_program import (BACKGROUND, WINDOW_TITLE, Desktop, Failure, Xvfb,  # noqa: E402
                           escape_ends_program, wait_for)

PACKAGE = "file-encrypter"
RUNTIME_PACKAGES = {"libqt6widgets6", "libqt6gui6", "libqt6core6", "libssl3"}
EXECUTABLE, DATA = "-rwxr-xr-x", "-rw-r--r--"
FILES = {
    "usr/bin/file-encrypter": EXECUTABLE,
    "usr/libexec/file-encrypter/file-encrypter": EXECUTABLE,
    "usr/share/file-encrypter/icon.ico": DATA,
    "usr/share/file-encrypter/key.gif": DATA,
    "usr/share/applications/file-encrypter.desktop": DATA,
    "usr/share/icons/hicolor/16x16/apps/file-encrypter.png": DATA,
    "usr/share/icons/hicolor/32x32/apps/file-encrypter.png": DATA,
    "usr/share/icons/hicolor/48x48/apps/file-encrypter.png": DATA,
    "usr/share/icons/hicolor/scalable/apps/file-encrypter.svg": DATA,
    "usr/share/man/man1/file-encrypter.1.gz": DATA,
    "usr/share/doc/file-encrypter/copyright": DATA,
    "usr/share/doc/file-encrypter/changelog.gz": DATA,
}
RESOURCES = ("icon.ico", "key.gif")
# The banner's dominant colour in assets/key.gif, and a user's own banner.
INSTALLED_BANNER = (0x1D, 0x35, 0x57)
USER_BANNER = (0xC8, 0x1E, 0xA0)
# The banner (240x96) sits centred at the top of the 1000 px wide window.
BANNER_AREA = (380, 10, 620, 130)


def run(*args, **kwargs):
    result = subprocess.run(args, capture_output=True, text=True, timeout=120, **kwargs)
    if result.returncode != 0:
        raise Failure(f"{' '.join(args)} exited with {result.returncode}:\n"
                      f"{result.stdout}{result.stderr}")
    return result.stdout


def build_package(cpack, config, out):
    run(cpack, "--config", config, "-G", "DEB", "-B", out)
    debs = sorted(name for name in os.listdir(out) if name.endswith(".deb"))
    if len(debs) != 1:
        raise Failure(f"cpack made {debs} in {out}, expected one .deb")
    return os.path.join(out, debs[0])


def package_names(relation_field):
    """The package names of a Depends-style field: 'a (>= 1), b | c' gives a, b, c."""
    return [re.match(r"[^\s(:]+", alternative.strip()).group(0)
            for relation in relation_field.split(",")
            for alternative in relation.split("|")]


def is_installed(name):
    result = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Status}", name],
                            capture_output=True, text=True)
    return result.returncode == 0 and result.stdout == "installed"


def check_control(deb, version):
    fields = {}
    for line in run("dpkg-deb", "-f", deb).splitlines():
        if line and not line.startswith(" "):
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    wanted = {"Package": PACKAGE, "Version": version, "Section": "utils",
              "Architecture": run("dpkg", "--print-architecture").strip()}
    wrong = {key: fields.get(key) for key, value in wanted.items() if fields.get(key) != value}
    if wrong:
        raise Failure(f"control fields {wrong}, expected {wanted}")
    if os.path.basename(deb) != f"{PACKAGE}_{version}_{wanted['Architecture']}.deb":
        raise Failure(f"package file named {os.path.basename(deb)}")
    depends = package_names(fields.get("Depends", ""))
    problems = []
    if not RUNTIME_PACKAGES <= set(depends):
        problems.append(f"lacks {sorted(RUNTIME_PACKAGES - set(depends))}")
    problems += [f"names the development package {name}" for name in depends if name.endswith("-dev")]
    problems += [f"names {name}, which is not installed here"
                 for name in depends if not is_installed(name)]
    if problems:
        raise Failure(f"Depends: {fields.get('Depends')!r} " + "; ".join(problems))
    if "fonts-liberation" not in package_names(fields.get("Recommends", "")):
        raise Failure(f"Recommends: {fields.get('Recommends')!r} lacks fonts-liberation")
    return fields


def check_contents(deb):
    files, problems = {}, []
    for line in run("dpkg-deb", "-c", deb).splitlines():
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        path = path.removeprefix("./")
        if owner != "root/root":
            problems.append(f"{path} owned by {owner}")
        if mode.startswith("d"):
            if mode != "drwxr-xr-x":
                problems.append(f"folder {path} has mode {mode}")
        else:
            files[path] = mode
    problems += [f"{path} missing" for path in FILES if path not in files]
    problems += [f"{path} is not expected" for path in files if path not in FILES]
    problems += [f"{path} has mode {files[path]}, expected {mode}"
                 for path, mode in FILES.items() if path in files and files[path] != mode]
    if problems:
        raise Failure("package contents: " + "; ".join(problems))


def check_installed_files(root, assets, fields):
    share = os.path.join(root, "usr/share")
    for name in RESOURCES:
        with open(os.path.join(share, PACKAGE, name), "rb") as packaged, \
                open(os.path.join(assets, name), "rb") as source:
            if packaged.read() != source.read():
                raise Failure(f"the packaged {name} differs from assets/{name}")

    entry = os.path.join(share, "applications", f"{PACKAGE}.desktop")
    result = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
    if result.returncode != 0 or result.stdout or result.stderr:
        raise Failure(f"desktop-file-validate: {result.stdout}{result.stderr}(exit {result.returncode})")
    with open(entry) as file:
        keys = dict(line.rstrip("\n").split("=", 1) for line in file if "=" in line)
    if not os.path.isfile(os.path.join(root, "usr/bin", keys.get("Exec", "?"))):
        raise Failure(f"the desktop entry runs {keys.get('Exec')!r}, which is not in usr/bin")
    icons = os.path.join(share, "icons/hicolor")
    for size in (16, 32, 48):
        png = os.path.join(icons, f"{size}x{size}/apps/{keys.get('Icon')}.png")
        found = run("identify", "-format", "%wx%h", png) if os.path.exists(png) else "no file"
        if found != f"{size}x{size}":
            raise Failure(f"{png}: {found}, expected a {size}x{size} image")
    svg = os.path.join(icons, f"scalable/apps/{keys.get('Icon')}.svg")
    if ElementTree.parse(svg).getroot().tag != "{http://www.w3.org/2000/svg}svg":
        raise Failure(f"{svg} is not an SVG image")

    with gzip.open(os.path.join(share, "doc", PACKAGE, "changelog.gz"), "rt") as changelog:
        top = changelog.readline()
    if not top.startswith(f"{PACKAGE} ({fields['Version']}) "):
        raise Failure(f"the changelog's latest entry is {top.strip()!r}, "
                      f"the package is version {fields['Version']}")


def matching_pixels(screen, colour, area):
    left, top, right, bottom = area
    return sum(1 for y in range(top, bottom) for x in range(left, right)
               if all(abs(a - b) <= 4 for a, b in zip(screen.pixel(x, y), colour)))


class Case:
    """One start of the launcher: how the home is prepared and what must follow."""

    def __init__(self, name, home=True, data_home=None, through_link=False,
                 prepare=None, banner=INSTALLED_BANNER, kept=()):
        self.name, self.home, self.data_home = name, home, data_home
        self.through_link, self.prepare = through_link, prepare
        self.banner, self.kept = banner, kept


def own_banner(folder, scratch):
    """The user's own banner, and a link left by an older install elsewhere."""
    os.makedirs(folder)
    run("convert", "-size", "240x96", "xc:#%02X%02X%02X" % USER_BANNER, os.path.join(folder, "key.gif"))
    old = os.path.join(scratch, "old")
    os.makedirs(old)
    shutil.copy(os.path.join(folder, "key.gif"), os.path.join(old, "icon.ico"))
    os.symlink(os.path.join(old, "icon.ico"), os.path.join(folder, "icon.ico"))


CASES = [
    Case("a new user"),
    Case("a user's own key.gif and an old install's icon.ico link", prepare=own_banner,
         banner=USER_BANNER, kept=("key.gif",)),
    Case("XDG_DATA_HOME set, started through a link", data_home="data", through_link=True),
    Case("no HOME", home=False, banner=None),
]


def start_case(case, root, scratch, desktop):
    start = os.path.join(scratch, "start")
    home = os.path.join(scratch, "home")
    os.makedirs(start)
    os.makedirs(home)
    env = dict(desktop.env, QT_QPA_PLATFORM="xcb", XDG_CONFIG_HOME=os.path.join(scratch, "config"))
    env.pop("XDG_DATA_HOME", None)
    env.pop("HOME", None)
    if case.home:
        env["HOME"] = home
    if case.data_home:
        env["XDG_DATA_HOME"] = os.path.join(scratch, case.data_home)
    if not case.home:
        folder = start
    else:
        folder = os.path.join(env.get("XDG_DATA_HOME", os.path.join(home, ".local/share")), PACKAGE)
    if case.prepare:
        case.prepare(folder, scratch)
    kept = {}
    for name in case.kept:
        with open(os.path.join(folder, name), "rb") as file:
            kept[name] = file.read()

    launcher = os.path.join(root, "usr/bin", PACKAGE)
    if case.through_link:
        os.makedirs(os.path.join(scratch, "bin"))
        os.symlink(launcher, os.path.join(scratch, "bin", PACKAGE))
        launcher = os.path.join(scratch, "bin", PACKAGE)
    log = open(os.path.join(scratch, "program.log"), "wb")
    app = subprocess.Popen([launcher], cwd=start, env=env, stdout=log, stderr=log)
    try:
        check_run(case, app, root, folder, kept, desktop)
    finally:
        if app.poll() is None:
            app.kill()
            app.wait()
        log.close()


def check_run(case, app, root, folder, kept, desktop):
    window = desktop.wait_window(f"^{re.escape(WINDOW_TITLE)}$")
    program = os.path.realpath(os.path.join(root, "usr/libexec", PACKAGE, PACKAGE))
    running = os.readlink(f"/proc/{app.pid}/exe")
    if running != program:
        raise Failure(f"process {app.pid} runs {running}, not {program}")
    working_folder = os.readlink(f"/proc/{app.pid}/cwd")
    if working_folder != os.path.realpath(folder):
        raise Failure(f"the program runs in {working_folder}, not {folder}")

    if case.home:
        if not case.prepare and stat.S_IMODE(os.stat(folder).st_mode) != 0o700:
            raise Failure(f"the new {folder} has mode {oct(stat.S_IMODE(os.stat(folder).st_mode))}, "
                          "expected 0o700")
        for name in RESOURCES:
            path = os.path.join(folder, name)
            if name in kept:
                with open(path, "rb") as file:
                    if os.path.islink(path) or file.read() != kept[name]:
                        raise Failure(f"the user's own {path} was replaced")
            elif os.path.realpath(path) != os.path.realpath(os.path.join(root, "usr/share", PACKAGE, name)):
                raise Failure(f"{path} leads to {os.path.realpath(path)}, not into the package")
    elif os.listdir(folder):
        raise Failure(f"files appeared in the starting folder: {os.listdir(folder)}")

    icon = desktop.run("xprop", "-id", window, "_NET_WM_ICON")
    if ("_NET_WM_ICON(CARDINAL)" in icon) != case.home:
        raise Failure(f"window icon {'expected' if case.home else 'unexpected'}: {icon.strip()[:80]}")

    def painted_screen():
        screen = desktop.screenshot()
        return screen if screen.pixel(10, 590) == BACKGROUND else None

    def banner_screen():
        screen = painted_screen()
        return screen if screen and matching_pixels(screen, case.banner, BANNER_AREA) > 5000 else None

    if case.banner:
        wait_for("the banner", banner_screen)
    else:
        screen = wait_for("the window to be painted", painted_screen)
        if matching_pixels(screen, INSTALLED_BANNER, BANNER_AREA):
            raise Failure("the banner is shown although no key.gif was in reach")

    escape_ends_program(desktop, window, app)


def check_launcher(root, scratch):
    os.makedirs(scratch)
    with Xvfb(os.path.join(scratch, "xvfb.log")) as x_server:
        desktop = Desktop(x_server.display, scratch)
        for number, case in enumerate(CASES):
            case_scratch = os.path.join(scratch, f"case{number}")
            os.makedirs(case_scratch)
            try:
                start_case(case, root, case_scratch, desktop)
            except (Failure, subprocess.TimeoutExpired) as failure:
                raise Failure(f"{case.name}: {failure}") from failure


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--config", required=True, help="the build tree's CPackConfig.cmake")
    parser.add_argument("--version", required=True)
    parser.add_argument("--assets", required=True)
    args = parser.parse_args()
    scratch = tempfile.mkdtemp(prefix="file-encrypter-package-")
    try:
        deb = build_package(args.cpack, args.config, os.path.join(scratch, "out"))
        fields = check_control(deb, args.version)
        check_contents(deb)
        root = os.path.join(scratch, "root")
        run("dpkg-deb", "-x", deb, root)
        check_installed_files(root, os.path.abspath(args.assets), fields)
        check_launcher(root, os.path.join(scratch, "launch"))
    except (Failure, subprocess.TimeoutExpired) as failure:
        print(f"FAILED: {failure}\n(the package, screenshots and logs are kept in {scratch})")
        return 1
    shutil.rmtree(scratch)
    print(f"{os.path.basename(deb)}: Depends {fields['Depends']}; files, desktop entry and "
          f"{len(CASES)} launcher starts checked: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
