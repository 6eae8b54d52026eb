"""The far end of a test's link: runs COMMAND (velmora-reg serve) behind its
own standard streams and hands frames on both ways, as a link would. While
FOLDER/hold exists, the first frame whose operation is among the numbers it
holds (one line, commas between), and all that follow it, are held (FOLDER/held is made) until FOLDER/release exists; then
they go on, and only then does an end of input reach COMMAND, as a stalled
link hands on what it held before it closes. FOLDER/gone marks the end of
input while frames are held (the asker went), FOLDER/answered the first answer after a release;
answers nobody reads any more are dropped, so COMMAND's output stays open.

usage: far_link_relay.py FOLDER PIDS COMMAND... (COMMAND's pid is added to PIDS)
"""

import os
import select
import subprocess
import sys


def mark(folder, name):
    with open(os.path.join(folder, name), "w", encoding="ascii"):
        pass


def held_ops(folder):
    try:
        with open(os.path.join(folder, "hold"), encoding="ascii") as hold:
            return {int(op) for op in hold.read().split(",") if op.strip()}
    except (OSError, ValueError):
        return set()


def main():
    folder, pids = sys.argv[1], sys.argv[2]
    child = subprocess.Popen(sys.argv[3:], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
    with open(pids, "a", encoding="ascii") as listed:
        listed.write("%d\n" % child.pid)
    into, out = child.stdin.fileno(), child.stdout.fileno()
    pending = b""
    held = None
    released = False
    asker_open, reader_open = True, True
    while True:
        watched = [out] + ([0] if asker_open else [])
        ready, _, _ = select.select(watched, [], [], 0.05)
        if held is not None and os.path.exists(os.path.join(folder, "release")):
            try:
                os.write(into, b"".join(held))
            except OSError:
                pass
            held, released = None, True
        if 0 in ready:
            data = os.read(0, 65536)
            if not data:
                asker_open = False
                if held is not None:
                    mark(folder, "gone")
            pending += data
            while len(pending) >= 4 and len(pending) >= 4 + int.from_bytes(pending[:4], "little"):
                size = 4 + int.from_bytes(pending[:4], "little")
                frame, pending = pending[:size], pending[size:]
                if held is None and not released and size > 4 and frame[4] in held_ops(folder):
                    held = []
                    mark(folder, "held")
                if held is not None:
                    held.append(frame)
                else:
                    try:
                        os.write(into, frame)
                    except OSError:
                        pass
        if not asker_open and held is None and not child.stdin.closed:
            child.stdin.close()
        if out in ready:
            data = os.read(out, 65536)
            if not data:
                break
            if released:
                mark(folder, "answered")
            if reader_open:
                try:
                    os.write(1, data)
                except OSError:
                    reader_open = False
    sys.exit(child.wait())


if __name__ == "__main__":
    main()
