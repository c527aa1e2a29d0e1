#!/usr/bin/python3
"""Builds the Debian package from the build tree and checks it as a user gets it.

Reads its control fields and file list, checks that the program is built with
Debian's hardening flags, validates the desktop entry, extracts the package
into a scratch root and starts the extracted program on a private Xvfb server
the way a desktop starts it from its entry (in the home folder) and in a few
other ways: it must run where it was started and show the installed icon and
banner, unless the working folder has a picture of its own.
"""

import argparse
import gzip
import json
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from x_session import (BACKGROUND, WINDOW_TITLE, Desktop, Failure, Xvfb,  # noqa: E402
                       end_program, escape_ends_program, run_in_scratch_folder, wait_for)

PACKAGE = "file-encrypter"
RUNTIME_PACKAGES = {"libqt6widgets6", "libqt6gui6", "libqt6core6", "libssl3"}
EXECUTABLE, DATA = "-rwxr-xr-x", "-rw-r--r--"
FILES = {
    "usr/bin/file-encrypter": EXECUTABLE,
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
    check_scalable_key(svg)

    with gzip.open(os.path.join(share, "doc", PACKAGE, "changelog.gz"), "rt") as changelog:
        top = changelog.readline()
    if not top.startswith(f"{PACKAGE} ({fields['Version']}) "):
        raise Failure(f"the changelog's latest entry is {top.strip()!r}, "
                      f"the package is version {fields['Version']}")


def check_scalable_key(svg):
    """The scalable icon draws the banner's key: clear of the left edge, and
    two teeth under the shank right of the bow."""
    size = 48
    png = svg + ".png"
    run("rsvg-convert", "-w", str(size), "-h", str(size), svg, "-o", png)
    raw = subprocess.run(["convert", png, "-depth", "8", "rgba:-"], capture_output=True,
                         timeout=60).stdout
    os.remove(png)
    opaque = [[raw[(y * size + x) * 4 + 3] > 128 for x in range(size)] for y in range(size)]

    def runs(row):
        return sum(1 for x in range(size // 2, size) if row[x] and not row[x - 1])

    if any(opaque[y][0] for y in range(size)):
        raise Failure(f"{svg}: the key touches the left edge")
    teeth = max(runs(row) for row in opaque[size // 2:])
    if teeth != 2:
        raise Failure(f"{svg}: {teeth} teeth under the shank, the banner's key has 2")


def matching_pixels(screen, colour, area):
    left, top, right, bottom = area
    return sum(1 for y in range(top, bottom) for x in range(left, right)
               if all(abs(a - b) <= 4 for a, b in zip(screen.pixel(x, y), colour)))


def fortified_build(build_dir):
    """FORTIFY leaves no trace in a program none of whose calls it can check
    (sizes known only at run time): then every source of the shipped program
    must have been compiled with it, optimised, as the build tree records."""
    with open(os.path.join(build_dir, "compile_commands.json")) as listing:
        commands = [entry["command"] for entry in json.load(listing)
                    if re.search(r"/(core|ui|app)/[^/]+\.cpp$", entry["file"])]
    return bool(commands) and all(
        "-D_FORTIFY_SOURCE=2" in command and re.search(r"(^|\s)-O[1-3s](\s|$)", command)
        for command in commands)


def check_hardening(root, build_dir):
    """The flags of Debian's hardening: PIE, full RELRO with immediate binding,
    stack protector and FORTIFY, as readelf sees them in the shipped program."""
    program = os.path.join(root, "usr/bin", PACKAGE)
    header = run("readelf", "--file-header", program)
    segments = run("readelf", "--program-headers", "--wide", program)
    dynamic = run("readelf", "--dynamic", "--wide", program)
    # Num: Value Size Type Bind Vis Ndx Name[@version] [(version index)]
    symbols = {line.split()[7].split("@")[0]
               for line in run("readelf", "--dyn-syms", "--wide", program).splitlines()
               if re.match(r"\s*\d+:", line) and len(line.split()) > 7}
    flags = set(" ".join(line.split(")", 1)[1] for line in dynamic.splitlines()
                         if "(FLAGS" in line).replace("Flags:", "").split())
    missing = [name for name, present in [
        ("PIE", re.search(r"Type:\s+DYN", header) and "PIE" in flags),
        ("RELRO", "GNU_RELRO" in segments),
        ("immediate binding", "BIND_NOW" in flags or "NOW" in flags),
        ("stack protector", "__stack_chk_fail" in symbols),
        ("FORTIFY", any(name.endswith("_chk") and name != "__stack_chk_fail"
                        for name in symbols) or fortified_build(build_dir)),
    ] if not present]
    if missing:
        raise Failure(f"{program} is built without: {', '.join(missing)}")


def desktop_command(root):
    """The program the desktop entry's Exec line starts, as found on PATH."""
    with open(os.path.join(root, "usr/share/applications", f"{PACKAGE}.desktop")) as entry:
        keys = dict(line.rstrip("\n").split("=", 1) for line in entry if "=" in line)
    return [os.path.join(root, "usr/bin", keys["Exec"].split()[0])]


class Case:
    """One start of the installed program: where, how, and which banner must show."""

    def __init__(self, name, in_home=False, through_link=False, own_banner=False):
        self.name, self.in_home = name, in_home
        self.through_link, self.own_banner = through_link, own_banner


CASES = [
    Case("from the desktop entry, in the home folder", in_home=True),
    Case("in a folder with a key.gif of its own", own_banner=True),
    Case("through a link, from another folder", through_link=True),
]


def start_case(case, root, scratch, desktop):
    home = os.path.join(scratch, "home")
    start = home if case.in_home else os.path.join(scratch, "start")
    os.makedirs(start, exist_ok=True)
    os.makedirs(home, exist_ok=True)
    if case.own_banner:
        run("convert", "-size", "240x96", "xc:#%02X%02X%02X" % USER_BANNER,
            os.path.join(start, "key.gif"))
    before = sorted(os.listdir(start))
    env = dict(desktop.env, QT_QPA_PLATFORM="xcb", HOME=home,
               XDG_CONFIG_HOME=os.path.join(scratch, "config"))
    command = desktop_command(root)
    if case.through_link:
        os.makedirs(os.path.join(scratch, "bin"))
        os.symlink(command[0], os.path.join(scratch, "bin", PACKAGE))
        command = [os.path.join(scratch, "bin", PACKAGE)]
    log = open(os.path.join(scratch, "program.log"), "wb")
    app = subprocess.Popen(command, cwd=start, env=env, stdout=log, stderr=log)
    try:
        check_run(case, app, root, start, desktop)
        if sorted(os.listdir(start)) != before:
            raise Failure(f"the program changed {start}: {before} -> {sorted(os.listdir(start))}")
    finally:
        end_program(app)
        log.close()


def check_run(case, app, root, start, desktop):
    window = desktop.wait_window(f"^{re.escape(WINDOW_TITLE)}$")
    program = os.path.realpath(os.path.join(root, "usr/bin", PACKAGE))
    running = os.readlink(f"/proc/{app.pid}/exe")
    if running != program:
        raise Failure(f"process {app.pid} runs {running}, not {program}")
    working_folder = os.readlink(f"/proc/{app.pid}/cwd")
    if working_folder != os.path.realpath(start):
        raise Failure(f"the program runs in {working_folder}, not {start}")

    icon = desktop.run("xprop", "-id", window, "_NET_WM_ICON")
    if "_NET_WM_ICON(CARDINAL)" not in icon:
        raise Failure(f"no window icon: {icon.strip()[:80]}")

    banner = USER_BANNER if case.own_banner else INSTALLED_BANNER

    def banner_screen():
        screen = desktop.screenshot()
        if screen.pixel(10, 590) != BACKGROUND:
            return None
        return screen if matching_pixels(screen, banner, BANNER_AREA) > 5000 else None

    wait_for("the banner", banner_screen)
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


def check(args, scratch):
    """Returns the line to print when every check passed."""
    deb = build_package(args.cpack, args.config, os.path.join(scratch, "out"))
    fields = check_control(deb, args.version)
    check_contents(deb)
    root = os.path.join(scratch, "root")
    run("dpkg-deb", "-x", deb, root)
    check_installed_files(root, os.path.abspath(args.assets), fields)
    check_hardening(root, os.path.dirname(args.config))
    check_launcher(root, os.path.join(scratch, "launch"))
    return (f"{os.path.basename(deb)}: Depends {fields['Depends']}; files, desktop entry and "
            f"hardening and {len(CASES)} starts checked: passed")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--config", required=True, help="the build tree's CPackConfig.cmake")
    parser.add_argument("--version", required=True)
    parser.add_argument("--assets", required=True)
    args = parser.parse_args()
    return run_in_scratch_folder("file-encrypter-package-", lambda scratch: check(args, scratch),
                                 "the package, screenshots and logs")


if __name__ == "__main__":
    sys.exit(main())
