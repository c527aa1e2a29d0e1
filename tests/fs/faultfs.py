#!/usr/bin/python3
"""A FUSE file system that passes through to a backing folder and fails chosen I/O.

Usage: faultfs.py BACKING MOUNTPOINT [--fail-read NAME@OFFSET] [--fail-output-at OFFSET]

--fail-read NAME@OFFSET   a read of file NAME (a name in the top folder) whose
                          range holds byte OFFSET fails with EIO: a bad sector
                          under the input.
--fail-output-at OFFSET   a read or write, of a file created through this mount,
                          whose range holds byte OFFSET fails with EIO: a bad
                          sector where the output lands. Reads count too, since
                          writing through a mapping makes the kernel read the
                          page first.

Runs in the foreground until unmounted. Every injected fault is logged on
standard error as "faultfs: EIO <op> <name> <offset>+<size>".
"""

import argparse
import errno
import os
import sys
import threading

from fusepy import FUSE, FuseOSError, Operations


class FaultFs(Operations):
    lock = None  # POSIX locks stay in the kernel

    def __init__(self, backing: str, fail_read: tuple[str, int] | None, fail_output_at: int | None):
        self.backing = os.path.realpath(backing)
        self.fail_read = fail_read
        self.fail_output_at = fail_output_at
        self.created: set[str] = set()
        self.created_lock = threading.Lock()

    def real(self, path: str) -> str:
        return os.path.join(self.backing, path.lstrip("/"))

    def inject(self, op: str, path: str, offset: int, size: int) -> None:
        name = path.lstrip("/")
        covers = lambda at: offset <= at < offset + max(size, 1)
        hit = self.fail_read is not None and op == "read" and name == self.fail_read[0]
        hit = hit and covers(self.fail_read[1])
        with self.created_lock:
            created = name in self.created
        hit = hit or (created and self.fail_output_at is not None and covers(self.fail_output_at))
        if hit:
            print(f"faultfs: EIO {op} {name} {offset}+{size}", file=sys.stderr, flush=True)
            raise FuseOSError(errno.EIO)

    # Names

    def getattr(self, path, fh=None):
        st = os.lstat(self.real(path))
        keys = ("st_mode", "st_nlink", "st_uid", "st_gid", "st_size", "st_atime", "st_mtime",
                "st_ctime", "st_ino", "st_blocks")
        return {key: getattr(st, key) for key in keys}

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self.real(path))

    def access(self, path, amode):
        if not os.access(self.real(path), amode):
            raise FuseOSError(errno.EACCES)

    def chmod(self, path, mode):
        os.chmod(self.real(path), mode)

    def chown(self, path, uid, gid):
        os.chown(self.real(path), uid, gid)

    def utimens(self, path, times=None):
        os.utime(self.real(path), times)

    def mkdir(self, path, mode):
        os.mkdir(self.real(path), mode)

    def rmdir(self, path):
        os.rmdir(self.real(path))

    def unlink(self, path):
        os.unlink(self.real(path))
        with self.created_lock:
            self.created.discard(path.lstrip("/"))

    def rename(self, old, new):
        os.rename(self.real(old), self.real(new))
        with self.created_lock:
            if old.lstrip("/") in self.created:
                self.created.discard(old.lstrip("/"))
                self.created.add(new.lstrip("/"))

    def link(self, target, source):
        os.link(self.real(source), self.real(target))

    def statfs(self, path):
        st = os.statvfs(self.real(path))
        keys = ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail", "f_ffree", "f_files",
                "f_flag", "f_frsize", "f_namemax")
        return {key: getattr(st, key) for key in keys}

    # Contents

    def create(self, path, mode, fi=None):
        fd = os.open(self.real(path), os.O_RDWR | os.O_CREAT | os.O_EXCL, mode)
        with self.created_lock:
            self.created.add(path.lstrip("/"))
        return fd

    def open(self, path, flags):
        return os.open(self.real(path), flags & ~os.O_APPEND)

    def read(self, path, size, offset, fh):
        self.inject("read", path, offset, size)
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        self.inject("write", path, offset, len(data))
        return os.pwrite(fh, data, offset)

    def truncate(self, path, length, fh=None):
        os.truncate(self.real(path), length)

    def flush(self, path, fh):
        pass

    def release(self, path, fh):
        os.close(fh)

    def fsync(self, path, datasync, fh):
        os.fsync(fh)

    def fsyncdir(self, path, datasync, fh):
        pass


def parse_read_fault(text: str) -> tuple[str, int]:
    name, _, offset = text.rpartition("@")
    return name, int(offset)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("backing")
    parser.add_argument("mountpoint")
    parser.add_argument("--fail-read", type=parse_read_fault)
    parser.add_argument("--fail-output-at", type=int)
    args = parser.parse_args()
    operations = FaultFs(args.backing, args.fail_read, args.fail_output_at)
    FUSE(operations, args.mountpoint, foreground=True, nothreads=True, fsname="faultfs")


if __name__ == "__main__":
    main()
