"""The order of a job's durable steps, read from its real system calls under strace.

What must hold after a power cut at any instant: the output has its data before
it has its name, its name is on disk before the input's is removed, and the
removal itself is on disk once the job says it is done.
"""

import dataclasses
import os
import random
import re
import shutil
import subprocess
import unittest

import fs_support as fs

TRACED = ("openat,open,creat,close,dup,dup2,dup3,fcntl,fsync,fdatasync,write,pwrite64,writev,"
          "pwritev,pwritev2,ftruncate,fallocate,rename,renameat,renameat2,link,linkat,unlink,"
          "unlinkat")
PUBLISHING = {"rename", "renameat", "renameat2", "link", "linkat"}
WRITING = {"write", "pwrite64", "writev", "pwritev", "pwritev2", "ftruncate", "fallocate"}
SYNCING = {"fsync", "fdatasync"}

LINE = re.compile(r"^(?P<pid>\d+) +(?P<name>\w+)\((?P<args>.*)\) += (?P<ret>-?\d+|\?)(?P<rest>.*)$")
UNFINISHED = re.compile(r"^(?P<pid>\d+) +(?P<head>.*) <unfinished \.\.\.>$")
RESUMED = re.compile(r"^(?P<pid>\d+) +<\.\.\. \w+ resumed>(?P<tail>.*)$")
FD = re.compile(r"^(?P<fd>-?\d+|AT_FDCWD)<(?P<path>.*)>(?: ?\(deleted\))?$")
DECORATED_RESULT = re.compile(r"^<(?P<path>[^>]*)>")


@dataclasses.dataclass
class Call:
    index: int
    name: str
    args: list[str]
    ret: int
    ret_path: str | None


def split_args(text: str) -> list[str]:
    """Top-level arguments of a call as strace prints it (quotes and brackets kept)."""
    args, depth, quoted, start, i = [], 0, False, 0, 0
    while i < len(text):
        c = text[i]
        if quoted:
            if c == "\\":
                i += 1
            elif c == '"':
                quoted = False
        elif c == '"':
            quoted = True
        elif c in "[{(<":
            depth += 1
        elif c in "]})>":
            depth -= 1
        elif c == "," and depth == 0:
            args.append(text[start:i].strip())
            start = i + 1
        i += 1
    args.append(text[start:].strip())
    return args


def parse_trace(text: str) -> list[Call]:
    pending: dict[str, str] = {}
    calls = []
    for raw in text.splitlines():
        line = raw
        if m := UNFINISHED.match(raw):
            pending[m["pid"]] = m["head"]
            continue
        if m := RESUMED.match(raw):
            line = f"{m['pid']} {pending.pop(m['pid'], '')}{m['tail']}"
        m = LINE.match(line)
        if not m or m["ret"] == "?":
            continue
        result = DECORATED_RESULT.match(m["rest"].strip())
        calls.append(Call(len(calls), m["name"], split_args(m["args"]), int(m["ret"]),
                          result["path"] if result else None))
    return calls


def unquote(arg: str) -> str:
    return arg[1:-1].encode("latin-1").decode("unicode_escape").encode("latin-1").decode("utf-8")


def fd_of(arg: str) -> tuple[str, str]:
    """(fd number or AT_FDCWD, the path strace -y shows for it)."""
    m = FD.match(arg)
    if not m:
        raise ValueError(f"not a decorated descriptor: {arg!r}")
    return m["fd"], m["path"]


def resolve(dir_arg: str, name_arg: str) -> str:
    name = unquote(name_arg)
    if name.startswith("/"):
        return os.path.normpath(name)
    return os.path.normpath(os.path.join(fd_of(dir_arg)[1], name))


class Steps:
    """A job's trace turned into what happened to which file, in order.

    Open descriptors are followed by number from their open to their close, so
    a sync is tied to the file that was opened, whatever its name is by then."""

    def __init__(self, calls: list[Call]) -> None:
        self.opened: dict[int, str] = {}   # file id -> path it was opened under
        self.syncs: list[tuple[int, int | None, str]] = []   # (call, file id, shown path)
        self.writes: list[tuple[int, int]] = []   # (call, file id)
        self.closes: list[tuple[int, int]] = []
        self.publishes: list[tuple[int, str, str, int | None]] = []   # (call, from, to, file id)
        self.unlinks: list[tuple[int, str]] = []
        self.calls = calls
        open_fds: dict[str, int] = {}
        for call in calls:
            if call.ret < 0:
                continue
            self.follow(call, open_fds)

    def follow(self, call: Call, open_fds: dict[str, int]) -> None:
        name, args = call.name, call.args
        file_of = lambda arg: open_fds.get(fd_of(arg)[0])
        if name in ("openat", "open", "creat"):
            path = call.ret_path or ""
            file_id = len(self.opened)
            self.opened[file_id] = path
            open_fds[str(call.ret)] = file_id
        elif name in ("dup", "dup2", "dup3") or (name == "fcntl" and "F_DUPFD" in args[1]):
            open_fds[str(call.ret)] = file_of(args[0])
        elif name == "close":
            file_id = open_fds.pop(fd_of(args[0])[0], None)
            if file_id is not None:
                self.closes.append((call.index, file_id))
        elif name in SYNCING:
            self.syncs.append((call.index, file_of(args[0]), fd_of(args[0])[1]))
        elif name in WRITING:
            self.writes.append((call.index, file_of(args[0])))
        elif name in PUBLISHING:
            self.publishes.append(self.publish_of(call, open_fds))
        elif name in ("unlink", "unlinkat"):
            path = resolve("AT_FDCWD<>", args[0]) if name == "unlink" else resolve(args[0], args[1])
            self.unlinks.append((call.index, path))

    def publish_of(self, call: Call, open_fds: dict[str, int]) -> tuple[int, str, str, int | None]:
        args = call.args
        if call.name in ("rename", "link"):
            return call.index, resolve("AT_FDCWD<>", args[0]), resolve("AT_FDCWD<>", args[1]), None
        if call.name == "linkat" and "AT_EMPTY_PATH" in args[-1]:
            fd, path = fd_of(args[0])
            return call.index, path, resolve(args[2], args[3]), open_fds.get(fd)
        return call.index, resolve(args[0], args[1]), resolve(args[2], args[3]), None


def trace_job(test: unittest.TestCase, command: str, path: str) -> Steps:
    trace = os.path.join(fs.private_folder(test), "trace")
    run = fs.run_jobs((command, path), prefix=("strace", "-f", "-y", "-qq", "-s", "0", "-o",
                                               trace, "-e", f"trace={TRACED}"))
    test.assertEqual(run.outcomes, [("Succeeded", "")], run.describe())
    with open(trace) as f:
        return Steps(parse_trace(f.read()))


DURABLE_STEPS = (
    "temporary file synced before it gets its name",
    "folder synced after the publish",
    "file synced again under its final name, before that folder sync",
    "input removed after both",
    "folder synced after the removal",
)


def durable_steps(steps: Steps, folder: str, source: str, final: str) -> dict[str, bool]:
    """Whether each of DURABLE_STEPS holds. The first rename or link to the final
    name is the publish; the files opened under its source name are the output."""
    published = [p for p in steps.publishes if p[2] == final]
    if not published:
        return {what: False for what in DURABLE_STEPS}
    publish, temp_path, _, linked_file = published[0]
    temp_files = {linked_file} if linked_file is not None else {
        file_id for file_id, path in steps.opened.items() if path == temp_path}
    last_write = max((i for i, f in steps.writes if f in temp_files and i < publish), default=-1)
    file_syncs = [i for i, f, _ in steps.syncs if f in temp_files]
    folder_syncs = [i for i, _, shown in steps.syncs if shown == folder]
    removal = next((i for i, path in steps.unlinks if path == source), None)

    def first_after(indexes: list[int], after: int | None) -> int | None:
        return None if after is None else next((i for i in indexes if i > after), None)

    synced_before = any(last_write < i < publish for i in file_syncs)
    folder_synced = first_after(folder_syncs, publish)
    synced_again = first_after(file_syncs, publish)
    return dict(zip(DURABLE_STEPS, [
        synced_before,
        folder_synced is not None,
        synced_again is not None and folder_synced is not None and synced_again < folder_synced,
        synced_before and None not in (folder_synced, removal) and removal > folder_synced,
        first_after(folder_syncs, removal) is not None,
    ]))


def summary(steps: Steps, folder: str, source: str, final: str) -> str:
    lines = [(i, f"sync of {shown}") for i, _, shown in steps.syncs]
    lines += [(i, f"publish {a} -> {b}") for i, a, b, _ in steps.publishes if b == final]
    lines += [(i, f"remove {p}") for i, p in steps.unlinks if p == source]
    return "\n".join(f"  #{i}: {text}" for i, text in sorted(lines))


# place, how its image is made and mounted (none: a folder of the local file system).
# The FUSE ones publish by the fallbacks: a hard link on NTFS, none on exFAT.
PLACES = [
    ("local folder", None, None),
    ("NTFS through ntfs-3g", ["mkntfs", "--fast", "--force", "--quiet"], ["ntfs-3g"]),
    ("exFAT through exfat-fuse", ["mkfs.exfat"], ["mount.exfat-fuse"]),
]


class DurableOrder(unittest.TestCase):
    def setUp(self) -> None:
        fs.require(os.access(fs.DRIVER, os.X_OK), f"JOB_DRIVER is not a program: {fs.DRIVER!r}")
        fs.require(shutil.which("strace") is not None, "needs strace on PATH")
        probe = subprocess.run(["strace", "-o", "/dev/null", "true"], capture_output=True,
                               text=True, check=False)
        fs.require(probe.returncode == 0, f"strace cannot trace here: {probe.stderr.strip()}")

    def test_order_of_durable_steps(self) -> None:
        data = random.Random(3).randbytes(3 * 1024 * 1024 + 1)
        for place, mkfs, mount in PLACES:
            if mkfs:
                fs.require_root_and_tools("losetup", mkfs[0], mount[0])
                folder = fs.mount_image(self, mkfs, mount, 32)
            else:
                folder = os.path.join(fs.private_folder(self), "files")
                os.mkdir(folder)
            for command in ("encrypt", "decrypt"):
                with self.subTest(place=place, job=command):
                    self.check_job(folder, command, data)

    def check_job(self, folder: str, command: str, data: bytes) -> None:
        plain = os.path.join(folder, f"{command}.bin")
        if command == "encrypt":
            fs.write_file(plain, data)
            source, final = plain, plain + ".enc"
        else:
            fs.write_file(plain + ".enc", fs.companion_of(data))
            source, final = plain + ".enc", plain
        steps = trace_job(self, command, source)
        failed = [what for what, holds in durable_steps(steps, folder, source, final).items()
                  if not holds]
        self.assertEqual(failed, [], f"missing steps in\n{summary(steps, folder, source, final)}")


# A trace as strace prints it for a job that does every step: relative to a
# folder descriptor, one call split by another thread, a descriptor of a
# removed file. Each case removes lines and names the steps that must then fail.
FIXTURE = """\
7 openat(AT_FDCWD</w>, "/d/", O_RDONLY|O_DIRECTORY) = 3</d>
7 openat(3</d>, "a", O_RDONLY|O_NOFOLLOW) = 4</d/a>
7 openat(3</d>, ".a.enc.1.part", O_RDWR|O_CREAT|O_EXCL, 0600) = 5</d/.a.enc.1.part>
7 pwrite64(5</d/.a.enc.1.part>, ""..., 4096, 0) = 4096
8 madvise(0x7f, 4096, MADV_DONTNEED <unfinished ...>
7 fsync(5</d/.a.enc.1.part> <unfinished ...>
8 <... madvise resumed>) = 0
7 <... fsync resumed>) = 0
7 renameat2(3</d>, ".a.enc.1.part", 3</d>, "a.enc", RENAME_NOREPLACE) = 0
7 fsync(5</d/a.enc>) = 0
7 fsync(3</d>) = 0
7 close(5</d/a.enc>) = 0
7 unlinkat(3</d>, "a", 0) = 0
7 fsync(3</d>) = 0
7 close(4</d/a>(deleted)) = 0
"""
FIXTURE_CASES = [
    ("every step", [], []),
    ("no sync before the publish", ["7 fsync(5</d/.a.enc.1.part> <unfinished ...>",
                                    "7 <... fsync resumed>) = 0"],
     [DURABLE_STEPS[0], DURABLE_STEPS[3]]),
    ("no second file sync", ["7 fsync(5</d/a.enc>) = 0"], [DURABLE_STEPS[2]]),
    ("no folder sync at all", ["7 fsync(3</d>) = 0"], list(DURABLE_STEPS[1:])),
]


class CheckerOnFixture(unittest.TestCase):
    """The checker itself, on a trace whose faults are known."""

    def test_fixture_cases(self) -> None:
        for case, dropped, failing in FIXTURE_CASES:
            with self.subTest(case=case):
                lines = [line for line in FIXTURE.splitlines() if line not in dropped]
                steps = Steps(parse_trace("\n".join(lines)))
                found = durable_steps(steps, "/d", "/d/a", "/d/a.enc")
                self.assertEqual([what for what, holds in found.items() if not holds], failing)


if __name__ == "__main__":
    unittest.main()
