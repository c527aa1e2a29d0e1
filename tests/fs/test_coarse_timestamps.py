"""An input saved in place while the job reads it, on every file system the tests can
mount: exFAT through FUSE (exfat-fuse), whose times are whole seconds, NTFS through
FUSE (ntfs-3g), and ext4, xfs, btrfs, tmpfs and (where the kernel has it) vfat. A save
within one step of the file system's clock moves neither the input's size nor any of
its times, so only its content can tell; where the step is known and small, the job
trusts the times once they are older than the step plus a margin.

A second process saves the input as an editor that writes in place does: the same
size, new content, os.pwrite from the start without truncating, every ~20 ms for as
long as the job runs. Deleting that input would lose the newest save.
"""

import hashlib
import os
import random
import signal
import subprocess
import sys
import threading
import time
import unittest

import fs_support as fs

MIB = 1 << 20
# Reading it takes longer than the pause between two saves, so the job's read
# overlaps a save: it reads parts of two versions.
PLAIN_SIZE = 16 * MIB
ROUNDS = 3

# argv: path, "plain" or "companion", size of the plain data, seed, key (for companions).
# Saves a new version every ~20 ms until SIGTERM; prints "saved <n>" after each save,
# and at the end "last <sha256 of the last version saved> <sha256 of its plain data>".
SAVER = r"""
import hashlib, os, random, signal, sys, time
path, kind, key = sys.argv[1], sys.argv[2], sys.argv[5]
size, seed = int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(seed)
def make():
    plain = rng.randbytes(size)
    digest = hashlib.sha256(plain).hexdigest()
    if kind == "plain":
        return plain, digest
    from cryptography.fernet import Fernet
    return Fernet(key.encode()).encrypt(plain), digest
# Made beforehand, so that the saves follow each other closely; each differs from
# every other in every block.
versions = [make() for _ in range(8)]
stopping = False
def stop(*_):
    global stopping
    stopping = True
signal.signal(signal.SIGTERM, stop)
fd = os.open(path, os.O_WRONLY)
saves, last = 0, ""
while not stopping:
    content, plain_digest = versions[saves % len(versions)]
    done = 0
    while done < len(content):
        done += os.pwrite(fd, content[done:], done)
    saves += 1
    last = hashlib.sha256(content).hexdigest() + " " + plain_digest
    print("saved", saves, flush=True)
    time.sleep(0.02)
print("last", last, flush=True)
"""


class InPlaceSaver:
    """The second process, with the times of its saves as this process saw them."""

    def __init__(self, path: str, kind: str, seed: int) -> None:
        self.process = subprocess.Popen(
            [sys.executable, "-c", SAVER, path, kind, str(PLAIN_SIZE), str(seed),
             fs.reference.key_text(fs.PASSWORD).decode()],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.saved_at: list[float] = []
        self.errors = ""
        self.last_digest = ""
        self.last_plain_digest = ""
        self.first_save = threading.Event()
        self.reader = threading.Thread(target=self.read_reports)
        self.reader.start()

    def read_reports(self) -> None:
        for line in self.process.stdout:
            word, _, value = line.strip().partition(" ")
            if word == "saved":
                self.saved_at.append(time.monotonic())
                self.first_save.set()
            elif word == "last":
                self.last_digest, _, self.last_plain_digest = value.partition(" ")
        self.first_save.set()  # ended: nobody waits for ever

    def saves_between(self, start: float, end: float) -> int:
        return sum(1 for at in self.saved_at if start <= at <= end)

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=30)
        finally:
            self.process.kill()
            self.reader.join()
            self.errors = self.process.stderr.read()
            self.process.stderr.close()


def start_within_a_second() -> None:
    """Waits until 0.2 s past a whole second, so that the input was saved in this
    second before the job opens it and the saves while it runs (a few tenths of a
    second) fall in the same second: its times stay as the job found them."""
    now = time.time()
    time.sleep(1 - now % 1 + 0.2)


def sha256_of(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def kernel_has(file_system: str) -> bool:
    with open("/proc/filesystems") as listed:
        return any(line.split()[-1] == file_system for line in listed if line.strip())


class SavedInPlace:
    """The cases, run once for each file system below."""

    mkfs: list[str] = []
    mount: list[str] = []
    tools: tuple[str, ...] = ()
    kernel_file_system = ""  # a file system the kernel itself must have
    size_mib = 96

    def setUp(self) -> None:
        fs.require_root_and_tools("losetup", "mount", "umount", *self.tools)
        if self.kernel_file_system and not kernel_has(self.kernel_file_system):
            self.skipTest(f"this kernel has no {self.kernel_file_system}")
        self.folder = self.mount_folder()
        self.rng = random.Random(2718)

    def mount_folder(self) -> str:
        return fs.mount_image(self, self.mkfs, self.mount, self.size_mib)

    def make_source(self, command: str) -> tuple[str, str, bytes, bytes]:
        """A fresh input of the job: its path, its output's path, the plain data and
        the input's content."""
        fs.remove_files(self.folder)
        plain = os.path.join(self.folder, "notes.txt")
        data = self.rng.randbytes(PLAIN_SIZE)
        if command == "encrypt":
            source, output, content = plain, plain + ".enc", data
        else:
            source, output, content = plain + ".enc", plain, fs.companion_of(data)
        fs.write_file(source, content)
        return source, output, data, content

    def test_input_saved_in_place_while_read(self) -> None:
        for command in ("encrypt", "decrypt"):
            for round_ in range(ROUNDS):
                with self.subTest(job=command, round=round_):
                    self.save_while_the_job_runs(command, round_)

    def save_while_the_job_runs(self, command: str, round_: int) -> None:
        source, output, _, _ = self.make_source(command)
        saver = InPlaceSaver(source, "plain" if command == "encrypt" else "companion",
                             seed=1000 * round_ + len(command))
        fs.undo_later(self, saver.process.kill)  # at a stopping signal too, before the unmount
        try:
            self.assertTrue(saver.first_save.wait(timeout=60) and saver.saved_at,
                            "the saver never saved")
            start_within_a_second()
            started = time.monotonic()
            run = fs.run_jobs((command, source))
            ended = time.monotonic()
        finally:
            saver.stop()
        saves = saver.saves_between(started, ended)  # for the messages
        self.assertTrue(saver.last_digest,
                        f"the saver did not say what it saved last: {saver.errors.strip()!r}")

        self.assertEqual(run.returncode, 0, run.describe())
        expected = (f'Cannot {command} "{source}": it changed while it was being read; '
                    f'nothing was deleted')
        if run.outcomes != [("Failed", expected)]:
            self.fail(f"{saves} saves in the {ended - started:.2f} s the job ran, and yet "
                      f"{run.describe()}"
                      f"{self.what_the_output_holds(command, output, saver)}")
        files = fs.snapshot(self.folder)
        self.assertEqual(list(files), [os.path.basename(source)],
                         "an output or a partial file was left, or the input is gone")
        self.assertEqual(sha256_of(files[os.path.basename(source)]), saver.last_digest,
                         "the input does not hold the saver's newest content")

    def what_the_output_holds(self, command: str, output: str, saver: InPlaceSaver) -> str:
        """For the failure message: whether an output left behind holds the newest save."""
        if not os.path.exists(output):
            return "; no output"
        with open(output, "rb") as f:
            held = f.read()
        plain = fs.companion_text(held) if command == "encrypt" else held
        if plain is not None and sha256_of(plain) == saver.last_plain_digest:
            return "; the output holds the newest save"
        return "; the output holds an older save (or a mix of saves), not the newest"

    def test_control_without_saves_succeeds(self) -> None:
        # Written just before the job, so its times are recent: the job reads it again
        # at the end, and finds it unchanged.
        for command in ("encrypt", "decrypt"):
            with self.subTest(job=command):
                source, output, data, _ = self.make_source(command)
                run = fs.run_jobs((command, source))
                self.assertEqual(run.outcomes, [("Succeeded", "")], run.describe())
                files = fs.snapshot(self.folder)
                self.assertEqual(list(files), [os.path.basename(output)], "not just the output")
                held = files[os.path.basename(output)]
                self.assertEqual(fs.companion_text(held) if command == "encrypt" else held, data,
                                 "the output does not hold the input's content")


class ExFatFuse(SavedInPlace, unittest.TestCase):
    mkfs = ["mkfs.exfat"]
    mount = ["mount.exfat-fuse"]
    tools = ("mkfs.exfat", "mount.exfat-fuse")


class NtfsFuse(SavedInPlace, unittest.TestCase):
    mkfs = ["mkntfs", "--fast", "--force", "--quiet"]
    mount = ["ntfs-3g"]
    tools = ("mkntfs", "ntfs-3g")


class Ext4(SavedInPlace, unittest.TestCase):
    mkfs = ["mkfs.ext4", "-q", "-F"]
    mount = ["mount"]
    tools = ("mkfs.ext4",)
    kernel_file_system = "ext4"


class Xfs(SavedInPlace, unittest.TestCase):
    mkfs = ["mkfs.xfs", "-q", "-f"]
    mount = ["mount"]
    tools = ("mkfs.xfs",)
    kernel_file_system = "xfs"
    size_mib = 320  # xfs's smallest


class Btrfs(SavedInPlace, unittest.TestCase):
    mkfs = ["mkfs.btrfs", "-q", "-f"]
    mount = ["mount"]
    tools = ("mkfs.btrfs",)
    kernel_file_system = "btrfs"
    size_mib = 160


class Vfat(SavedInPlace, unittest.TestCase):
    mkfs = ["mkfs.vfat"]
    mount = ["mount", "-t", "vfat"]
    tools = ("mkfs.vfat",)
    kernel_file_system = "vfat"


class Tmpfs(SavedInPlace, unittest.TestCase):
    kernel_file_system = "tmpfs"

    def mount_folder(self) -> str:
        return fs.mount_tmpfs(self, 96)


if __name__ == "__main__":
    unittest.main()
