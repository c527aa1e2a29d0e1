"""What the real-file-system tests share: running jobs, reading companions, mounts.

Every mount is made inside a private temporary folder and undone by the test's
cleanups, which run on failure too; SIGTERM (a CTest timeout) and SIGINT are
turned into exceptions so the cleanups run then as well.
"""

import base64
import contextlib
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from cryptography.fernet import Fernet, InvalidToken

DRIVER = os.environ.get("JOB_DRIVER", "")
PASSWORD = "correct horse"
IN_CI = os.environ.get("CI") == "true"


def _raise_on_signal(signum, _frame):
    raise KeyboardInterrupt(f"signal {signum}")


signal.signal(signal.SIGTERM, _raise_on_signal)


def require(condition: bool, missing: str) -> None:
    """Skips the test when a prerequisite is missing, except in CI, where that fails."""
    if condition:
        return
    if IN_CI:
        raise AssertionError(f"prerequisite missing in CI: {missing}")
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
        self.outcomes = []
        for line in result.stdout.splitlines():
            status, _, text = line.partition("\t")
            self.outcomes.append((status, text))

    def describe(self) -> str:
        how = f"exit {self.returncode}"
        if self.returncode < 0:
            how = f"killed by {signal.Signals(-self.returncode).name}"
        return f"{how}, outcomes {self.outcomes}, stderr {self.stderr.strip()!r}"


def run_jobs(*jobs: tuple[str, str], prefix: tuple[str, ...] = (), timeout: int = 120) -> JobRun:
    """Runs (command, path) jobs with PASSWORD, in one driver process."""
    argv = list(prefix) + [DRIVER]
    for command, path in jobs:
        argv += [command, path, PASSWORD]
    result = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, check=False)
    return JobRun(result)


def key_text(password: str) -> bytes:
    hex_digits = hashlib.sha256(password.encode("utf-8")).hexdigest()[:32]
    return base64.urlsafe_b64encode(hex_digits.encode("ascii"))


def decrypt_companion(path: str, password: str = PASSWORD) -> bytes | None:
    """The companion's data as Python's cryptography reads it, or None if it refuses."""
    with open(path, "rb") as f:
        return companion_text(f.read(), password)


def companion_text(token: bytes, password: str = PASSWORD) -> bytes | None:
    try:
        return Fernet(key_text(password)).decrypt(token)
    except InvalidToken:
        return None


def companion_of(data: bytes, password: str = PASSWORD) -> bytes:
    return Fernet(key_text(password)).encrypt(data)


def snapshot(folder: str) -> dict[str, bytes]:
    """Every file of the folder (hidden ones too) with its content."""
    files = {}
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                files[name] = f.read()
    return files


def write_file(path: str, data: bytes) -> None:
    with open(path, "wb") as f:
        f.write(data)


def names_the_file(text: str, *paths: str) -> bool:
    return any(f'"{path}"' in text for path in paths)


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
    test.addCleanup(shutil.rmtree, folder, True)
    return folder


def mount_image(test: unittest.TestCase, mkfs: list[str], mount: list[str], size_mib: int) -> str:
    """A fresh image made by `mkfs IMAGE`, attached to a free loop device and mounted
    with `mount DEVICE MOUNT_POINT`. Returns the mount point; cleanups undo it all."""
    folder = private_folder(test)
    image = os.path.join(folder, "image")
    with open(image, "wb") as f:
        f.truncate(size_mib << 20)
    _run(mkfs + [image])
    device = subprocess.run(["losetup", "--find", "--show", image], capture_output=True,
                            text=True, check=True).stdout.strip()
    test.addCleanup(subprocess.run, ["losetup", "--detach", device], check=False)
    mount_point = os.path.join(folder, "mnt")
    os.mkdir(mount_point)
    _run(mount + [device, mount_point])
    test.addCleanup(_unmount, mount_point)
    return mount_point


def mount_faultfs(test: unittest.TestCase, backing: str, *fault_args: str) -> tuple[str, str]:
    """faultfs.py over `backing`, mounted in a private folder. Returns the mount
    point and the path of the file system's log of injected faults."""
    folder = private_folder(test)
    mount_point = os.path.join(folder, "mnt")
    os.mkdir(mount_point)
    log_path = os.path.join(folder, "faultfs.log")
    log = open(log_path, "w")
    test.addCleanup(log.close)
    here = os.path.dirname(os.path.abspath(__file__))
    daemon = subprocess.Popen(
        [sys.executable, os.path.join(here, "faultfs.py"), backing, mount_point, *fault_args],
        stdout=log, stderr=log)
    test.addCleanup(_stop, daemon)
    test.addCleanup(_unmount, mount_point)
    for _ in range(100):
        if os.path.ismount(mount_point):
            return mount_point, log_path
        if daemon.poll() is not None:
            break
        time.sleep(0.05)
    with open(log_path) as f:
        raise RuntimeError(f"faultfs did not mount on {mount_point}: {f.read()}")


def _stop(process: subprocess.Popen) -> None:
    with contextlib.suppress(subprocess.TimeoutExpired):
        process.wait(timeout=10)
        return
    process.kill()
    process.wait()
