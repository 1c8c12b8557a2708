"""A read-only view of one file whose reads wait while a flag file exists, as reads wait on a
network file system whose server stopped answering. Runs in the foreground until it is killed.

    stalling_view.py SOURCE MOUNTPOINT FLAG

MOUNTPOINT then holds one file named as SOURCE, with its size and contents. Opening it and
reading its attributes never wait; only reads of its contents do, so a loader gets as far as its
first read of the file. It dies with the process that started it: a view left behind would
strand whatever reads it.
"""

import ctypes
import errno
import os
import signal
import stat
import sys
import time

from fusepy import FUSE, FuseOSError, Operations

PR_SET_PDEATHSIG = 1


class StallingView(Operations):
    def __init__(self, source, flag):
        self.name = "/" + os.path.basename(source)
        self.flag = flag
        self.fd = os.open(source, os.O_RDONLY)
        self.st = os.fstat(self.fd)

    def getattr(self, path, fh=None):
        if path == "/":
            return dict(st_mode=stat.S_IFDIR | 0o555, st_nlink=2)
        if path != self.name:
            raise FuseOSError(errno.ENOENT)
        return dict(
            st_mode=stat.S_IFREG | (self.st.st_mode & 0o555),
            st_nlink=1,
            st_size=self.st.st_size,
            st_mtime=self.st.st_mtime,
            st_ctime=self.st.st_ctime,
            st_atime=self.st.st_atime,
        )

    def readdir(self, path, fh):
        return [".", "..", self.name[1:]]

    def open(self, path, info):
        if path != self.name:
            raise FuseOSError(errno.ENOENT)
        if info.flags & (os.O_WRONLY | os.O_RDWR):
            raise FuseOSError(errno.EROFS)
        # Each read() goes to read() here and waits for its answer as a network file system's
        # does, beyond the reach of signals, SIGKILL included, once it is under way; through the
        # page cache the reader would wait for a page in a way SIGKILL ends.
        info.direct_io = 1
        return 0

    def read(self, path, size, offset, fh):
        while os.path.exists(self.flag):
            time.sleep(0.05)
        return os.pread(self.fd, size, offset)


def main():
    source, mountpoint, flag = sys.argv[1:]
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    FUSE(StallingView(source, flag), mountpoint, raw_fi=True, foreground=True, ro=True, nothreads=False)


if __name__ == "__main__":
    main()
