"""What the real-file-system tests share: running jobs, reading companions, mounts.

Every mount is made inside a private temporary folder and undone by the test's
cleanups, which run on failure too; at SIGTERM or SIGINT (Ctrl-C) the
undo actions not yet run are run before the process ends.
"""

import contextlib
import ctypes
import dataclasses
import fcntl
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import reference_fernet as reference  # noqa: E402

DRIVER = os.environ.get("JOB_DRIVER", "")
PASSWORD = "correct horse"
IN_CI = os.environ.get("CI") == "true"


# Undo actions not yet run, newest last: a signal runs them before the process ends.
_pending_undo: list[tuple] = []


_libc = ctypes.CDLL(None, use_errno=True)


def sync_file_system(folder: str) -> None:
    """syncfs(2): that file system only, so as not to disturb the rest of the machine."""
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        if _libc.syncfs(fd) != 0:
            raise OSError(ctypes.get_errno(), f"syncfs of {folder}")
    finally:
        os.close(fd)


def run_tool(argv: list[str]) -> str:
    result = subprocess.run(argv, capture_output=True, text=True, check=False)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed ({result.returncode}): "
                           f"{result.stderr.strip()}")
    return result.stdout


FS_IOC_FIEMAP = 0xC020660B
_FIEMAP_HEADER = struct.Struct("=QQIIII")  # start, length, flags, mapped, count, reserved
_FIEMAP_EXTENT = struct.Struct("=QQQ16xI12x")  # logical, physical, length, flags
_FIEMAP_FLAG_SYNC = 1
_MAX_EXTENTS = 4096


def fiemap(path: str, sync: bool) -> list[tuple[int, int, int, int]]:
    """The file's extents as (logical, physical, length, flags), as they are allocated now;
    with sync, its dirty pages are written first (else they stay dirty)."""
    request = bytearray(_FIEMAP_HEADER.size + _FIEMAP_EXTENT.size * _MAX_EXTENTS)
    flags = _FIEMAP_FLAG_SYNC if sync else 0
    _FIEMAP_HEADER.pack_into(request, 0, 0, 2**64 - 1, flags, 0, _MAX_EXTENTS, 0)
    fd = os.open(path, os.O_RDONLY)
    try:
        fcntl.ioctl(fd, FS_IOC_FIEMAP, request)
    finally:
        os.close(fd)
    mapped = _FIEMAP_HEADER.unpack_from(request, 0)[3]
    return [_FIEMAP_EXTENT.unpack_from(request, _FIEMAP_HEADER.size + i * _FIEMAP_EXTENT.size)
            for i in range(mapped)]


def undo_later(test: unittest.TestCase, action, *args) -> None:
    """Runs action(*args) in the test's cleanups, or at SIGTERM/SIGINT if that comes first."""
    entry = (action, args, object())  # the object() keeps equal actions apart
    _pending_undo.append(entry)

    def run_once() -> None:
        if entry in _pending_undo:
            _pending_undo.remove(entry)
            action(*args)

    test.addCleanup(run_once)


_running: set[subprocess.Popen] = set()  # drivers, ended first so that nothing holds a mount


def _undo_all_and_exit(signum, _frame) -> None:
    for driver in list(_running):
        driver.kill()
        driver.wait()
    while _pending_undo:
        action, args, _ = _pending_undo.pop()
        with contextlib.suppress(Exception):
            action(*args)
    os._exit(128 + signum)


_STOPPING = {signal.SIGTERM, signal.SIGINT}
for _signum in _STOPPING:
    signal.signal(_signum, _undo_all_and_exit)


@contextlib.contextmanager
def _uninterrupted():
    """Holds a stopping signal back while something is made and its undo registered.
    Only for short commands: a child started meanwhile inherits the blocked signals."""
    signal.pthread_sigmask(signal.SIG_BLOCK, _STOPPING)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, _STOPPING)


def require(condition: bool, missing: str) -> None:
    """Skips the test when a prerequisite is missing, except in CI, where that fails."""
    if condition:
        return
    if IN_CI:
        raise AssertionError(f"prerequisite missing in CI: {missing}")
    raise unittest.SkipTest(missing)


def kernel_file_system_missing(name: str) -> str:
    """Why the kernel cannot mount this file system, or "" if it can: listed in
    /proc/filesystems, or built as a module the mount will load. Nothing is loaded
    here (modprobe is not on every machine)."""
    with open("/proc/filesystems") as f:
        if name in f.read().split():
            return ""
    modules = os.path.join("/lib/modules", os.uname().release)
    with contextlib.suppress(OSError):
        with open(os.path.join(modules, "modules.dep")) as f:
            if re.search(rf"/{re.escape(name)}\.ko(\.\w+)?:", f.read()):
                return ""
    return f"the kernel {os.uname().release} has no {name} (not in /proc/filesystems, no module)"


def require_kernel_file_system(name: str) -> None:
    """Skips the test when the machine's kernel lacks the file system: a skip even in
    CI, since the kernel, not a package, decides."""
    missing = kernel_file_system_missing(name)
    if missing:
        raise unittest.SkipTest(missing)


def require_root_and_tools(*tools: str) -> None:
    require(os.geteuid() == 0, "needs root (loop devices and mounts)")
    require(os.path.exists("/dev/fuse"), "needs /dev/fuse")
    for tool in tools:
        require(shutil.which(tool) is not None, f"needs {tool} on PATH")
    require(os.access(DRIVER, os.X_OK), f"JOB_DRIVER is not a program: {DRIVER!r}")


# Jobs


class JobRun:
    """One run of the driver: the outcome of each job and how the process ended."""

    def __init__(self, result: subprocess.CompletedProcess) -> None:
        self.returncode = result.returncode
        self.stderr = result.stderr
        self.paused = False  # at JOB_DRIVER_PAUSE_AT (see run_jobs)
        self.outcomes = []
        for line in result.stdout.splitlines():
            status, _, text = line.partition("\t")
            self.outcomes.append((status, text))

    def describe(self) -> str:
        how = f"exit {self.returncode}"
        if self.returncode < 0:
            how = f"killed by {signal.Signals(-self.returncode).name}"
        return f"{how}, outcomes {self.outcomes}, stderr {self.stderr.strip()!r}"


def run_jobs(*jobs: tuple[str, str], prefix: tuple[str, ...] = (), timeout: int = 120,
             account: "Account | None" = None, umask: int = -1, env: dict[str, str] | None = None,
             at_pause=None) -> JobRun:
    """Runs (command, path) jobs with PASSWORD, in one driver process; a refusal check
    ("encrypt-refusal", "decrypt-refusal") takes no password.

    account and umask: whom the driver runs as (root and the test's umask by default).
    env: variables added to the driver's environment, such as JOB_DRIVER_KILL_AT.
    at_pause: called while the driver is stopped at its JOB_DRIVER_PAUSE_AT step, after
    which it goes on; JobRun.paused tells whether it got there."""
    argv = list(prefix) + [DRIVER]
    for command, path in jobs:
        argv += [command, path] + ([] if command.endswith("-refusal") else [PASSWORD])
    ids = account.process_ids() if account else {}
    with subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          env={**os.environ, **(env or {})}, umask=umask, **ids) as driver:
        _running.add(driver)
        try:
            paused = at_pause is not None and _stopped_in_time(driver, timeout)
            if paused:
                try:
                    at_pause()
                finally:
                    os.kill(driver.pid, signal.SIGCONT)
            stdout, stderr = driver.communicate(timeout=timeout)
        finally:
            driver.kill()
            _running.discard(driver)
    run = JobRun(subprocess.CompletedProcess(argv, driver.returncode, stdout, stderr))
    run.paused = paused
    return run


def _stopped_in_time(driver: subprocess.Popen, timeout: float) -> bool:
    """Whether the driver stopped itself (SIGSTOP) before it ended or the time ran out."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        # WNOWAIT: an ended driver stays for Popen to collect.
        info = os.waitid(os.P_PID, driver.pid, os.WSTOPPED | os.WEXITED | os.WNOHANG | os.WNOWAIT)
        if info is not None and info.si_pid == driver.pid:
            return info.si_code == os.CLD_STOPPED
        time.sleep(0.01)
    return False


def decrypt_companion(path: str, password: str = PASSWORD) -> bytes | None:
    """The companion's data as Python's cryptography reads it, or None if it refuses."""
    with open(path, "rb") as f:
        return companion_text(f.read(), password)


def companion_text(token: bytes, password: str = PASSWORD) -> bytes | None:
    return reference.decrypt(token, password)


def companion_of(data: bytes, password: str = PASSWORD) -> bytes:
    return reference.encrypt(data, password)


def snapshot(folder: str) -> dict[str, bytes]:
    """Every file of the folder (hidden ones too) with its content."""
    files = {}
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                files[name] = f.read()
    return files


def remove_files(folder: str) -> None:
    """Empties the folder of files, so that a case starts on what the previous one left."""
    for name in os.listdir(folder):
        if os.path.isfile(os.path.join(folder, name)):
            os.remove(os.path.join(folder, name))


def write_file(path: str, data: bytes) -> None:
    with open(path, "wb") as f:
        f.write(data)


def names_the_file(text: str, *paths: str) -> bool:
    return any(f'"{path}"' in text for path in paths)


def hidden_partial_files(folder: str, output_name: str) -> list[str]:
    """The job's hidden partial files of that output: ".<output name>.<12 hex>.part"."""
    pattern = re.compile(re.escape(f".{output_name}.") + r"[0-9a-f]{12}\.part")
    return sorted(name for name in os.listdir(folder) if pattern.fullmatch(name))


# Users


@dataclasses.dataclass(frozen=True)
class Account:
    """A user known by number only: owning files and running a process needs no
    entry in /etc/passwd, so the tests leave the machine's accounts alone."""

    name: str
    uid: int
    gid: int
    groups: tuple[int, ...] = ()

    def process_ids(self) -> dict:
        return {"user": self.uid, "group": self.gid, "extra_groups": list(self.groups)}

    def can_read(self, path: str) -> bool:
        """Whether this user can open the file and read it, tried for real."""
        result = subprocess.run(["cat", "--", path], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, check=False, **self.process_ids())
        return result.returncode == 0


# Mounts


def _run(argv: list[str]) -> None:
    result = subprocess.run(argv, capture_output=True, text=True, check=False)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed ({result.returncode}): {result.stderr.strip()}")


def _unmount(mount_point: str) -> None:
    for _ in range(50):
        if not os.path.ismount(mount_point):
            return
        if subprocess.run(["umount", mount_point], capture_output=True, check=False).returncode == 0:
            return
        time.sleep(0.1)
    subprocess.run(["umount", "-l", mount_point], capture_output=True, check=False)


def private_folder(test: unittest.TestCase) -> str:
    folder = tempfile.mkdtemp(prefix="fe-fs-test-")
    undo_later(test, shutil.rmtree, folder, True)
    return folder


def mount_image(test: unittest.TestCase, mkfs: list[str], mount: list[str], size_mib: int) -> str:
    """A fresh image made by `mkfs IMAGE`, attached to a free loop device and mounted
    with `mount DEVICE MOUNT_POINT`. Returns the mount point; cleanups undo it all."""
    folder = private_folder(test)
    image = os.path.join(folder, "image")
    with open(image, "wb") as f:
        f.truncate(size_mib << 20)
    _run(mkfs + [image])
    mount_point = os.path.join(folder, "mnt")
    os.mkdir(mount_point)
    with _uninterrupted():
        device = subprocess.run(["losetup", "--find", "--show", image], capture_output=True,
                                text=True, check=True).stdout.strip()
        undo_later(test, _detach, device)
    undo_later(test, _unmount, mount_point)  # before mounting, so a signal in between is covered
    _run(mount + [device, mount_point])
    return mount_point


def _mount_fuse_script(test: unittest.TestCase, script: str, backing: str, args: list[str],
                       ready=lambda folder: True) -> tuple[str, str, str]:
    """One of our FUSE scripts over `backing`, mounted in a private folder; `args` may
    name files in that folder with "{folder}". Returns the mount point, the folder
    and the path of the script's log."""
    folder = private_folder(test)
    mount_point = os.path.join(folder, "mnt")
    os.mkdir(mount_point)
    log_path = os.path.join(folder, script.replace(".py", ".log"))
    log = open(log_path, "w")
    undo_later(test, log.close)
    here = os.path.dirname(os.path.abspath(__file__))
    started = []  # registered before the start, so a signal in between is covered
    undo_later(test, _unmount_and_stop, mount_point, started)
    daemon = subprocess.Popen(
        [sys.executable, os.path.join(here, script), backing, mount_point,
         *(arg.format(folder=folder) for arg in args)],
        stdout=log, stderr=log)
    started.append(daemon)
    for _ in range(100):
        if os.path.ismount(mount_point) and ready(folder):
            return mount_point, folder, log_path
        if daemon.poll() is not None:
            break
        time.sleep(0.05)
    with open(log_path) as f:
        raise RuntimeError(f"{script} did not mount on {mount_point}: {f.read()}")


def mount_faultfs(test: unittest.TestCase, backing: str, *fault_args: str) -> tuple[str, str]:
    """faultfs.py over `backing`, mounted in a private folder. Returns the mount
    point and the path of the file system's log of injected faults."""
    mount_point, _, log_path = _mount_fuse_script(test, "faultfs.py", backing, list(fault_args))
    return mount_point, log_path


class WriteSwitch:
    """The control of a running flakyfs.py: its writes refused or accepted."""

    def __init__(self, socket_path: str, log_path: str) -> None:
        self.socket_path = socket_path
        self.log_path = log_path

    def send(self, command: str) -> int:
        """Sends the command; returns how many writes were refused so far, in all."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
            connection.settimeout(10)
            connection.connect(self.socket_path)
            with connection.makefile("rw") as stream:
                stream.write(command + "\n")
                stream.flush()
                answer = stream.readline().split()
        if len(answer) != 2 or answer[0] != "ok":
            raise RuntimeError(f"flakyfs answered {answer!r} to {command!r}")
        return int(answer[1])

    def refuse(self, ranges: list[tuple[int, int]] = ()) -> int:
        """Writes that touch one of the byte ranges [start, end) of the image fail
        from now on, or all writes if no range is given."""
        return self.send(" ".join(["refuse", ",".join(f"{a}-{b}" for a, b in ranges)]))

    def accept(self) -> int:
        return self.send("accept")

    def refused(self) -> int:
        return self.send("count")

    def log_size(self) -> int:
        return os.path.getsize(self.log_path)

    def refusals_since(self, log_size: int) -> list[str]:
        """What was refused since the log had that size, as flakyfs.py logged it."""
        with open(self.log_path) as f:
            f.seek(log_size)
            return [line.strip() for line in f if line.startswith("flakyfs: EIO")]


def mount_flakyfs(test: unittest.TestCase, backing: str) -> tuple[str, WriteSwitch]:
    """flakyfs.py over `backing`, mounted in a private folder. Returns the mount
    point and the switch that makes it refuse writes."""
    mount_point, folder, log_path = _mount_fuse_script(
        test, "flakyfs.py", backing, [os.path.join("{folder}", "control")],
        ready=lambda folder: os.path.exists(os.path.join(folder, "control")))
    return mount_point, WriteSwitch(os.path.join(folder, "control"), log_path)


def attach_loop_device(test: unittest.TestCase, image: str, *losetup_options: str) -> str:
    """A free loop device on the image; cleanups detach it (detach_loop_device sooner)."""
    with _uninterrupted():
        device = subprocess.run(["losetup", "--find", "--show", *losetup_options, image],
                                capture_output=True, text=True, check=True).stdout.strip()
        undo_later(test, _detach, device)
    return device


def detach_loop_device(device: str) -> None:
    _detach(device)


def mount_device(test: unittest.TestCase, mount: list[str], device: str, mount_point: str) -> None:
    """`mount DEVICE MOUNT_POINT`; cleanups unmount it (unmount sooner)."""
    undo_later(test, _unmount, mount_point)  # before mounting, so a signal in between is covered
    _run(mount + [device, mount_point])


def unmount(mount_point: str) -> None:
    _unmount(mount_point)


def mount_tmpfs(test: unittest.TestCase, size_mib: int = 64) -> str:
    """A fresh tmpfs (POSIX ACLs included) that every user can reach. Returns the
    mount point; cleanups unmount it."""
    folder = private_folder(test)
    os.chmod(folder, 0o711)
    mount_point = os.path.join(folder, "mnt")
    os.mkdir(mount_point)
    undo_later(test, _unmount, mount_point)
    _run(["mount", "-t", "tmpfs", "-o", f"size={size_mib}m,mode=0755", "tmpfs", mount_point])
    return mount_point


def _detach(device: str) -> None:
    subprocess.run(["losetup", "--detach", device], capture_output=True, check=False)


def _unmount_and_stop(mount_point: str, started: list[subprocess.Popen]) -> None:
    _unmount(mount_point)
    for daemon in started:
        with contextlib.suppress(subprocess.TimeoutExpired):
            daemon.wait(timeout=10)
            continue
        daemon.kill()
        daemon.wait()
