#!/usr/bin/python3
"""A pass-through FUSE file system (faultfs.py's) whose writes fail while it is told to:
a disk that stops taking writes for a moment and then works again.

Usage: flakyfs.py BACKING MOUNTPOINT CONTROL_SOCKET

A client connects to CONTROL_SOCKET (a Unix stream socket), sends one line and
gets one line back, "ok <writes refused so far>":
  refuse [<start>-<end>,...]   from now on a write fails with EIO if it touches a
                               byte range [start, end) listed, or any write if
                               none is listed
  accept                       writes pass again
  count                        nothing changes
The answer comes once the switch is set: a write that starts after it sees it.
Every refused write is logged on standard error as
"flakyfs: EIO write <name> <offset>+<size>". Flushes (fsync) always pass: what the
disk refused is lost already.

The ranges let a test refuse only where one file's data lies: a file system that
cannot write its journal or its metadata (say, for a sync by anyone on the machine
meanwhile) gives up on itself as a whole, another failure than that of the file.

Meant to hold the image of a loop device: without a write-back cache of its own
(the default of this FUSE version), a refused write reaches the loop device at
once, and through it the file system on the image, as a failing disk would.
"""

import argparse
import errno
import socket
import sys
import threading

from fusepy import FUSE, FuseOSError

from faultfs import FaultFs


class FlakyFs(FaultFs):
    def __init__(self, backing: str) -> None:
        super().__init__(backing, None, None)
        self.switch = threading.Lock()
        self.refusing = False
        self.ranges: list[tuple[int, int]] = []
        self.refused = 0

    def refuse_now(self, path: str, offset: int, size: int) -> bool:
        end = offset + size
        with self.switch:
            if not self.refusing:
                return False
            if self.ranges and not any(offset < b and a < end for a, b in self.ranges):
                return False
            self.refused += 1
        print(f"flakyfs: EIO write {path.lstrip('/')} {offset}+{size}", file=sys.stderr,
              flush=True)
        return True

    def set_refusing(self, refusing: bool, ranges: list[tuple[int, int]] = ()) -> int:
        with self.switch:
            self.refusing = refusing
            self.ranges = list(ranges)
            return self.refused

    def write(self, path, data, offset, fh):
        if self.refuse_now(path, offset, len(data)):
            raise FuseOSError(errno.EIO)
        return super().write(path, data, offset, fh)


def parse_ranges(text: str) -> list[tuple[int, int]]:
    ranges = []
    for item in filter(None, text.split(",")):
        start, _, end = item.partition("-")
        ranges.append((int(start), int(end)))
    return ranges


def serve_control(fs: FlakyFs, listener: socket.socket) -> None:
    while True:
        connection, _ = listener.accept()
        with connection, connection.makefile("rw") as stream:
            command, _, argument = stream.readline().strip().partition(" ")
            try:
                ranges = parse_ranges(argument)
            except ValueError:
                stream.write(f"bad ranges {argument!r}\n")
                continue
            if command == "refuse":
                refused = fs.set_refusing(True, ranges)
            elif command == "accept":
                refused = fs.set_refusing(False)
            elif command == "count":
                with fs.switch:
                    refused = fs.refused
            else:
                stream.write(f"unknown command {command!r}\n")
                continue
            stream.write(f"ok {refused}\n")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("backing")
    parser.add_argument("mountpoint")
    parser.add_argument("control")
    args = parser.parse_args()
    operations = FlakyFs(args.backing)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(args.control)
    listener.listen()
    threading.Thread(target=serve_control, args=(operations, listener), daemon=True).start()
    # big_writes: the loop device's writes arrive in pieces of 128 KiB, not of one page.
    FUSE(operations, args.mountpoint, foreground=True, nothreads=True, fsname="flakyfs",
         big_writes=True)


if __name__ == "__main__":
    main()
