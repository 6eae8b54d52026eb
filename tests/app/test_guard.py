"""Ends what a test process started if the test itself ends without saying
so (killed at its time-out, crashed): every process below PID, noted as
it appears, or with FOLDER in its environment, is killed, and FOLDER and
the test's shared memory go. A line
"done" on standard input before its end means the test ended its own.

usage: test_guard.py PID FOLDER
"""

import os
import select
import shutil
import signal
import sys
import time


def parents():
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name, encoding="latin-1") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        found[int(name)] = int(fields[1])
    return found


def note(root, kept):
    """Opens a pidfd on each process below root or below one already kept."""
    for pid, parent in parents().items():
        if pid in kept or pid == os.getpid() or (parent != root and parent not in kept):
            continue
        try:
            handle = os.pidfd_open(pid)
        except OSError:
            continue
        kept[pid] = handle


def main():
    root, folder = int(sys.argv[1]), sys.argv[2]
    test = os.pidfd_open(root)
    kept = {}
    said = b""
    while True:
        ready, _, _ = select.select([0, test], [], [], 0.25)
        if 0 in ready:
            data = os.read(0, 64)
            said += data
            if b"done" in said:
                return
            if not data:
                break
        if test in ready:
            break
        note(root, kept)
    # Once the test has gone, what it started comes to another parent: the
    # pidfds taken meanwhile still name each one, and one started since is
    # known by the folder named in the environment it inherited.
    marker = folder.encode()
    for _ in range(100):
        note(root, kept)
        for pid in parents():
            if pid in kept or pid == os.getpid():
                continue
            try:
                with open("/proc/%d/environ" % pid, "rb") as environ:
                    if marker not in environ.read():
                        continue
                kept[pid] = os.pidfd_open(pid)
            except OSError:
                continue
        for handle in kept.values():
            try:
                signal.pidfd_send_signal(handle, signal.SIGKILL)
            except OSError:
                pass
        if all(select.select([handle], [], [], 0)[0] for handle in kept.values()):
            shutil.rmtree(folder, ignore_errors=True)
            if not os.path.exists(folder):
                break
        time.sleep(0.1)
    for name in os.listdir("/dev/shm"):
        if name.startswith("vfar%d." % root) or name.startswith("vapp%dx" % root):
            try:
                os.remove(os.path.join("/dev/shm", name))
            except OSError:
                pass


if __name__ == "__main__":
    main()
