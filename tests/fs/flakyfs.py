#!/usr/bin/python3
"""A pass-through FUSE file system (faultfs.py's) whose writes fail while it is told to:
a disk that stops taking writes for a moment and then works again.

Usage: flakyfs.py BACKING MOUNTPOINT CONTROL_SOCKET

A client connects to CONTROL_SOCKET (a Unix stream socket), sends one line and
gets one line back:
  refuse   from now on every write and fsync fails with EIO   -> "ok <refused so far>"
  accept   writes and fsyncs pass again                        -> "ok <refused so far>"
  count                                                        -> "ok <refused so far>"
The answer comes once the switch is set: a write that starts after it sees it.
Every refused call is logged on standard error as "flakyfs: EIO <op> <name> <offset>+<size>".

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
        self.refused = 0

    def refuse_now(self, op: str, path: str, offset: int, size: int) -> bool:
        with self.switch:
            if not self.refusing:
                return False
            self.refused += 1
        print(f"flakyfs: EIO {op} {path.lstrip('/')} {offset}+{size}", file=sys.stderr, flush=True)
        return True

    def set_refusing(self, refusing: bool) -> int:
        with self.switch:
            self.refusing = refusing
            return self.refused

    def write(self, path, data, offset, fh):
        if self.refuse_now("write", path, offset, len(data)):
            raise FuseOSError(errno.EIO)
        return super().write(path, data, offset, fh)

    def fsync(self, path, datasync, fh):
        if self.refuse_now("fsync", path, 0, 0):
            raise FuseOSError(errno.EIO)
        return super().fsync(path, datasync, fh)


def serve_control(fs: FlakyFs, listener: socket.socket) -> None:
    commands = {"refuse": lambda: fs.set_refusing(True), "accept": lambda: fs.set_refusing(False)}
    while True:
        connection, _ = listener.accept()
        with connection, connection.makefile("rw") as stream:
            command = stream.readline().strip()
            if command in commands:
                refused = commands[command]()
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
