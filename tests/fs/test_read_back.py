"""The read-back before the input's removal reads the device, or fails the job.

Each case stops the job after its output's last sync, right before the read-back
(JOB_DRIVER_PAUSE_AT=before:read_back), and changes the output's bytes on the disk
image under the file system: the loop device reads its image through the image's
page cache (direct I/O off), so bytes written into the image file are what the
device holds from then on, while every cache above the device still holds what the
job wrote. A job that reads the device then fails naming the file, its input intact
and nothing under the final name; one that reads a cache deletes its input.

The cases: ext4, xfs and btrfs (also with compress=zstd), outputs of about 100 B,
1.5 KB, 3 KB (btrfs keeps files up to 2 KB inside its metadata) and 1 MiB, both jobs;
the same with every posix_fadvise call refused (strace injects EIO), and with the
output's pages held in the cache by another program's mapping. exFAT through
exfat-fuse and NTFS through ntfs-3g show what the README states for FUSE: the check
reads what the file system's program returns, which here comes from the system's
cache of the device.
"""

import fcntl
import mmap
import os
import re
import shutil
import signal
import subprocess
import time
import unittest

import fs_support as fs

MIB = 1 << 20

# (job, size of its input) for outputs of about 100 B, 1.5 KB, 3 KB and 1 MiB: a token
# is base64 of the data padded to 16 bytes, plus 57 bytes, and a companion decrypts to
# its data.
CASES = [("encrypt", 1), ("encrypt", 1050), ("encrypt", 2200), ("encrypt", 786_000),
         ("decrypt", 100), ("decrypt", 1500), ("decrypt", 3000), ("decrypt", MIB)]

# Every fadvise64 call of the job answered EIO (its other hints are ignored by design).
CACHE_HINT_REFUSED = ["strace", "-f", "-qq", "-o", "/dev/null", "--seccomp-bpf",
                      "-e", "trace=fadvise64", "-e", "inject=fadvise64:error=EIO"]

BLKFLSBUF = 0x1261


def require_packages(*tools: str) -> None:
    """A missing program is a failure, never a skip: scripts/test installs them all."""
    missing = [tool for tool in tools if shutil.which(tool) is None]
    if missing:
        raise AssertionError(f"not on PATH: {', '.join(missing)} (scripts/test installs them)")



# Where a file's bytes lie on its device

FIEMAP_EXTENT_ENCODED = 0x8
FIEMAP_EXTENT_DATA_INLINE = 0x200


def data_ranges(path: str, to_device=lambda address: [address]) -> list[tuple[int, int]]:
    """The (device offset, length) ranges that hold the file's first bytes, at most
    its size per extent; to_device turns the file system's addresses into the
    device's (every copy). A compressed extent is changed in its first 512 bytes."""
    size = os.path.getsize(path)
    ranges = []
    for logical, physical, length, flags in fs.fiemap(path, sync=True):
        if flags & FIEMAP_EXTENT_DATA_INLINE:
            raise LookupError("inline")
        if logical >= size:
            continue
        length = 512 if flags & FIEMAP_EXTENT_ENCODED else min(length, size - logical)
        ranges += [(offset, length) for offset in to_device(physical)]
    return ranges


class BtrfsLayout:
    """btrfs's chunk map (its addresses to the device's) and, for a file kept inside
    its metadata, where its inline data lies in the committed file system tree."""

    def __init__(self, image: str) -> None:
        self.image = image
        self.chunks = []  # (logical start, length, [device offsets])
        tree = fs.run_tool(["btrfs", "inspect-internal", "dump-tree", "-t", "chunk", image])
        for item in re.split(r"\n\s*item \d+ ", tree)[1:]:
            key = re.match(r"key \(FIRST_CHUNK_TREE CHUNK_ITEM (\d+)\)", item)
            length = re.search(r"length (\d+)", item)
            if key and length:
                stripes = [int(s) for s in re.findall(r"stripe \d+ devid \d+ offset (\d+)", item)]
                self.chunks.append((int(key[1]), int(length[1]), stripes))

    def to_device(self, address: int) -> list[int]:
        for start, length, stripes in self.chunks:
            if start <= address < start + length:
                return [stripe + address - start for stripe in stripes]
        raise LookupError(f"btrfs address {address} is in no chunk")

    def inline_ranges(self, path: str) -> list[tuple[int, int]]:
        """Where the file's inline extent data lies in each copy of its leaf."""
        inode = os.stat(path).st_ino
        tree = fs.run_tool(["btrfs", "inspect-internal", "dump-tree", "-t", "fs", self.image])
        leaf = None
        for line in tree.splitlines():
            found = re.match(r"leaf (\d+) items", line)
            if found:
                leaf = int(found[1])
            item = re.search(rf"key \({inode} EXTENT_DATA 0\) itemoff (\d+) itemsize (\d+)", line)
            if item and leaf is not None:
                # The leaf's header is 101 bytes, the file extent item's own 21.
                start, size = 101 + int(item[1]) + 21, int(item[2]) - 21
                return [(device + start, size) for device in self.to_device(leaf)]
        raise LookupError(f"no inline extent of inode {inode} in the file system tree")


def content_ranges(image: str, path: str) -> list[tuple[int, int]]:
    """Where the file's content lies in the image, found by its 4 KiB pieces (a file
    system without FIEMAP: exFAT)."""
    with open(path, "rb") as f:
        content = f.read()
    with open(image, "rb") as f:
        whole = f.read()
    ranges = []
    for start in range(0, len(content), 4096):
        piece = content[start:start + 4096]
        where = whole.find(piece)
        if where < 0 or whole.find(piece, where + 1) >= 0:
            raise LookupError(f"the piece at {start} of {path} is not once in the image")
        ranges.append((where, len(piece)))
    return ranges


def invert(image: str, ranges: list[tuple[int, int]]) -> None:
    """Writes the ranges' bytes inverted into the image: what the device holds now."""
    fd = os.open(image, os.O_RDWR)
    try:
        for offset, length in ranges:
            held = os.pread(fd, length, offset)
            os.pwrite(fd, bytes(b ^ 0xFF for b in held), offset)
    finally:
        os.close(fd)


# The job, stopped before its read-back


def driver_pid(started: subprocess.Popen) -> int:
    """The driver's process: the one started, or under strace its child."""
    if started.args[0] != "strace":
        return started.pid
    for _ in range(500):
        with open(f"/proc/{started.pid}/task/{started.pid}/children") as f:
            children = [int(pid) for pid in f.read().split()]
        for pid in children:
            try:
                if os.readlink(f"/proc/{pid}/exe") == os.path.realpath(fs.DRIVER):
                    return pid
            except OSError:
                pass
        time.sleep(0.01)
    raise RuntimeError("strace started no driver")


def stopped(pid: int) -> bool:
    """Stopped by its own SIGSTOP (state T, or t under strace) for a while: a
    tracer's stop at a system call lasts microseconds."""
    for _ in range(5):
        try:
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rpartition(")")[2].split()[0]
        except OSError:
            return False
        if state not in ("T", "t"):
            return False
        time.sleep(0.01)
    return True


def run_stopped_before_read_back(command: str, source: str, at_pause, prefix=()) -> fs.JobRun:
    """Runs the job; at its stop before the read-back calls at_pause(), then lets it go on."""
    argv = list(prefix) + [fs.DRIVER, command, source, fs.PASSWORD]
    env = {**os.environ, "JOB_DRIVER_PAUSE_AT": "before:read_back"}
    if prefix:
        # LeakSanitizer cannot stop the threads of a traced process (it ptraces them
        # itself), so a sanitizer build's leak check is off under strace; ASan stays on.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    with subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          env=env) as started:
        fs._running.add(started)
        paused = False
        try:
            pid = driver_pid(started)
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline and started.poll() is None:
                if stopped(pid):
                    paused = True
                    try:
                        at_pause()
                    finally:
                        os.kill(pid, signal.SIGCONT)
                    break
                time.sleep(0.01)
            stdout, stderr = started.communicate(timeout=120)
        finally:
            started.kill()
            fs._running.discard(started)
    run = fs.JobRun(subprocess.CompletedProcess(argv, started.returncode, stdout, stderr))
    run.paused = paused
    return run


class Outcome:
    """How one job ended, with what it was given and what was changed under it."""

    def __init__(self, run: fs.JobRun, source: str, output: str, left: dict, expected: dict,
                 changed: list) -> None:
        self.run, self.source, self.output = run, source, output
        self.left, self.expected, self.changed = left, expected, changed
        [(self.status, self.text)] = run.outcomes or [("", "")]


class DeviceChange:
    """A job whose output's bytes change on the device before its read-back."""

    image_mib = 64
    mkfs: list[str] = []
    mount: list[str] = []

    def fresh_mount(self) -> tuple[str, str]:
        """A new file system on a loop device; its image and mount point."""
        folder = fs.private_folder(self)
        image = os.path.join(folder, "image")
        with open(image, "wb") as f:
            f.truncate(self.image_mib * MIB)
        fs.run_tool(self.mkfs + [image])
        self.device = fs.attach_loop_device(self, image, "--direct-io=off")
        mount_point = os.path.join(folder, "mnt")
        os.mkdir(mount_point)
        fs.mount_device(self, self.mount, self.device, mount_point)
        return image, mount_point

    def ranges_on_device(self, image: str, path: str) -> list[tuple[int, int]]:
        return data_ranges(path)

    def after_change(self) -> None:
        """What the test does once the device holds the changed bytes."""

    def change_before_read_back(self, command: str, input_size: int, prefix=(),
                                hold_pages=False) -> Outcome:
        image, folder = self.fresh_mount()
        data = os.urandom(input_size)
        plain = os.path.join(folder, "note.txt")
        source, output = plain, plain + ".enc"
        if command == "decrypt":
            source, output = output, plain
        content = data if command == "encrypt" else fs.companion_of(data)
        fs.write_file(source, content)
        fs.sync_file_system(folder)
        changed, held = [], []

        def change_the_device() -> None:
            [partial] = fs.hidden_partial_files(folder, os.path.basename(output))
            path = os.path.join(folder, partial)
            if hold_pages:
                held.append(map_and_touch(path))
            fs.sync_file_system(folder)  # btrfs: its trees as committed, which dump-tree reads
            ranges = self.ranges_on_device(image, path)
            invert(image, ranges)
            changed.extend(ranges)
            self.after_change()

        try:
            run = run_stopped_before_read_back(command, source, change_the_device, prefix)
        finally:
            for mapping in held:
                mapping.close()
        self.assertTrue(run.paused, f"the job never reached its read-back: {run.describe()}")
        self.assertTrue(changed, "no byte of the output was changed on the device")
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertEqual(len(run.outcomes), 1, run.describe())
        return Outcome(run, source, output, fs.snapshot(folder),
                       {os.path.basename(source): content}, changed)

    def assert_failed_and_kept_the_input(self, outcome: Outcome) -> None:
        self.assertEqual(outcome.status, "Failed",
                         f"{sum(n for _, n in outcome.changed)} bytes of the output changed on "
                         f"the device at {outcome.changed[:4]}, and yet "
                         f"{outcome.run.describe()}")
        self.assertTrue(fs.names_the_file(outcome.text, outcome.source, outcome.output),
                        f"the text names neither file: {outcome.text!r}")
        self.assertEqual(outcome.left, outcome.expected,
                         "the failed job lost or changed its input, or left a file behind")


def map_and_touch(path: str) -> mmap.mmap:
    """The file mapped and every page of it read, as another program might hold it."""
    with open(path, "rb") as f:
        mapping = mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ)
    sum(mapping[i] for i in range(0, len(mapping), mmap.PAGESIZE))
    return mapping


class ReadBackFromTheDevice(DeviceChange):
    """The cases, run once for each file system below."""

    kernel_name = ""
    tools: tuple[str, ...] = ()

    def setUp(self) -> None:
        require_packages("losetup", "mount", "umount", "strace", *self.tools)
        fs.require_root_and_tools()
        fs.require_kernel_file_system(self.kernel_name)

    def test_bytes_changed_on_the_device_fail_the_job(self) -> None:
        self.each_case()

    def test_so_do_they_with_the_cache_hint_refused(self) -> None:
        self.each_case(prefix=CACHE_HINT_REFUSED)

    def test_so_do_they_with_the_output_held_in_the_cache_by_another_program(self) -> None:
        self.each_case(hold_pages=True)

    def each_case(self, prefix=(), hold_pages=False) -> None:
        for command, input_size in CASES:
            with self.subTest(job=command, input_bytes=input_size):
                self.assert_failed_and_kept_the_input(
                    self.change_before_read_back(command, input_size, prefix, hold_pages))


class Ext4(ReadBackFromTheDevice, unittest.TestCase):
    """Read past the cache (O_DIRECT): its direct-I/O alignment is stated."""

    kernel_name = "ext4"
    mkfs = ["mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0"]
    mount = ["mount", "-t", "ext4"]
    tools = ("mkfs.ext4",)


class Xfs(ReadBackFromTheDevice, unittest.TestCase):
    kernel_name = "xfs"
    image_mib = 320  # mkfs.xfs makes none smaller than 300 MiB
    mkfs = ["mkfs.xfs", "-q", "-f"]
    mount = ["mount", "-t", "xfs"]
    tools = ("mkfs.xfs",)


class Btrfs(ReadBackFromTheDevice, unittest.TestCase):
    """The cache path, emptied first: no direct-I/O alignment is stated."""

    kernel_name = "btrfs"
    image_mib = 256
    mkfs = ["mkfs.btrfs", "-q", "-f"]
    mount = ["mount", "-t", "btrfs"]
    tools = ("mkfs.btrfs", "btrfs")

    def ranges_on_device(self, image: str, path: str) -> list[tuple[int, int]]:
        layout = BtrfsLayout(image)
        try:
            return data_ranges(path, layout.to_device)
        except LookupError:  # inline: both copies of its leaf
            return layout.inline_ranges(path)


class BtrfsCompressed(Btrfs):
    mount = ["mount", "-t", "btrfs", "-o", "compress=zstd"]


class ThroughFuse(DeviceChange):
    """What the README says of FUSE: the check reads what the file system's program
    returns. The job empties the kernel's cache of the file, so the program is asked
    again; exfat-fuse and ntfs-3g read the device through the system's cache of the
    device, which the job cannot empty. A change under that cache goes unseen; once
    that cache is dropped (here by the test, as root), the program returns the changed
    bytes and the job fails."""

    tools: tuple[str, ...] = ()
    drop_device_cache = False
    JOBS = (("encrypt", 1050), ("decrypt", 3000), ("encrypt", 786_000))

    def setUp(self) -> None:
        require_packages("losetup", *self.tools)
        fs.require_root_and_tools()

    def ranges_on_device(self, image: str, path: str) -> list[tuple[int, int]]:
        return content_ranges(image, path)

    def after_change(self) -> None:
        if not self.drop_device_cache:
            return
        fd = os.open(self.device, os.O_RDONLY)
        try:
            fcntl.ioctl(fd, BLKFLSBUF, 0)
        finally:
            os.close(fd)

    # Small outputs only: exfat-fuse's writes of a large one leave parts of it out
    # of the device's cache, where its reads reach the device after all.
    def test_a_change_under_the_device_cache_goes_unseen(self) -> None:
        for command, input_size in self.JOBS[:2]:
            with self.subTest(job=command, input_bytes=input_size):
                outcome = self.change_before_read_back(command, input_size)
                self.assertEqual(outcome.status, "Succeeded", outcome.run.describe())

    def test_a_change_that_the_program_returns_fails_the_job(self) -> None:
        self.drop_device_cache = True
        for command, input_size in self.JOBS:
            with self.subTest(job=command, input_bytes=input_size):
                self.assert_failed_and_kept_the_input(
                    self.change_before_read_back(command, input_size))


class ExfatThroughFuse(ThroughFuse, unittest.TestCase):
    mkfs = ["mkfs.exfat"]
    mount = ["mount.exfat-fuse"]
    tools = ("mkfs.exfat", "mount.exfat-fuse")


class NtfsThroughFuse(ThroughFuse, unittest.TestCase):
    """Its small files' data in clusters too: the output's reservation moved it out
    of the file record."""

    mkfs = ["mkntfs", "--fast", "--force", "--quiet"]
    mount = ["ntfs-3g"]
    tools = ("mkntfs", "ntfs-3g")


if __name__ == "__main__":
    unittest.main()
