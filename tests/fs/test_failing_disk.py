"""A disk that fails for a moment, for real: ext4, vfat and btrfs on a loop device whose
image file sits on flakyfs.py, a FUSE pass-through of ours that refuses writes while it
is told to, here those that land where the job's output lies. The loop device writes
through the page cache of its image (direct I/O off), so a refused write fails the loop
device's write and with it the file system's.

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
import re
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



def write_back(path: str) -> None:
    """Writes the file's dirty pages back now and waits, as the kernel's flusher would
    sooner or later. Its error goes to this descriptor; the job's own still hears of it."""
    fd = os.open(path, os.O_RDONLY)
    try:
        libc.sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_ALL)
    finally:
        os.close(fd)





def device_ranges_of(path: str) -> list[tuple[int, int]]:
    """The byte ranges of its device that hold the file's blocks (FIEMAP), as they are
    allocated now: a partial file is reserved whole when it is made. Without syncing
    it first, so its dirty pages stay dirty."""
    return [(physical, physical + length)
            for _, physical, length, _ in fs.fiemap(path, sync=False)]


def outside(spared: list[tuple[int, int]], size: int) -> list[tuple[int, int]]:
    """The ranges of [0, size) that none of the spared ranges touch."""
    ranges, start = [], 0
    for a, b in sorted(spared):
        if a > start:
            ranges.append((start, a))
        start = max(start, b)
    if start < size:
        ranges.append((start, size))
    return ranges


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
    """Refuses the writes of the partial file's data from the job's stop (a quarter of
    its output written) for a moment: until the cache's dirty pages of it have been
    refused, or where there are none (the job writes past the cache), until the job's
    next write was refused."""

    def __init__(self, switch: fs.WriteSwitch, folder: str, output_name: str,
                 ranges_of) -> None:
        self.switch, self.folder, self.output_name = switch, folder, output_name
        self.ranges_of = ranges_of  # where on the image the file's data lands
        self.lifter: threading.Thread | None = None
        self.ended = threading.Event()
        self.stopped_with = ""
        self.refused_before = 0

    def at_stop(self) -> None:
        partial = [os.path.join(self.folder, name)
                   for name in fs.hidden_partial_files(self.folder, self.output_name)]
        self.stopped_with = ", ".join(partial)
        if not partial:
            return  # nothing to refuse, which the test reports
        ranges = [r for path in partial for r in self.ranges_of(path)]
        self.refused_before = self.switch.refuse(ranges)
        for path in partial:
            write_back(path)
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
        # The machine's kernel, not a package, decides (Debian's cloud kernel has no vfat):
        # a skip even in CI, where the power-cut guest's own kernel covers vfat.
        fs.require_kernel_file_system(self.kernel_name)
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
        fs.run_tool(self.mkfs + [os.path.join(self.backing, name)])
        self.addCleanup(os.remove, os.path.join(self.backing, name))
        self.made(os.path.join(self.backing, name))
        return os.path.join(self.flaky, name)

    def made(self, image: str) -> None:
        """What the file system needs to know of a new image."""

    def ranges_of_data(self, path: str) -> list[tuple[int, int]]:
        """Where on the image the file's data lies: writes there are refused."""
        return device_ranges_of(path)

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
            fs.sync_file_system(disk.folder)  # nothing of the input left to write when it fails
            expected = {os.path.basename(source): content}

            log_size = self.switch.log_size()
            refusal = Refusal(self.switch, disk.folder, os.path.basename(output),
                              self.ranges_of_data)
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


# Only the writes of the output's data are refused: one of a file system's journal or
# metadata (a sync by anyone on the machine meanwhile) would make it give up on itself
# as a whole, another failure than the one tested here.


class Ext4(FailingDisk, unittest.TestCase):
    """Outputs from 8 MiB written past the cache."""

    kernel_name = "ext4"
    # Its inode tables written now, not by a thread of the kernel while the job runs.
    mkfs = ["mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0"]
    mount = ["mount", "-t", "ext4"]
    tools = ("mkfs.ext4",)


class Vfat(FailingDisk, unittest.TestCase):
    """The cache path, as on a USB stick."""

    kernel_name = "vfat"
    mkfs = ["mkfs.vfat"]
    mount = ["mount", "-t", "vfat"]
    tools = ("mkfs.vfat",)

    def ranges_of_data(self, path: str) -> list[tuple[int, int]]:
        # Where FAT cannot tell (no FIEMAP), every write is refused: it has no
        # journal to lose, only a sync meanwhile would write its tables.
        try:
            return device_ranges_of(path)
        except OSError:
            return []


class Btrfs(FailingDisk, unittest.TestCase):
    """The cache path too (no direct-I/O alignment stated), with checksums of its data."""

    kernel_name = "btrfs"
    image_mib = 256  # its least size, metadata twice, beside the largest input and output
    mkfs = ["mkfs.btrfs", "-q", "-f"]
    mount = ["mount", "-t", "btrfs", "-o", "nodiscard"]  # flakyfs cannot punch holes
    tools = ("mkfs.btrfs", "btrfs")
    SUPERBLOCKS = [(64 << 10, (64 << 10) + 4096), (64 << 20, (64 << 20) + 4096)]

    def made(self, image: str) -> None:
        self.data_area = outside(self.SUPERBLOCKS + metadata_chunks(image), self.image_mib * MIB)

    def ranges_of_data(self, path: str) -> list[tuple[int, int]]:
        # FIEMAP tells its own logical addresses, not the device's: every write outside
        # its superblocks and metadata chunks is refused, which only the job's data has.
        return self.data_area


def metadata_chunks(image: str) -> list[tuple[int, int]]:
    """Where on the image btrfs keeps its metadata and system chunks (every copy),
    as mkfs laid them out; a file system this small and this empty adds none."""
    ranges = []
    tree = fs.run_tool(["btrfs", "inspect-internal", "dump-tree", "-t", "chunk", image])
    for item in tree.split("CHUNK_ITEM")[1:]:
        kind = re.search(r"length (\d+) .*?type (\S+)", item)
        if kind and ("METADATA" in kind[2] or "SYSTEM" in kind[2]):
            for offset in re.findall(r"stripe \d+ devid \d+ offset (\d+)", item):
                ranges.append((int(offset), int(offset) + int(kind[1])))
    return ranges


if __name__ == "__main__":
    unittest.main()
