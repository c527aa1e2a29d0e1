"""A disk that fails for a moment, for real: ext4, vfat and btrfs on a loop device whose
image file sits on flakyfs.py, a FUSE pass-through of ours that refuses every write while it
is told to. The loop device writes through the page cache of its image (direct I/O
off), so a refused write fails the loop device's write and with it the file system's.

The refusal starts once the job has written a quarter of its output and ends long
before the job syncs it, so the job's last fsync may well succeed: only a job that
hears every write-back error, or reads its output back from the disk, can tell. One
that noticed nothing deletes its input, and its output holds zeros where the refused
blocks should be, as the file system mounted again with its caches dropped shows.
"""

import contextlib
import ctypes
import importlib.util
import os
import random
import subprocess
import threading
import time
import unittest

import fs_support as fs

MIB = 1 << 20

# Around the jobs' thresholds: outputs from 8 MiB are written past the cache where the
# file system states a direct-I/O alignment (ext4); on the cache path (vfat) the
# write-back is started in blocks of 8 MiB, and from 16 MiB on the job waits for the
# block before the last one, a wait that reports write-back errors.
OUTPUT_SIZES = [1 * MIB, 12 * MIB, 20 * MIB, 40 * MIB]

RNG = random.Random(4242)

libc = ctypes.CDLL(None, use_errno=True)
libc.sync_file_range.argtypes = [ctypes.c_int, ctypes.c_int64, ctypes.c_int64, ctypes.c_uint]
SYNC_FILE_RANGE_ALL = 1 | 2 | 4  # WAIT_BEFORE | WRITE | WAIT_AFTER


def plain_size_for(output_size: int, command: str) -> int:
    """The plain file's size that makes the job's output about output_size bytes."""
    if command == "decrypt":
        return output_size
    return output_size * 3 // 4 - 80  # a token is base64 of the data plus 57 to 73 bytes


def kernel_knows(file_system: str) -> bool:
    """Whether the kernel mounts this file system, once its module is loaded if need be."""
    subprocess.run(["modprobe", "-q", file_system], capture_output=True, check=False)
    with open("/proc/filesystems") as f:
        return file_system in f.read().split()


def sync_file_system(folder: str) -> None:
    """syncfs(2): that file system only, so as not to disturb the rest of the machine."""
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        if libc.syncfs(fd) != 0:
            raise OSError(ctypes.get_errno(), f"syncfs of {folder}")
    finally:
        os.close(fd)


def write_back(path: str) -> None:
    """Writes the file's dirty pages back now and waits, as the kernel's flusher would
    sooner or later. Its error goes to this descriptor; the job's own still hears of it."""
    fd = os.open(path, os.O_RDONLY)
    try:
        libc.sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_ALL)
    finally:
        os.close(fd)


def run_tool(argv: list[str]) -> None:
    result = subprocess.run(argv, capture_output=True, text=True, check=False)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed ({result.returncode}): "
                           f"{result.stderr.strip()}")


class LoopMount:
    """A file system on an image file, mounted through a loop device that writes
    through the image's page cache. Torn down at the end of its `with` block, and by
    the test's cleanups (or a stopping signal) if that never comes."""

    def __init__(self, test: unittest.TestCase, image: str, mount: list[str]) -> None:
        self.test, self.image, self.mount_command = test, image, mount
        self.folder = os.path.join(fs.private_folder(test), "mnt")
        os.mkdir(self.folder)
        self.device = ""

    def __enter__(self) -> "LoopMount":
        self.attach_and_mount()
        return self

    def __exit__(self, *_exc) -> None:
        self.unmount_and_detach()

    def attach_and_mount(self) -> None:
        self.device = fs.attach_loop_device(self.test, self.image, "--direct-io=off")
        fs.mount_device(self.test, self.mount_command, self.device, self.folder)

    def unmount_and_detach(self) -> None:
        fs.unmount(self.folder)
        fs.detach_loop_device(self.device)

    def remount_from_disk(self) -> None:
        """Mounts it again with every cache of it dropped, so that it shows what the disk
        holds: the file system's own go with the unmount and the loop device's with its
        detach; the image's, through flakyfs, are dropped here."""
        self.unmount_and_detach()
        fd = os.open(self.image, os.O_RDONLY)
        try:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)
        self.attach_and_mount()


class Refusal:
    """Refuses writes from the job's stop (a quarter of its output written) for a moment:
    until the cache's dirty pages of the partial file have been refused, or where there
    are none (the job writes past the cache), until the job's next write was refused."""

    def __init__(self, switch: fs.WriteSwitch, folder: str, output_name: str) -> None:
        self.switch, self.folder, self.output_name = switch, folder, output_name
        self.lifter: threading.Thread | None = None
        self.ended = threading.Event()
        self.stopped_with = ""
        self.refused_before = 0

    def at_stop(self) -> None:
        partial = fs.hidden_partial_files(self.folder, self.output_name)
        self.stopped_with = ", ".join(partial)
        self.refused_before = self.switch.refuse()
        for name in partial:
            write_back(os.path.join(self.folder, name))
        if self.switch.refused() > self.refused_before:
            self.switch.accept()
            return
        self.lifter = threading.Thread(target=self.lift_after_a_refusal)
        self.lifter.start()

    def lift_after_a_refusal(self) -> None:
        while not self.ended.is_set() and self.switch.refused() == self.refused_before:
            time.sleep(0.002)
        self.switch.accept()

    def end(self) -> int:
        """Lifts it if still on; returns how many writes it refused."""
        self.ended.set()
        if self.lifter:
            self.lifter.join()
        return self.switch.accept() - self.refused_before


class FailingDisk:
    """The cases, run once for each file system below."""

    kernel_name = ""
    image_mib = 128  # the largest input beside the largest output
    mkfs: list[str] = []
    mount: list[str] = []
    tools: tuple[str, ...] = ()

    def setUp(self) -> None:
        fs.require_root_and_tools("losetup", "mount", "umount", *self.tools)
        fs.require(kernel_knows(self.kernel_name), f"needs {self.kernel_name} in the kernel")
        fs.require(importlib.util.find_spec("fusepy") is not None,
                   "needs python3-fusepy (flakyfs.py runs on it)")
        self.backing = fs.private_folder(self)
        self.flaky, self.switch = fs.mount_flakyfs(self, self.backing)

    def test_a_moment_of_refused_writes_fails_the_job(self) -> None:
        for command in ("encrypt", "decrypt"):
            for size in OUTPUT_SIZES:
                with self.subTest(job=command, output_mib=size // MIB):
                    self.refuse_a_moment(command, size)

    def fresh_image(self) -> str:
        """A new file system's image in the backing folder; its path through flakyfs."""
        name = f"image-{RNG.getrandbits(32):08x}"
        with open(os.path.join(self.backing, name), "wb") as f:
            f.truncate(self.image_mib * MIB)
        run_tool(self.mkfs + [os.path.join(self.backing, name)])
        self.addCleanup(os.remove, os.path.join(self.backing, name))
        return os.path.join(self.flaky, name)

    def refuse_a_moment(self, command: str, output_size: int) -> None:
        with LoopMount(self, self.fresh_image(), self.mount) as disk:
            data = RNG.randbytes(plain_size_for(output_size, command))
            plain = os.path.join(disk.folder, "plan.bin")
            source, output = plain, plain + ".enc"
            if command == "decrypt":
                source, output = output, source
            content = data if command == "encrypt" else fs.companion_of(data)
            with open(source, "wb") as f:
                f.write(content)
                os.fsync(f.fileno())
            sync_file_system(disk.folder)  # nothing of the input left to write when it fails
            expected = {os.path.basename(source): content}

            log_size = self.switch.log_size()
            refusal = Refusal(self.switch, disk.folder, os.path.basename(output))
            try:
                run = fs.run_jobs((command, source), at_pause=refusal.at_stop,
                                  env={"JOB_DRIVER_PAUSE_AT_OUTPUT": str(output_size // 4)})
            finally:
                refused = refusal.end()
            self.assertTrue(run.paused,
                            f"the job never wrote a quarter of its output: {run.describe()}")
            self.assertTrue(refusal.stopped_with, "no partial file at the job's stop")
            self.assertGreater(refused, 0, "the disk refused no write while the job ran")

            self.assertEqual(run.returncode, 0, run.describe())
            [(status, text)] = run.outcomes
            if status != "Failed":
                refusals = self.switch.refusals_since(log_size)
                self.fail(f"{len(refusals)} writes refused (the first {refusals[:2]}), and yet "
                          f"{run.describe()}{self.what_the_disk_holds(disk, output)}")
            self.assertTrue(fs.names_the_file(text, source, output),
                            f"the text names neither file: {text!r}")
            self.assertEqual(fs.snapshot(disk.folder), expected,
                             "the failed job lost or changed its input, or left a file behind")

            disk.remount_from_disk()
            self.assertEqual(fs.snapshot(disk.folder), expected,
                             "after a remount, the input is not intact or another file is there")

    def what_the_disk_holds(self, disk: LoopMount, output: str) -> str:
        """For the failure message: the output as the disk holds it."""
        with contextlib.suppress(OSError):
            disk.remount_from_disk()
            with open(output, "rb") as f:
                held = f.read()
            blocks = [held[i:i + 4096] for i in range(0, len(held), 4096)]
            zero_blocks = sum(1 for block in blocks if block.count(0) == len(block))
            return (f"; after a remount the output holds {len(held)} bytes, "
                    f"{zero_blocks} of its {len(blocks)} blocks of 4 KiB zeros")
        return ""


# Each file system writes nothing of its own within the moment: a refused write of its
# journal or metadata would make it give up on itself, another failure than the one
# tested here. Hence no background initialisation, no discards and rare commits.


class Ext4(FailingDisk, unittest.TestCase):
    """Outputs from 8 MiB written past the cache."""

    kernel_name = "ext4"
    mkfs = ["mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0"]
    mount = ["mount", "-t", "ext4", "-o", "commit=60"]
    tools = ("mkfs.ext4",)


class Vfat(FailingDisk, unittest.TestCase):
    """The cache path, as on a USB stick."""

    kernel_name = "vfat"
    mkfs = ["mkfs.vfat"]
    mount = ["mount", "-t", "vfat"]
    tools = ("mkfs.vfat",)


class Btrfs(FailingDisk, unittest.TestCase):
    """The cache path too (no direct-I/O alignment stated), with checksums of its data."""

    kernel_name = "btrfs"
    image_mib = 256  # its least size, metadata twice, beside the largest input and output
    mkfs = ["mkfs.btrfs", "-q", "-f"]
    mount = ["mount", "-t", "btrfs", "-o", "commit=300,nodiscard"]
    tools = ("mkfs.btrfs",)


if __name__ == "__main__":
    unittest.main()
