"""Reads the log that qemu's blklogwrites driver keeps of a guest's disk (the
dm-log-writes format) and rebuilds the disk as it stood at each flush.

The log's first sector holds its header (rewritten at every flush, so a killed
qemu leaves a log complete up to its last flush); each entry is one sector of
header followed by the sectors it wrote. A flush entry carries no data.
Applying the entries up to a flush onto the starting image gives the disk that
a cut right after that flush leaves, whatever the disk's volatile cache held.
"""

import dataclasses
import struct

MAGIC = 0x6A736677736872
FLUSH = 1 << 0
DISCARD = 1 << 2
SUPER = struct.Struct("<QQQI")
ENTRY = struct.Struct("<QQQQ")


@dataclasses.dataclass
class Entry:
    sector: int
    sectors: int
    flags: int
    data_offset: int  # in the log file


def read_entries(log_path: str):
    """Returns (sector size, entries) of a complete log."""
    with open(log_path, "rb") as log:
        magic, version, count, sector_size = SUPER.unpack(log.read(SUPER.size))
        if magic != MAGIC or version != 1:
            raise ValueError(f"{log_path}: not a blklogwrites log (magic {magic:#x}, version {version})")
        entries = []
        offset = sector_size
        for _ in range(count):
            log.seek(offset)
            sector, sectors, flags, _ = ENTRY.unpack(log.read(ENTRY.size))
            entries.append(Entry(sector, sectors, flags, offset + sector_size))
            # qemu leaves data_len at 0: a write's data is its sectors; a discard has none.
            offset += sector_size * (1 if flags & DISCARD else 1 + sectors)
        return sector_size, entries


def flush_points(entries) -> list:
    """Indexes of the flushes that follow at least one write since the last one."""
    points, written = [], False
    for index, entry in enumerate(entries):
        if entry.flags & FLUSH and written:
            points.append(index)
            written = False
        elif entry.sectors:
            written = True
    return points


def apply(log_path: str, sector_size: int, entries, image_path: str) -> None:
    """Writes `entries` onto the image, in order (discards are left as they were)."""
    with open(log_path, "rb") as log, open(image_path, "r+b") as image:
        for entry in entries:
            if not entry.sectors or entry.flags & DISCARD:
                continue
            log.seek(entry.data_offset)
            image.seek(entry.sector * sector_size)
            image.write(log.read(entry.sectors * sector_size))
