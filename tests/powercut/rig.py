#!/usr/bin/python3
"""Power-cut rig: runs one file job in a small qemu guest, cuts the power
(kills qemu) at a chosen instant, boots the guest again to replay the file
system read-only and export what it holds, and checks the invariant:

  - the input intact, or the complete output present, never neither;
  - nothing but the complete output under the output's name;
  - the input, where still present, unchanged;
  - the file system clean (fsck on the host, after the replaying boot).

Any other file left in the folder (a partial temporary) is allowed and
counted. Prints "N passed, M failed" per file system and job. With
--self-check the jobs drop every sync, and the rig fails unless it catches
at least one of them.

Then the fault cases (faulty_disks.py): the jobs on disks that fail or lie
and on an input saved in place during the job, each checked after a reboot.

Usage: rig.py --kernel-cache DIR --driver PATH [options]
"""

import argparse
import concurrent.futures
import dataclasses
import gzip
import hashlib
import io
import os
import random
import shutil
import subprocess
import sys
import tarfile
import tempfile
import threading
import time

import faulty_disks
import write_log

HERE = os.path.dirname(os.path.abspath(__file__))
# The companions are made and read by the reference, independently of the core.
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import reference_fernet as reference  # noqa: E402

PASSWORD = "power cut"  # the driver's
PLAIN_NAME = "data.bin"
COMPANION_NAME = PLAIN_NAME + ".enc"
EXPORT_DISK_MIB = 160
AFTER_END_MAX_S = 4.0
# A logged job's disk is recorded this long after its end, for the writeback
# and journal commit that follow it.
REPLAY_AFTER_END_S = 6.0
# Without its syncs a job's names reach ext4's disk only with the journal
# commit, up to 5 s after the job's first change, so the self-check cuts 3-8 s
# after the job's end: before that the unsynced job mostly still looks safe.
SELF_CHECK_AFTER_S = (3.0, 8.0)
# Below the 8 MiB from which ext4's outputs go past the cache: the read-back
# of a direct output whose sync was dropped misses its unfinished tail, so
# that job fails by itself and shows nothing of the rig.
SELF_CHECK_SIZE_MIB = 4
BOOT_TIMEOUT_S = 120
GUEST_CPU = "qemu64,+ssse3,+sse4.1,+sse4.2,+popcnt,+aes,+pclmulqdq"

FILE_SYSTEMS = {
    # name: (image MiB, mkfs command, fsck command)
    "ext4": (128, ["mkfs.ext4", "-q", "-F"], ["e2fsck", "-f", "-n"]),
    "vfat": (128, ["mkfs.vfat"], ["fsck.vfat", "-n"]),
    "exfat": (128, ["mkfs.exfat"], ["fsck.exfat", "-n"]),
    "xfs": (320, ["mkfs.xfs", "-q", "-f"], ["xfs_repair", "-n", "-f"]),
    # 128 MiB leaves btrfs too little data space for the input and the output.
    "btrfs": (512, ["mkfs.btrfs", "-q", "-f"], ["btrfs", "check", "--readonly"]),
}


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


class Guest:
    """Builds the initramfs once and boots the guest with it."""

    def __init__(self, kernel_cache: str, driver: str, work: str, disk_tool: str = None) -> None:
        self.kernel = os.path.join(kernel_cache, "vmlinuz")
        self.initrd = os.path.join(work, "initrd.gz")
        self._build_initrd(kernel_cache, driver, work, disk_tool)

    def _build_initrd(self, kernel_cache: str, driver: str, work: str, disk_tool: str) -> None:
        root = os.path.join(work, "initrd")
        os.makedirs(os.path.join(root, "bin"))
        for folder in ("proc", "sys", "dev", "mnt"):
            os.makedirs(os.path.join(root, folder))
        shutil.copy(shutil.which("busybox", path="/bin:/usr/bin"), os.path.join(root, "bin/busybox"))
        shutil.copy(os.path.join(HERE, "guest_init.sh"), os.path.join(root, "init"))
        shutil.copy(driver, os.path.join(root, "job_driver"))
        if disk_tool:
            shutil.copy(disk_tool, os.path.join(root, "disk_tool"))
            shutil.copy(os.path.join(HERE, "fault_cases.sh"), os.path.join(root, "fault_cases.sh"))
        shutil.copytree(os.path.join(kernel_cache, "modules"), os.path.join(root, "modules"))
        names = subprocess.run(["find", "."], cwd=root, check=True, capture_output=True).stdout
        archive = subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=root, input=names,
                                 check=True, capture_output=True).stdout
        with open(self.initrd, "wb") as out:
            out.write(gzip.compress(archive, compresslevel=1))

    def start(self, params: dict, disks: list) -> subprocess.Popen:
        append = "console=ttyS0 quiet panic=-1 " + " ".join(f"pc.{k}={v}" for k, v in params.items())
        # AES-NI and SSSE3 emulated: the jobs' AES and base64 take a fifth less
        # emulated time than on bare qemu64.
        command = ["qemu-system-x86_64", "-accel", "tcg", "-cpu", GUEST_CPU, "-m", "512", "-smp", "1",
                   "-nodefaults", "-no-reboot", "-display", "none", "-serial", "stdio", "-monitor", "none",
                   "-kernel", self.kernel, "-initrd", self.initrd, "-append", append]
        for disk in disks:
            command += drive_options(disk)
        return subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)

    def run_to_end(self, params: dict, disks: list, timeout: float = BOOT_TIMEOUT_S) -> str:
        process = self.start(params, disks)
        try:
            output, _ = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            output, _ = process.communicate()
        text = output.decode("utf-8", "replace")
        if "PC-FINISHED ok" not in text:
            raise RuntimeError(f"guest {params.get('mode')} boot failed:\n{text[-2000:]}")
        return text


def drive_options(disk) -> list:
    """A path is a plain disk; (image, log) is a disk whose every write and
    flush qemu's blklogwrites driver also records in the log; a NamedDisk is
    a plain disk that the guest finds by its serial."""
    if isinstance(disk, faulty_disks.NamedDisk):
        return ["-drive", f"file={disk.path},format=raw,if=none,id={disk.serial},cache=none",
                # vectors=0: no MSI-X, whose setup costs the emulated boot a
                # quarter of a second per disk.
                "-device", f"virtio-blk-pci,drive={disk.serial},serial={disk.serial},vectors=0"]
    if isinstance(disk, tuple):
        image, log = disk
        return ["-blockdev", f"driver=file,filename={image},node-name=disk,cache.direct=on",
                "-blockdev", f"driver=file,filename={log},node-name=log",
                "-blockdev", "driver=blklogwrites,node-name=logged,file=disk,log=log",
                "-device", "virtio-blk-pci,drive=logged"]
    # cache=none: what the virtual disk completed is in the image file; what
    # the guest still holds in its page cache dies with qemu.
    return ["-drive", f"file={disk},format=raw,if=virtio,cache=none"]


class Console:
    """Reads a running guest's console and timestamps the markers it prints."""

    def __init__(self, process: subprocess.Popen) -> None:
        self.lines = []
        self.marks = {}
        self.changed = threading.Condition()
        self.thread = threading.Thread(target=self._read, args=(process,), daemon=True)
        self.thread.start()

    def _read(self, process) -> None:
        for raw in process.stdout:
            line = raw.decode("utf-8", "replace").rstrip()
            with self.changed:
                self.lines.append(line)
                for mark in ("PC-JOB-START", "PC-JOB-END", "PC-FINISHED"):
                    if line.startswith(mark):
                        self.marks.setdefault(mark, (time.monotonic(), line))
                self.changed.notify_all()
        with self.changed:
            self.marks.setdefault("EOF", (time.monotonic(), ""))
            self.changed.notify_all()

    def wait_for(self, mark: str, timeout: float):
        with self.changed:
            self.changed.wait_for(lambda: mark in self.marks or "EOF" in self.marks, timeout)
            return self.marks.get(mark)


@dataclasses.dataclass
class Round:
    fs: str
    job: str
    index: int
    cut: str  # "during" or "after"
    drop_syncs: bool = False
    after_s: tuple = (0.0, AFTER_END_MAX_S)  # the range of a cut after the job's end


@dataclasses.dataclass
class Result:
    round: Round
    violations: list
    leftovers: list
    note: str = ""
    job_seconds: float = 0.0
    job_succeeded: bool = False


class Rig:
    def __init__(self, guest: Guest, work: str, size_mib: int, seed: int) -> None:
        self.guest = guest
        self.work = work
        rng = random.Random(seed)
        self.plain = rng.randbytes(size_mib << 20)
        self.companion = reference.encrypt(self.plain, PASSWORD)
        self.plain_hash = sha256(self.plain)
        self.companion_hash = sha256(self.companion)
        self.rng = rng
        self.rng_lock = threading.Lock()
        self.base_images = {}
        self.job_seconds = {}  # (fs, job) -> last measured job time

    # -- images -----------------------------------------------------------

    def _sparse(self, path: str, mib: int) -> None:
        with open(path, "wb") as out:
            out.truncate(mib << 20)

    def base_image(self, fs: str, job: str) -> str:
        """A fresh file system holding the job's input, made once per fs and job."""
        key = (fs, job)
        if key in self.base_images:
            return self.base_images[key]
        mib, mkfs, _ = FILE_SYSTEMS[fs]
        image = os.path.join(self.work, f"base-{fs}-{job}.img")
        self._sparse(image, mib)
        subprocess.run(mkfs + [image], check=True, capture_output=True)
        transfer = os.path.join(self.work, f"base-{fs}-{job}.tar")
        name, data = (PLAIN_NAME, self.plain) if job == "encrypt" else (COMPANION_NAME, self.companion)
        with tarfile.open(transfer, "w", format=tarfile.USTAR_FORMAT) as archive:
            entry = tarfile.TarInfo(name)
            entry.size = len(data)
            entry.mode = 0o644 if job == "encrypt" else 0o444
            archive.addfile(entry, io.BytesIO(data))
        self.guest.run_to_end({"mode": "prep", "fs": fs}, [image, transfer])
        os.remove(transfer)
        self.base_images[key] = image
        return image

    # -- one round --------------------------------------------------------

    def run_round(self, rnd: Round) -> Result:
        folder = tempfile.mkdtemp(prefix=f"{rnd.fs}-{rnd.job}-{rnd.index}-", dir=self.work)
        try:
            image = os.path.join(folder, "disk.img")
            subprocess.run(["cp", "--sparse=always", self.base_image(rnd.fs, rnd.job), image], check=True)
            try:
                note, seconds, job_error, succeeded = self._run_job_and_cut(rnd, image)
            except RuntimeError as error:
                return Result(rnd, [str(error)], [])
            violations, leftovers = self.check_image(rnd.fs, rnd.job, image, folder)
            return Result(rnd, job_error + violations, leftovers, note, seconds, succeeded)
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def check_image(self, fs: str, job: str, image: str, folder: str):
        """Boots to replay the image, then checks it: (violations, leftovers)."""
        export = os.path.join(folder, "export.img")
        self._sparse(export, EXPORT_DISK_MIB)
        try:
            self.guest.run_to_end({"mode": "check", "fs": fs}, [image, export])
        except RuntimeError as error:
            return [f"the replaying boot failed: {error}"], []
        violations = self._fsck(fs, image)
        found, leftovers = self._invariant(job, self._read_export(export))
        return violations + found, leftovers

    # -- every flush point of one logged job --------------------------------

    def replay(self, fs: str, job: str, parallel: int) -> list:
        """Runs the job once with its disk's writes logged, then checks the
        disk as it stood after each flush (blklogwrites)."""
        folder = tempfile.mkdtemp(prefix=f"replay-{fs}-{job}-", dir=self.work)
        try:
            log = self._record(fs, job, folder)
            sector_size, entries = write_log.read_entries(log)
            points = write_log.flush_points(entries)
            state = os.path.join(folder, "state.img")
            subprocess.run(["cp", "--sparse=always", self.base_image(fs, job), state], check=True)
            images, done = [], 0
            for point in points:
                write_log.apply(log, sector_size, entries[done:point + 1], state)
                done = point + 1
                copy = os.path.join(folder, f"flush-{point}.img")
                subprocess.run(["cp", "--sparse=always", state, copy], check=True)
                images.append((point, copy))
            with concurrent.futures.ThreadPoolExecutor(max_workers=parallel) as pool:
                return list(pool.map(lambda item: self._check_flush_point(fs, job, folder, *item), images))
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def _record(self, fs: str, job: str, folder: str) -> str:
        image, log = os.path.join(folder, "recorded.img"), os.path.join(folder, "writes.log")
        subprocess.run(["cp", "--sparse=always", self.base_image(fs, job), image], check=True)
        open(log, "wb").close()
        params = {"mode": "job", "fs": fs, "job": job, "drop": 0,
                  "file": PLAIN_NAME if job == "encrypt" else COMPANION_NAME}
        process = self.guest.start(params, [(image, log)])
        console = Console(process)
        try:
            end = console.wait_for("PC-JOB-END", BOOT_TIMEOUT_S)
            if end is None or " succeeded" not in end[1]:
                raise RuntimeError(f"the logged {job} on {fs} did not succeed:\n"
                                   + "\n".join(console.lines[-30:]))
            time.sleep(REPLAY_AFTER_END_S)
        finally:
            process.kill()
            process.wait()
            console.thread.join(timeout=5)
        return log

    def _check_flush_point(self, fs: str, job: str, folder: str, point: int, image: str) -> Result:
        check_folder = tempfile.mkdtemp(prefix=f"check-{point}-", dir=folder)
        try:
            violations, leftovers = self.check_image(fs, job, image, check_folder)
        finally:
            os.remove(image)
            shutil.rmtree(check_folder, ignore_errors=True)
        result = Result(Round(fs, job, point, "replay"), violations, leftovers,
                        f"state after the flush at log entry {point}")
        report_round(result)
        return result

    def _cut_delay(self, rnd: Round) -> float:
        with self.rng_lock:
            if rnd.cut == "after":
                return self.rng.uniform(*rnd.after_s)
            return self.rng.uniform(0.0, self.job_seconds.get((rnd.fs, rnd.job), 2.0))

    def _run_job_and_cut(self, rnd: Round, image: str):
        params = {"mode": "job", "fs": rnd.fs, "job": rnd.job, "drop": int(rnd.drop_syncs),
                  "file": PLAIN_NAME if rnd.job == "encrypt" else COMPANION_NAME}
        process = self.guest.start(params, [image])
        console = Console(process)
        errors = []
        try:
            start = console.wait_for("PC-JOB-START", BOOT_TIMEOUT_S)
            if start is None:
                raise RuntimeError("the job boot never started the job:\n" + "\n".join(console.lines[-30:]))
            delay = self._cut_delay(rnd)
            if rnd.cut == "after":
                end = console.wait_for("PC-JOB-END", BOOT_TIMEOUT_S)
                if end is None:
                    raise RuntimeError("the job never ended:\n" + "\n".join(console.lines[-30:]))
                time.sleep(delay)
                note = f"cut {delay:.2f} s after the job's end"
            else:
                time.sleep(delay)
                end = console.marks.get("PC-JOB-END")
                note = f"cut {delay:.2f} s after the job's start"
                note += " (the job had ended)" if end else ""
            succeeded = bool(end) and " succeeded" in end[1]
            if end and not succeeded:
                errors.append(f"the job did not succeed: {end[1]}")
            seconds = end[0] - start[0] if end else 0.0
            if end and not rnd.drop_syncs:
                self.job_seconds[(rnd.fs, rnd.job)] = seconds
            return note, seconds, errors, succeeded
        finally:
            process.kill()  # the power cut
            process.wait()
            console.thread.join(timeout=5)

    # -- what the cut left ------------------------------------------------

    def _fsck(self, fs: str, image: str) -> list:
        command = FILE_SYSTEMS[fs][2] + [image]
        done = subprocess.run(command, capture_output=True, text=True)
        text = (done.stdout + done.stderr).strip()
        if done.returncode == 0 or only_dirty_flag(fs, text, image):
            return []
        return [f"{' '.join(command[:-1])} found the file system unclean (status {done.returncode}):\n"
                + "\n".join("      " + line for line in text.splitlines()[-15:])]

    def _read_export(self, export: str) -> dict:
        entries = {}
        with tarfile.open(export, "r:") as archive:
            for member in archive:
                name = member.name.removeprefix("./")
                if not name or name == "." or name == "lost+found" or name.startswith("lost+found/"):
                    continue
                data = archive.extractfile(member).read() if member.isfile() else None
                entries[name] = data
        return entries

    def _output_complete(self, job: str, data) -> bool:
        if data is None:
            return False
        if job == "decrypt":
            return sha256(data) == self.plain_hash
        plain = reference.decrypt(data, PASSWORD)
        return plain is not None and sha256(plain) == self.plain_hash

    def _invariant(self, job: str, entries: dict):
        input_name, output_name = ((PLAIN_NAME, COMPANION_NAME) if job == "encrypt"
                                   else (COMPANION_NAME, PLAIN_NAME))
        input_hash = self.plain_hash if job == "encrypt" else self.companion_hash
        violations = []
        input_data = entries.pop(input_name, None)
        output_present = output_name in entries
        output_data = entries.pop(output_name, None)
        input_intact = input_data is not None and sha256(input_data) == input_hash
        output_complete = self._output_complete(job, output_data)
        if input_data is not None and not input_intact:
            violations.append(f"the input {input_name} is changed ({len(input_data)} bytes)")
        if output_present and not output_complete:
            violations.append(f"{output_name} is there but incomplete ({describe(output_data)})")
        if not input_intact and not output_complete:
            violations.append(f"neither the input {input_name} nor the complete {output_name}: data lost")
        leftovers = [f"{name} ({len(data) if data is not None else 'not a file'})"
                     for name, data in sorted(entries.items())]
        return violations, leftovers


# FAT has no journal to replay: its "not cleanly unmounted" flag is set after
# every cut, and fsck.fat reports it alone with status 1. Any other finding
# (lost clusters, bad chains, wrong sizes) still counts.
FAT_DIRTY_FLAG_LINES = ("fsck.fat ", "Dirty bit is set.", "Automatically removing dirty bit.",
                        "Leaving filesystem unchanged.")


def only_dirty_flag(fs: str, text: str, image: str) -> bool:
    if fs != "vfat":
        return False
    findings = [line for line in text.splitlines()
                if line.strip() and not line.strip().startswith(FAT_DIRTY_FLAG_LINES)
                and not line.startswith(image + ":")]
    return not findings


def describe(data) -> str:
    """Size and zero-filled 4 KiB blocks: a lost writeback reads back as zeros."""
    if data is None:
        return "not a file"
    if not data:
        return "empty"
    blocks = [data[i:i + 4096] for i in range(0, len(data), 4096)]
    zero = sum(1 for block in blocks if not block.strip(b"\0"))
    return f"{len(data)} bytes, {zero} of {len(blocks)} 4 KiB blocks all zero"


def plan(file_systems, jobs, rounds):
    """Rounds alternate their cut between during and after the job."""
    cuts = ("during", "after")
    return [Round(fs, job, i, cuts[i % 2])
            for fs in file_systems for job in jobs for i in range(rounds)]


def self_check_plan(file_systems, rounds):
    return [Round(fs, "encrypt", i, "after", True, SELF_CHECK_AFTER_S)
            for fs in file_systems for i in range(rounds)]


def run_all(rig: Rig, rounds: list, parallel: int) -> list:
    # Base images first (one prep boot each), then the rounds.
    for key in sorted({(r.fs, r.job) for r in rounds}):
        rig.base_image(*key)
    results = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=parallel) as pool:
        futures = [pool.submit(rig.run_round, r) for r in rounds]
        for future in concurrent.futures.as_completed(futures):
            result = future.result()
            results.append(result)
            report_round(result)
    return results


def report_round(result: Result) -> None:
    r = result.round
    verdict = "VIOLATED" if result.violations else "ok"
    tag = " (sync-dropping)" if r.drop_syncs else ""
    line = f"  {r.fs} {r.job}{tag} round {r.index}: {verdict}; {result.note}"
    if result.job_seconds:
        line += f"; job took {result.job_seconds:.2f} s"
    if result.leftovers:
        line += "; left over: " + ", ".join(result.leftovers)
    print(line, flush=True)
    for violation in result.violations:
        print(f"    - {violation}", flush=True)


def summarise(results: list, title: str) -> None:
    print(title)
    groups = {}
    for result in results:
        groups.setdefault((result.round.fs, result.round.job), []).append(result)
    for (fs, job), group in sorted(groups.items()):
        failed = sum(1 for r in group if r.violations)
        leftovers = sum(len(r.leftovers) for r in group)
        print(f"  {fs} {job}: {len(group) - failed} passed, {failed} failed, {leftovers} leftover files")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kernel-cache", required=True)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--fs", default="ext4,exfat,vfat")
    parser.add_argument("--jobs", default="encrypt,decrypt")
    parser.add_argument("--rounds", type=int, default=8)
    parser.add_argument("--size-mib", type=int, default=16)
    parser.add_argument("--parallel", type=int, default=2)
    parser.add_argument("--self-check-rounds", type=int, default=4)
    parser.add_argument("--self-check-fs", default="ext4")
    parser.add_argument("--replay", action="store_true",
                        help="also check every flush point of one logged job per file system and job")
    parser.add_argument("--disk-tool", default=None, help="disk_tool, for the fault cases")
    parser.add_argument("--fault-fs", default="ext4,exfat,vfat",
                        help="file systems of the fault cases (disks that fail or lie), or none")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--work", default=None, help="a folder on a disk that allows O_DIRECT")
    args = parser.parse_args()

    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(2**31)
    print(f"power-cut rig: seed {seed}, {args.size_mib} MiB, cuts during the job and "
          f"0-{AFTER_END_MAX_S:.0f} s after its end", flush=True)
    work = tempfile.mkdtemp(prefix="powercut-", dir=args.work)
    started = time.monotonic()
    try:
        guest = Guest(args.kernel_cache, args.driver, work, args.disk_tool)
        rig = Rig(guest, work, args.size_mib, seed)
        rounds = plan(args.fs.split(","), args.jobs.split(","), args.rounds)
        results = run_all(rig, rounds, args.parallel)
        replayed = []
        if args.replay:
            print("replay: the disk after every flush of one logged job", flush=True)
            for fs in args.fs.split(","):
                for job in args.jobs.split(","):
                    replayed += rig.replay(fs, job, args.parallel)
        checks = []
        if args.self_check_rounds > 0:
            low, high = SELF_CHECK_AFTER_S
            print(f"self-check: the job dropping every sync, {SELF_CHECK_SIZE_MIB} MiB, cut "
                  f"{low:.0f}-{high:.0f} s after its end", flush=True)
            check_work = os.path.join(work, "self-check")
            os.makedirs(check_work)
            check_rig = Rig(guest, check_work, SELF_CHECK_SIZE_MIB, seed)
            checks = run_all(check_rig, self_check_plan(args.self_check_fs.split(","),
                                                        args.self_check_rounds), args.parallel)
        fault_cases = run_fault_cases(args, guest, rig, work, seed)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    summarise(results, "power-cut rounds:")
    if replayed:
        summarise(replayed, "flush points replayed:")
    status = 0 if all(not r.violations for r in results + replayed) else 1
    if checks:
        # Only a job that succeeded shows the rig: one that failed saw its own fault.
        caught = sum(1 for r in checks if r.violations and r.job_succeeded)
        failed = sum(1 for r in checks if not r.job_succeeded)
        print(f"self-check: the sync-dropping job was caught in {caught} of {len(checks)} rounds"
              + (f" ({failed} of its jobs failed by themselves)" if failed else ""))
        if caught == 0:
            print("self-check FAILED: the rig cannot see a missing sync")
            status = 1
    if fault_cases and not summarise_fault_cases(fault_cases):
        status = 1
    print(f"power-cut rig: {time.monotonic() - started:.0f} s in all")
    return status


def run_fault_cases(args, guest: Guest, rig: Rig, work: str, seed: int) -> list:
    if args.fault_fs == "none":
        return []
    if not args.disk_tool:
        raise SystemExit("rig.py: the fault cases need --disk-tool (or --fault-fs none)")
    started = time.monotonic()
    cases = faulty_disks.plan_cases(args.fault_fs.split(","))
    print(f"fault cases: {len(cases)} jobs on disks that fail or lie, or with an input saved "
          "during the job; each checked after a reboot", flush=True)
    payloads = faulty_disks.Payloads(random.Random(seed + 1), reference.fernet(PASSWORD))
    run = faulty_disks.FaultRun(guest, work, FILE_SYSTEMS, rig._fsck, payloads, describe)
    streams = faulty_disks.split_streams(cases, args.parallel)
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(streams)) as pool:
        futures = [pool.submit(run.run_stream, index, stream) for index, stream in enumerate(streams)]
        for future in concurrent.futures.as_completed(futures):
            for case in future.result():
                faulty_disks.report(case)
    print(f"fault cases: {time.monotonic() - started:.0f} s", flush=True)
    return cases


def summarise_fault_cases(cases: list) -> bool:
    """Prints the counts; whether every promise held and the self-check was caught."""
    print("fault cases:")
    groups = {}
    for case in cases:
        if not case.self_check:
            groups.setdefault((case.config.fs, case.kind), []).append(case)
    for (fs, kind), group in sorted(groups.items()):
        failed = sum(1 for case in group if case.violations)
        print(f"  {fs} {kind}: {len(group) - failed} passed, {failed} failed")
    held = all(not case.violations for case in cases if not case.self_check)
    checks = [case for case in cases if case.self_check]
    caught = sum(1 for case in checks if case.violations)
    if checks:
        print(f"fault self-check: the job reading back through the cache was caught in {caught} of "
              f"{len(checks)}")
        if caught < len(checks):
            print("fault self-check FAILED: the rig cannot see a job that trusts the page cache")
    return held and caught == len(checks)


if __name__ == "__main__":
    sys.exit(main())
