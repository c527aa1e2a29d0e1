#!/usr/bin/python3
"""Looks at the real program from outside while it idles after a job: nothing in its
memory that the job handled, and nothing of it within reach of other processes.

The program runs as an unprivileged user on a private Xvfb server and encrypts a file
and decrypts it back through its dialogs (X input events only). Then, with the
program waiting in its window:

- its core file limit is 0, and it is not dumpable: the files under /proc/<pid>
  belong to root, and a process of the same user can neither open /proc/<pid>/mem
  nor attach to it with ptrace;
- a scan of its whole memory (as root, through /proc/<pid>/mem) finds no piece of
  the file's content, nor the password (UTF-8 or UTF-16), nor the key.

Needs root (to run the program as another user and to read its memory); without
it, it says so and exits 77, which CTest counts as skipped.
"""

import argparse
import os
import shutil
import subprocess
import sys

import memory_scan
from x_session import (WINDOW_TITLE, Desktop, Failure, Xvfb, answer_password, choose_file,
                       confirm_box, escape_ends_program, program_on, run_in_scratch_folder)

PASSWORD = "guarded pass word"
USER = 41010  # by number only: no entry in /etc/passwd is needed to run as it
# A small file, and one past the size from which outputs are written past the cache.
FILES = {"small.txt": 3000, "large.txt": 9 << 20}
# What the scan must find, or it does not see the program's memory: the window's
# title, which Qt holds as UTF-16.
CONTROL = {"the window's title": WINDOW_TITLE.strip().encode("utf-16-le")}
SKIP = 77  # the test's SKIP_RETURN_CODE in CMake


def as_user(code):
    """Runs Python `code` as the program's user; its output."""
    # The system's Python: the tests' own may sit where that user cannot read.
    result = subprocess.run(["/usr/bin/python3", "-c", code], capture_output=True, text=True,
                            timeout=30, user=USER, group=USER, extra_groups=[])
    return (result.stdout + result.stderr).strip()


REACH = """
import ctypes, os
pid = {pid}
try:
    open(f"/proc/{{pid}}/mem", "rb").close()
    print("mem: opened")
except OSError as error:
    print("mem: refused", error.errno)
libc = ctypes.CDLL(None, use_errno=True)
PTRACE_ATTACH, PTRACE_DETACH = 16, 17
if libc.ptrace(PTRACE_ATTACH, pid, None, None) == 0:
    os.waitpid(pid, 0)
    libc.ptrace(PTRACE_DETACH, pid, None, None)
    print("ptrace: attached")
else:
    print("ptrace: refused", ctypes.get_errno())
"""


def check_reach(pid):
    problems = []
    with open(f"/proc/{pid}/limits") as limits:
        core = next(line for line in limits if line.startswith("Max core file size"))
    if core.split()[4:6] != ["0", "0"]:
        problems.append(f"core file limit: {core.strip()}")
    owner = os.stat(f"/proc/{pid}/mem").st_uid
    if owner != 0:
        problems.append(f"dumpable: /proc/{pid}/mem belongs to {owner}, not to root")
    answer = as_user(REACH.format(pid=pid))
    if "opened" in answer or "attached" in answer:
        problems.append(f"another process of its user reaches it: {answer!r}")
    return problems


def run_both_jobs(desktop, main, path, content, first):
    """Encrypts the file, then decrypts it back: Down moves the highlight from one
    button to the other (ENCRYPT has it at start)."""
    for title, chosen in (("Encrypt", path), ("Decrypt", path + ".enc")):
        desktop.focus(main)
        if not first:
            desktop.key("Down")
        first = False
        desktop.key("Return")
        choose_file(desktop, f"^Select File To {title}$", chosen)
        answer_password(desktop, PASSWORD)
        confirm_box(desktop, "Success")
    with open(path, "rb") as file:
        if file.read() != content:
            raise Failure(f"the restored {path} differs from the original")


def owned_folder(path):
    os.makedirs(path)
    os.chown(path, USER, USER)
    os.chmod(path, 0o700)
    return path


def scan_for_traces(pid, contents):
    wanted = memory_scan.password_and_key(PASSWORD)
    for path, content in contents.items():
        wanted.update(memory_scan.content_pieces(os.path.basename(path), content))
    try:
        return memory_scan.traces(pid, wanted, CONTROL)
    except RuntimeError as error:
        raise Failure(str(error)) from error


def drive(program, assets, folder, scan):
    os.chmod(folder, 0o711)
    work = os.path.join(folder, "work")
    shutil.copytree(assets, work)
    for name in [work] + [os.path.join(work, entry) for entry in os.listdir(work)]:
        os.chown(name, USER, USER)
    data = owned_folder(os.path.join(folder, "data"))
    contents = {}
    for name, size in FILES.items():
        contents[os.path.join(data, name)] = os.urandom(size)
    for path, content in contents.items():
        with open(path, "wb") as file:
            file.write(content)
        os.chown(path, USER, USER)

    with Xvfb(os.path.join(folder, "xvfb.log")) as x_server:
        desktop = Desktop(x_server.display, folder)
        env = dict(desktop.env, QT_QPA_PLATFORM="xcb", HOME=owned_folder(f"{folder}/home"),
                   XDG_CONFIG_HOME=owned_folder(f"{folder}/config"),
                   XDG_RUNTIME_DIR=owned_folder(f"{folder}/runtime"))
        with program_on(x_server, [program], os.path.join(folder, "program.log"), cwd=work,
                        env=env, user=USER, group=USER, extra_groups=[]) as app:
            main = desktop.wait_window(f"^{WINDOW_TITLE}$")
            for number, (path, content) in enumerate(contents.items()):
                run_both_jobs(desktop, main, path, content, first=number == 0)

            problems = check_reach(app.pid)
            if scan:
                problems += scan_for_traces(app.pid, contents)
            if problems:
                raise Failure("; ".join(problems))
            escape_ends_program(desktop, main, app)
            scanned = (f"no trace of {memory_scan.PROBES} pieces of each file, the password or "
                       "the key" if scan else
                       "memory not scanned (AddressSanitizer's shadow spans terabytes)")
            return ("not dumpable, core limit 0, out of reach of its user's processes; "
                    f"{scanned}: passed")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True)
    parser.add_argument("--assets", required=True)
    parser.add_argument("--keep", action="store_true", help="keep the program's log")
    parser.add_argument("--no-scan", action="store_true",
                        help="a sanitizer build: check the guard, but do not read its memory")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("skipped: needs root")
        return SKIP
    return run_in_scratch_folder(
        "file-encrypter-memory-",
        lambda folder: drive(os.path.abspath(args.program), os.path.abspath(args.assets), folder,
                             not args.no_scan),
        "the program's log", args.keep)


if __name__ == "__main__":
    sys.exit(main())
