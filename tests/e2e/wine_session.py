"""A private Wine prefix on one X display, for the Windows program's tests.

The prefix is made with DISPLAY already set (else Wine's desktop runs without a
graphics driver and no window ever appears) and has a wineserver of its own,
so these tests never share one with the offscreen tests running beside them.
Wine never runs as root here (root may do what Windows refuses): started by
root, a driver runs through the build's wrapper, `wine-run --unix`, which runs
it as an unprivileged account. Every prefix gets the tests' settings
(cmake/wine-settings.reg): windows shown at once without a window manager, and
Arial.
"""

import os
import re
import subprocess

BOOT_SECONDS = 300  # making a prefix on two busy cores
# Where a window moved to (0, 0) has its inside: Wine keeps its default title bar's height
# above it, window manager or not.
WINDOW_ORIGIN = (0, 23)
# The frame Wine draws around an unmanaged window, in its X window (left, top, right, bottom).
WINDOW_FRAME = (4, 23, 4, 4)
SETTINGS = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                         "..", "..", "cmake", "wine-settings.reg"))


class WinePrefix:
    def __init__(self, folder, display, dll_path=None, settings=SETTINGS):
        if os.geteuid() == 0:
            raise RuntimeError("Wine is not run as root here: start this through the build's "
                               "wine-run --unix, which runs it as an unprivileged account")
        self.folder = folder
        self.settings = settings
        env = {name: value for name, value in os.environ.items()
               if not name.startswith(("QT_", "WINEQT_", "WINEPATH"))}
        env.update(WINEPREFIX=folder, DISPLAY=display, WINEDEBUG="-all",
                   # No Mono or Gecko installer prompts while the prefix is made.
                   WINEDLLOVERRIDES="mscoree,mshtml=",
                   # Arguments reach Windows programs as UTF-16 from the locale's charset.
                   LANG="C.UTF-8", LC_ALL="C.UTF-8")
        if dll_path:
            env["WINEPATH"] = dll_path
        self.env = env

    def __enter__(self):
        subprocess.run(["wineboot", "-i"], env=self.env, check=True, timeout=BOOT_SECONDS,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if self.settings:
            imported = self.run("regedit", "/S", "Z:" + self.settings.replace("/", "\\"))
            if imported.returncode != 0:
                raise RuntimeError(f"regedit did not take {self.settings}: {imported}")
        self.wait_idle()
        return self

    def __exit__(self, *_):
        subprocess.run(["wineserver", "-k"], env=self.env, timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def wait_idle(self, seconds=BOOT_SECONDS):
        """Waits until every Windows process of this prefix has ended."""
        subprocess.run(["wineserver", "-w"], env=self.env, check=True, timeout=seconds)

    def run(self, *args, seconds=120):
        return subprocess.run(["wine", *args], env=self.env, capture_output=True, timeout=seconds)

    def start(self, *args, cwd, log):
        return subprocess.Popen(["wine", *args], cwd=cwd, env=self.env, stdout=log, stderr=log)

    def drive_c(self, *parts):
        return os.path.join(self.folder, "drive_c", *parts)

    def attributes(self, unix_path):
        """The letters Windows' attrib prints for the file (A, R, H, S), read through Wine."""
        windows_path = "Z:" + unix_path.replace("/", "\\")
        output = self.run("cmd", "/c", "attrib", windows_path).stdout
        # Console output ends lines with CRLF and is in the console's code page: only
        # the flags before the drive letter are read.
        line = output.decode("utf-8", "replace").strip()
        match = re.match(r"^([A-Z ]*?)\s*[A-Za-z]:\\", line)
        if not match:
            raise RuntimeError(f"attrib {windows_path} printed {output!r}")
        return set(match.group(1).split())
