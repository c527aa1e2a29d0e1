"""The file jobs on disks that fail or lie, and on an input saved while a job
reads it: rig.py's fault cases, run in its guest's plan mode (the guest's
steps are in fault_cases.sh).

Each case runs one job on its own copy of a prepared file system, seen
through a device-mapper table that the guest builds over the disk:

  error    writes to a 128 KiB band of the output's own sectors fail
           (dm-flakey, error_writes);
  drop     the band acknowledges writes it does not store (drop_writes);
  corrupt  the band stores each write with its first byte set to 0
           (corrupt_bio_byte, in 16 KiB pieces: one byte per piece);
  fake     a counterfeit stick: the second half of the output's span maps
           onto its first half (dm-linear);
  saved    no table, on vfat (2 s timestamps): another process saves new
           content of the same size into the input in place every ~20 ms
           while the job runs; the job starts after its first save, as an
           even second begins, so a 1 MiB job sees one time throughout.

Where the output lies comes from a probe: the same job on another copy of the
same image, whose output's extents the guest reads with FIBMAP; the same job
on the same image puts its output in the same place (ext4 once made with its
inode tables written, see MKFS_OPTIONS). The band
starts 4 MiB into the output (half-way into a smaller one): inside the first
8 MiB write-back block, whose write-back error only the waiting
sync_file_range reports, not the final fsync.

The disks say they have no write cache (as USB sticks mostly do), so no
flush reaches a table: flakey fails every write request while down, the
empty flush of each fsync included, and the fault would no longer be the
band's alone.

After all jobs the guest boots again, so nothing is read from a cache, mounts
each case's disk read-only through the same table and exports its files.
The promises checked:

  - a job on a disk that fails or lies ends Failed, naming the output; after
    the reboot only the input is there, byte-identical: nothing under the
    output's name, no hidden partial file;
  - a job that ends Succeeded reads back byte-exact after the reboot; one that
    does on a disk that lied tested nothing (the fault missed the output) and
    fails its case too;
  - saved: Failed with "it changed while it was being read", the input
    holding the newest version saved, no output;
  - every file system clean (fsck on the host).

A self-check runs a job that reads its output back through the page cache on
the dropping disk; the rig fails unless that case breaks its promise.
"""

import dataclasses
import io
import os
import shlex
import struct
import subprocess
import tarfile
import time

PLAN_BOOT_TIMEOUT_S = 900
BAND_OFFSET = 4 << 20
BAND_BYTES = 128 << 10
CORRUPT_PIECE_SECTORS = 32
FAULTS = ("error", "drop", "corrupt", "fake")
LYING = ("drop", "corrupt", "fake")
# Below and above the 8 MiB write-back blocks and the direct path from 8 MiB.
CONFIGS = ((1, "encrypt"), (12, "decrypt"), (40, "encrypt"))
SAVED_SIZES_MIB = (1, 12)
SAVED_FS = "vfat"
# ext4 with its inode tables written by mkfs: while the kernel's thread that
# otherwise zeroes them after the mount is busy, the first job of a boot puts
# its output elsewhere than the same job on a copy of the same image (seen
# here), and the band misses it. 4 KiB blocks, as on a stick formatted today.
MKFS_OPTIONS = {"ext4": ["-b", "4096", "-E", "lazy_itable_init=0"]}


@dataclasses.dataclass(frozen=True)
class NamedDisk:
    """A virtual disk the guest finds by its serial."""
    path: str
    serial: str


@dataclasses.dataclass(frozen=True)
class Config:
    fs: str
    size_mib: int
    job: str

    @property
    def input_name(self) -> str:
        return "data.bin" if self.job == "encrypt" else "data.bin.enc"

    @property
    def output_name(self) -> str:
        return "data.bin.enc" if self.job == "encrypt" else "data.bin"

    def __str__(self) -> str:
        return f"{self.fs} {self.size_mib} MiB {self.job}"


SELF_CHECK_CONFIG = Config("vfat", 1, "encrypt")


@dataclasses.dataclass
class Case:
    id: int
    config: Config
    kind: str
    driver_option: str = "-"
    self_check: bool = False
    table: list = dataclasses.field(default_factory=list)
    outcome: str = ""
    saved_version: int = 0
    kernel: list = dataclasses.field(default_factory=list)
    seconds: float = 0.0
    extents: list = dataclasses.field(default_factory=list)  # of an output the job left
    violations: list = dataclasses.field(default_factory=list)
    note: str = ""


class Payloads:
    """The plain input of each size and a companion of it (made here with
    Python's Fernet, independently of the core)."""

    def __init__(self, rng, fernet) -> None:
        self.rng = rng
        self.fernet = fernet
        self.plains = {}
        self.companions = {}

    def plain(self, size_mib: int) -> bytes:
        if size_mib not in self.plains:
            self.plains[size_mib] = self.rng.randbytes(size_mib << 20)
        return self.plains[size_mib]

    def companion(self, size_mib: int) -> bytes:
        if size_mib not in self.companions:
            self.companions[size_mib] = self.fernet.encrypt(self.plain(size_mib))
        return self.companions[size_mib]

    def input_of(self, config: Config) -> bytes:
        return self.plain(config.size_mib) if config.job == "encrypt" else self.companion(config.size_mib)

    def output_size(self, config: Config) -> int:
        output = self.companion if config.job == "encrypt" else self.plain
        return len(output(config.size_mib))


def plan_cases(file_systems) -> list:
    cases = []
    for fs in file_systems:
        for size_mib, job in CONFIGS:
            cases += [Case(0, Config(fs, size_mib, job), kind) for kind in FAULTS]
        if fs == SAVED_FS:
            cases += [Case(0, Config(fs, size, "encrypt"), "saved") for size in SAVED_SIZES_MIB]
        if fs == SELF_CHECK_CONFIG.fs:
            cases.append(Case(0, SELF_CHECK_CONFIG, "drop", "read-back-through-cache", self_check=True))
    for index, case in enumerate(cases):
        case.id = index
    return cases


def split_streams(cases: list, streams: int) -> list:
    """Whole configurations (they share a base image and a probe) to the
    stream with the least work so far; work grows with the input's size."""
    by_config = {}
    for case in cases:
        by_config.setdefault(case.config, []).append(case)
    groups = [[] for _ in range(max(1, streams))]
    loads = [0] * len(groups)
    for config, group in sorted(by_config.items(), key=lambda item: -item[0].size_mib * len(item[1])):
        lightest = loads.index(min(loads))
        groups[lightest] += group
        loads[lightest] += (config.size_mib + 2) * (len(group) + 1)
    return [group for group in groups if group]


# -- tables ----------------------------------------------------------------


def parse_extents(lines) -> list:
    return [tuple(int(word) for word in line.split()) for line in lines]


def band(extents: list, output_size: int):
    """(first disk sector, sectors) of the band: contiguous on the disk."""
    offset = min(BAND_OFFSET, output_size // 2) // 4096 * 4096
    length = max(4096, min(BAND_BYTES, output_size // 4) // 4096 * 4096)
    first = offset // 512
    for file_sector, disk_sector, sectors in extents:
        if file_sector <= first < file_sector + sectors:
            return disk_sector + first - file_sector, min(length // 512, file_sector + sectors - first)
    raise RuntimeError(f"no extent holds the output's sector {first}: {extents}")


def around(start: int, count: int, device_sectors: int, middle: list) -> list:
    """The table: the disk as it is before and after the sectors [start, start + count)."""
    lines = [f"0 {start} linear @ 0"] if start > 0 else []
    lines += middle
    end = start + count
    if end < device_sectors:
        lines.append(f"{end} {device_sectors - end} linear @ {end}")
    return lines


def fault_table(kind: str, extents: list, output_size: int, device_sectors: int) -> list:
    if kind == "fake":
        _, disk_sector, sectors = max(extents, key=lambda extent: extent[2])
        half = sectors // 16 * 8
        return around(disk_sector, 2 * half, device_sectors,
                      [f"{disk_sector} {half} linear @ {disk_sector}",
                       f"{disk_sector + half} {half} linear @ {disk_sector}"])
    start, count = band(extents, output_size)
    # Always down (up 0 s, down 1 s).
    if kind == "corrupt":
        pieces = [(sector, min(CORRUPT_PIECE_SECTORS, start + count - sector))
                  for sector in range(start, start + count, CORRUPT_PIECE_SECTORS)]
        middle = [f"{sector} {length} flakey @ {sector} 0 1 5 corrupt_bio_byte 1 w 0 0"
                  for sector, length in pieces]
    else:
        feature = {"error": "error_writes", "drop": "drop_writes"}[kind]
        middle = [f"{start} {count} flakey @ {start} 0 1 1 {feature}"]
    return around(start, count, device_sectors, middle)


# -- what the checking boot found ----------------------------------------------


def saved_version(original: bytes, version: int) -> bytes:
    """disk_tool keep-saving's version k: k in the first 8 bytes of every 4 KiB block."""
    content = bytearray(original)
    word = struct.pack("<Q", version)
    for at in range(0, len(content), 4096):
        piece = word[:len(content) - at]
        content[at:at + len(piece)] = piece
    return bytes(content)


def differences(data: bytes, expected: bytes) -> str:
    if len(data) != len(expected):
        return f"{len(data)} bytes, not {len(expected)}"
    blocks = [i for i in range(0, len(data), 4096) if data[i:i + 4096] != expected[i:i + 4096]]
    if not blocks:
        return "byte-identical"
    return f"{len(blocks)} of {(len(data) + 4095) // 4096} 4 KiB blocks differ, the first at {blocks[0]}"


class FaultRun:
    def __init__(self, guest, work: str, file_systems: dict, fsck, payloads: Payloads, describe) -> None:
        self.guest = guest
        self.work = work
        self.file_systems = file_systems  # name: (image MiB, mkfs, fsck)
        self.fsck = fsck
        self.payloads = payloads
        self.describe = describe

    # -- a stream's boots ---------------------------------------------------------

    def run_stream(self, index: int, cases: list) -> list:
        """Four boots: prepare, probe, the jobs, the check."""
        folder = os.path.join(self.work, f"faults-{index}")
        os.makedirs(folder)
        configs = sorted({case.config for case in cases}, key=str)
        bases = self._prepare(folder, configs)
        extents = self._probe(folder, sorted({case.config for case in cases if case.kind != "saved"},
                                             key=str), bases)
        images = {}
        for case in cases:
            images[case.id] = os.path.join(folder, f"case-{case.id}.img")
            copy_sparse(bases[case.config], images[case.id])
            if case.kind != "saved":
                sectors = os.path.getsize(images[case.id]) // 512
                case.table = fault_table(case.kind, extents[case.config],
                                         self.payloads.output_size(case.config), sectors)
        for base in bases.values():
            os.remove(base)
        self._run_jobs(folder, cases, images)
        self._check(folder, cases, images)
        return cases

    def _boot(self, folder: str, name: str, steps: list, disks: list) -> list:
        plan = os.path.join(folder, f"{name}-plan.tar")
        text = "\n".join(" ".join(shlex.quote(str(word)) for word in step) for step in steps) + "\n"
        with tarfile.open(plan, "w", format=tarfile.USTAR_FORMAT) as archive:
            entry = tarfile.TarInfo("plan.sh")
            entry.size = len(text.encode())
            archive.addfile(entry, io.BytesIO(text.encode()))
        started = time.monotonic()
        output = self.guest.run_to_end({"mode": "plan"}, disks + [NamedDisk(plan, "plan")],
                                       timeout=PLAN_BOOT_TIMEOUT_S)
        lines = [line for line in output.splitlines() if line.startswith("PC-")]
        marks = {line.split()[0]: float(line.split()[1]) for line in lines if line.startswith("PC-PLAN-")}
        print(f"  fault cases: {name} boot, {len(steps)} steps, {time.monotonic() - started:.0f} s "
              f"(the steps from {marks.get('PC-PLAN-START', 0):.0f} s to {marks.get('PC-PLAN-END', 0):.0f} s "
              "of the guest's uptime)", flush=True)
        return lines

    def _prepare(self, folder: str, configs: list) -> dict:
        """Each configuration's base image: a fresh file system holding the input."""
        bases, disks, steps = {}, [], []
        for n, config in enumerate(configs):
            mib, mkfs, _ = self.file_systems[config.fs]
            image, transfer = os.path.join(folder, f"base-{n}.img"), os.path.join(folder, f"base-{n}.tar")
            with open(image, "wb") as out:
                out.truncate(mib << 20)
            subprocess.run(mkfs + MKFS_OPTIONS.get(config.fs, []) + [image], check=True, capture_output=True)
            data = self.payloads.input_of(config)
            with tarfile.open(transfer, "w", format=tarfile.USTAR_FORMAT) as archive:
                entry = tarfile.TarInfo(config.input_name)
                entry.size = len(data)
                entry.mode = 0o644 if config.job == "encrypt" else 0o444
                archive.addfile(entry, io.BytesIO(data))
            bases[config] = image
            disks += [NamedDisk(image, f"b{n}"), NamedDisk(transfer, f"t{n}")]
            steps.append(("prep", config.fs, f"b{n}", f"t{n}"))
        lines = self._boot(folder, "prepare", steps, disks)
        for n, config in enumerate(configs):
            if f"PC-PREPARED b{n}" not in lines:
                raise RuntimeError(f"preparing {config} failed:\n" + "\n".join(lines[-20:]))
            os.remove(os.path.join(folder, f"base-{n}.tar"))
        return bases

    def _probe(self, folder: str, configs: list, bases: dict) -> dict:
        """Where each configuration's job puts its output: its extents on a
        copy of the base image, which the cases' copies equal bit for bit
        (ext4 lays out even the same input differently from one unpacking
        to the next)."""
        disks, steps = [], []
        for n, config in enumerate(configs):
            image = os.path.join(folder, f"probe-{n}.img")
            copy_sparse(bases[config], image)
            disks.append(NamedDisk(image, f"p{n}"))
            steps.append(("probe", config.fs, f"p{n}", config.job, config.input_name, config.output_name))
        lines = self._boot(folder, "probe", steps, disks) if steps else []
        extents = {}
        for n, config in enumerate(configs):
            outcome = next((line for line in lines if line.startswith(f"PC-CASE p{n} ")), "")
            if " succeeded" not in outcome:
                raise RuntimeError(f"the probe of {config} did not succeed: {outcome or 'no outcome'}")
            extents[config] = parse_extents(line.split(maxsplit=2)[2] for line in lines
                                            if line.startswith(f"PC-EXTENT p{n} "))
            os.remove(os.path.join(folder, f"probe-{n}.img"))
        return extents

    def _run_jobs(self, folder: str, cases: list, images: dict) -> None:
        disks, steps = [], []
        for case in cases:
            disks.append(NamedDisk(images[case.id], f"c{case.id}"))
            config = case.config
            if case.kind == "saved":
                steps.append(("saved_job", config.fs, f"c{case.id}", case.id, config.input_name))
            else:
                steps.append(("fault_job", config.fs, f"c{case.id}", case.id, config.job,
                              config.input_name, config.output_name, case.driver_option, *case.table))
        lines = self._boot(folder, "jobs", steps, disks)
        for case in cases:
            for line in lines:
                words = line.split(maxsplit=2) + ["", ""]
                if words[1] != str(case.id):
                    continue
                if words[0] == "PC-CASE":
                    case.outcome = words[2]
                elif words[0] == "PC-TOOK":
                    case.seconds = float(words[2])
                elif words[0] == "PC-SAVED-CASE":
                    case.saved_version = int(words[2].split()[-1]) if words[2].split() else 0
                elif words[0] == "PC-KERNEL":
                    case.kernel.append(words[2])
                elif words[0] == "PC-EXTENT":
                    case.extents.append(words[2])

    def _check(self, folder: str, cases: list, images: dict) -> None:
        export = os.path.join(folder, "export.img")
        with open(export, "wb") as out:
            # Room for each case's input and output; whole MiB, as qemu's direct I/O needs.
            mib = sum(2 * case.config.size_mib + 8 for case in cases)
            out.truncate(mib << 20)
        disks = [NamedDisk(images[case.id], f"c{case.id}") for case in cases] + [NamedDisk(export, "export")]
        steps = [("check_case", case.config.fs, f"c{case.id}", case.id, *case.table) for case in cases]
        steps.append(("export_checked", "export"))
        lines = self._boot(folder, "check", steps, disks)
        files = read_export(export) if "PC-EXPORTED ok" in lines else {}
        for case in cases:
            if "PC-EXPORTED ok" not in lines:
                case.violations.append("the checking boot could not export the files")
            for line in lines:
                if line.startswith(f"PC-CHECK {case.id} "):
                    case.violations.append(f"the checking boot: {line.split(maxsplit=2)[2]}")
            case.violations += self.fsck(case.config.fs, images[case.id])
            case.violations += self.judge(case, files.get(str(case.id), {}))
            os.remove(images[case.id])
        os.remove(export)

    # -- the promises -------------------------------------------------------------

    def _output_state(self, config: Config, data) -> str:
        """"complete", or what is wrong with the output."""
        if data is None:
            return "not a file"
        plain = self.payloads.plain(config.size_mib)
        if config.job == "decrypt":
            return "complete" if data == plain else differences(data, plain)
        try:
            return "complete" if self.payloads.fernet.decrypt(data) == plain else "decrypts to other bytes"
        except Exception:  # InvalidToken: its HMAC or its base64 is broken
            return f"its token does not decrypt ({self.describe(data)})"

    def judge(self, case: Case, files: dict) -> list:
        config = case.config
        status, _, text = case.outcome.partition(" ")
        original = self.payloads.input_of(config)
        expected_input = saved_version(original, case.saved_version) if case.kind == "saved" else original
        input_data = files.pop(config.input_name, None)
        output_present = config.output_name in files
        output_data = files.pop(config.output_name, None)
        violations = [f"left over: {name} ({self.describe(data)})" for name, data in sorted(files.items())]
        if status == "failed":
            violations += self._failure_promises(case, text, input_data, expected_input, output_present)
        elif status == "succeeded" and case.kind == "saved":
            violations.append(f"the change was missed: the job succeeded while the input was saved again "
                              f"and again; the newest version ({case.saved_version}) is "
                              + ("gone" if input_data is None else "still there"))
        elif status == "succeeded":
            state = self._output_state(config, output_data)
            if state == "complete":
                violations.append("the fault missed the output: the job succeeded and its output reads "
                                  "back intact, so nothing was tested (the output's extents, in "
                                  f"sectors: {'; '.join(case.extents)}; the table: {'; '.join(case.table)})")
            else:
                violations.append(f"the job succeeded, but after the reboot {config.output_name} is not "
                                  f"what was written: {state}")
            if input_data is not None:
                violations.append(f"the job succeeded, but the input {config.input_name} is still there")
        else:
            violations.append(f"the job ended: {case.outcome or 'no outcome reported'}")
        case.note = f"job {status or 'unknown'}" + (f": {text}" if text else "")
        return violations

    def _failure_promises(self, case: Case, text: str, input_data, expected_input: bytes,
                          output_present: bool) -> list:
        config = case.config
        output_path, input_path = f'"/mnt/{config.output_name}"', f'"/mnt/{config.input_name}"'
        violations = []
        if case.kind == "saved":
            wanted = f"Cannot {config.job} {input_path}: it changed while it was being read"
            if case.saved_version == 0:
                violations.append("the saver never saved the input")
        elif case.kind in LYING:
            wanted = (f"Cannot write {output_path}: the disk did not give back what was written; "
                      "nothing was deleted")
        else:
            wanted = f"Cannot write {output_path}"
        if wanted not in text:
            violations.append(f"the failure text is not '{wanted}…': {text}")
        if input_data is None:
            violations.append(f"the job failed, and the input {config.input_name} is gone")
        elif input_data != expected_input:
            what = f"the newest version saved ({case.saved_version})" if case.kind == "saved" else "as it was"
            violations.append(f"the input {config.input_name} is not {what}: "
                              f"{differences(input_data, expected_input)}")
        if output_present:
            violations.append(f"the job failed, and {config.output_name} is there")
        return violations


def copy_sparse(source: str, target: str) -> None:
    subprocess.run(["cp", "--sparse=always", source, target], check=True)


def read_export(export: str) -> dict:
    """{case id: {name: bytes, or None for what is no file}}."""
    cases = {}
    with tarfile.open(export, "r:") as archive:
        for member in archive:
            parts = member.name.removeprefix("./").split("/", 1)
            if len(parts) < 2 or not parts[1] or parts[1].split("/")[0] == "lost+found":
                continue
            data = archive.extractfile(member).read() if member.isfile() else None
            cases.setdefault(parts[0], {})[parts[1]] = data
    return cases


KIND_TEXT = {
    "error": "writes to a band of its output fail",
    "drop": "the disk drops a band's writes",
    "corrupt": "the disk alters a band's writes",
    "fake": "a fake-capacity stick",
    "saved": "its input saved in place every ~20 ms",
}


def report(case: Case) -> None:
    what = KIND_TEXT[case.kind]
    if case.self_check:
        what = f"self-check, read back through the cache: {what}"
    verdict = "VIOLATED" if case.violations else "ok"
    print(f"  {case.config}, {what}: {verdict}; {case.note}; {case.seconds:.1f} s", flush=True)
    for line in case.kernel[:2]:
        print(f"      kernel: {line}", flush=True)
    for violation in case.violations:
        print(f"    - {violation}", flush=True)
