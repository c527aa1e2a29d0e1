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
import base64
import hashlib
import os
import shutil
import subprocess
import sys

from x_session import (WINDOW_TITLE, Desktop, Failure, Xvfb, answer_password, choose_file,
                       confirm_box, end_program, escape_ends_program, run_in_scratch_folder)

PASSWORD = "guarded pass word"
USER = 41010  # by number only: no entry in /etc/passwd is needed to run as it
# A small file, and one past the size from which outputs are written past the cache.
FILES = {"small.txt": 3000, "large.txt": 9 << 20}
PIECE = 48  # bytes of content looked for at each probe
PROBES = 64
SKIP = 77


def probes(content):
    """Pieces of the content, spread over all of it."""
    step = len(content) // PROBES
    return [content[i * step:i * step + PIECE] for i in range(PROBES)]


def key_forms(password):
    """The key as the program holds it: the raw SHA-256 of the password and its
    URL-safe base64 text (the Fernet key), and the two 16-byte halves."""
    raw = hashlib.sha256(password.encode()).digest()
    return {"the raw key": raw, "the key text": base64.urlsafe_b64encode(raw),
            "the signing key": raw[:16], "the encryption key": raw[16:]}


# What the scan must find, or it does not see the program's memory: the window's
# title, which Qt holds as UTF-16.
CONTROL = {"the window's title": WINDOW_TITLE.strip().encode("utf-16-le")}


def secrets(contents, password):
    found = {}
    for path, content in contents.items():
        name = os.path.basename(path)
        found.update({f"piece {i} of {name}": piece for i, piece in enumerate(probes(content))})
    found["the password (UTF-8)"] = password.encode()
    found["the password (UTF-16)"] = password.encode("utf-16-le")
    found.update(key_forms(password))
    return found


def regions(pid):
    with open(f"/proc/{pid}/maps") as maps:
        for line in maps:
            fields = line.split()
            start, end = (int(value, 16) for value in fields[0].split("-"))
            if "r" in fields[1] and (len(fields) < 6 or fields[5] != "[vvar]"):
                yield start, end, fields[5] if len(fields) > 5 else "anonymous"


def scan_memory(pid, wanted):
    """Where in the process each of `wanted` occurs: {what: [region names]}."""
    seen = {}
    with open(f"/proc/{pid}/mem", "rb", buffering=0) as mem:
        for start, end, name in regions(pid):
            try:
                mem.seek(start)
                data = mem.read(end - start)
            except OSError:
                continue  # a region the kernel does not hand out (a guard page)
            for what, needle in wanted.items():
                if needle in data:
                    seen.setdefault(what, []).append(name)
    return seen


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


def drive(program, assets, folder):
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
        log = open(os.path.join(folder, "program.log"), "wb")
        app = subprocess.Popen([program], cwd=work, env=env, stdout=log, stderr=log,
                               user=USER, group=USER, extra_groups=[])
        try:
            main = desktop.wait_window(f"^{WINDOW_TITLE}$")
            for number, (path, content) in enumerate(contents.items()):
                run_both_jobs(desktop, main, path, content, first=number == 0)

            problems = check_reach(app.pid)
            seen = scan_memory(app.pid, {**secrets(contents, PASSWORD), **CONTROL})
            if not CONTROL.keys() <= seen.keys():
                raise Failure(f"the scan does not see the window's title: {seen}")
            for what in CONTROL:
                del seen[what]
            problems += [f"{what} is in its memory ({', '.join(sorted(set(where)))})"
                         for what, where in seen.items()]
            if problems:
                raise Failure("; ".join(problems))
            escape_ends_program(desktop, main, app)
            return ("not dumpable, core limit 0, out of reach of its user's processes; "
                    f"no trace of {PROBES} pieces of each file, the password or the key: passed")
        except Failure as failure:
            raise x_server.noting_state(failure) from failure
        finally:
            end_program(app)
            log.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True)
    parser.add_argument("--assets", required=True)
    parser.add_argument("--keep", action="store_true", help="keep the program's log")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("skipped: needs root")
        return SKIP
    return run_in_scratch_folder(
        "file-encrypter-memory-",
        lambda folder: drive(os.path.abspath(args.program), os.path.abspath(args.assets), folder),
        "the program's log", args.keep)


if __name__ == "__main__":
    sys.exit(main())
