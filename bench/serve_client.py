#!/usr/bin/python3
"""Feeds files to one `zl-image serve --par N` child and times the replies.

  serve_client.py zl-image N max file...

Prints photos per second, the failures, the child's peak resident memory (VmHWM, read before end of input)
and its processor time (user + system) per photo.
"""
import json
import os
import subprocess
import sys
import threading
import time


def main():
    exe, par, mx, files = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
    child = subprocess.Popen([exe, "serve", "--par", par], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    lines = b"".join(json.dumps({"id": i, "path": f, "max": mx}).encode() + b"\n" for i, f in enumerate(files))
    start = time.monotonic()
    writer = threading.Thread(target=lambda: (child.stdin.write(lines), child.stdin.flush()))
    writer.start()
    failures = 0
    for _ in files:
        head = json.loads(child.stdout.readline())
        if "error" in head:
            failures += 1
            continue
        need = head["w"] * head["h"] * 3
        while need:
            need -= len(child.stdout.read(need))
    elapsed = time.monotonic() - start
    writer.join()
    with open("/proc/%d/status" % child.pid) as status:
        peak = next(l.split(":")[1].strip() for l in status if l.startswith("VmHWM"))
    with open("/proc/%d/stat" % child.pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
        cpu_s = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    child.stdin.close()
    code = child.wait()
    print("serve photos/s: %.1f" % (len(files) / elapsed))
    print("serve failures: %d, exit status %d" % (failures, code))
    print("serve peak memory (VmHWM): %s" % peak)
    print("serve cpu ms/photo: %.1f" % (cpu_s * 1000 / len(files)))


if __name__ == "__main__":
    main()
