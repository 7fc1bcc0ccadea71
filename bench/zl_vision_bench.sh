#!/bin/bash
# Faces of generated 1024-pixel pictures through one zl-vision process (release build), sent as pixel
# requests the way the main program sends them: reports pictures per second and the helper's peak memory.
#   bench/zl_vision_bench.sh [pictures] [par]
# par defaults to the core's vision worker count for this machine: 2 below 4 CPUs, else min(CPUs / 2, 4).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
pictures=${1:-200}
cpus=$(nproc)
if [ -z "${2:-}" ]; then
  if [ "$cpus" -lt 4 ]; then par=2; else par=$(( cpus / 2 < 4 ? cpus / 2 : 4 )); fi
else
  par=$2
fi

(cd "$root" && cmake --preset release > /dev/null)
(cd "$root" && cmake --build --preset release --target zl-vision -j4 > /dev/null)
exe="$root/build/release/bin/zl-vision"

/usr/bin/python3 - "$exe" "$pictures" "$par" <<'PY'
import json, os, random, subprocess, sys, tempfile, threading, time
import numpy as np
from PIL import Image

exe, count, par = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
face = Image.open("/usr/lib/python3/dist-packages/skimage/data/astronaut.png").convert("RGB")
rng = random.Random(11)
W, H = 1024, 768

def picture(k):
    yy, xx = np.mgrid[0:H, 0:W].astype(np.float32)
    base = np.stack([xx / W * 200 + 30, yy / H * 180 + 40, (xx + yy) / (W + H) * 150 + 60], axis=2)
    noise = np.random.default_rng(k).normal(0, 12, (H, W, 3))
    img = Image.fromarray(np.clip(base + noise, 0, 255).astype(np.uint8))
    side = rng.randint(320, 700)
    img.paste(face.resize((side, side)), (rng.randint(0, W - side), rng.randint(0, H - side)))
    return img.tobytes()

distinct = [picture(k) for k in range(20)]
requests = [(json.dumps({"id": i + 1, "imgs": [[W, H]]}, separators=(",", ":")) + "\n").encode() + distinct[i % 20]
            for i in range(count)]

timing = tempfile.NamedTemporaryFile(delete=False).name
start = time.monotonic()
proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", timing, exe, "--par", str(par)],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
replies, faces, first = [], [0], [None]

def read():
    for line in proc.stdout:
        if first[0] is None:
            first[0] = time.monotonic()
        r = json.loads(line)
        replies.append(r["id"])
        faces[0] += sum(len(x.get("faces", [])) for x in r["results"])

reader = threading.Thread(target=read)
reader.start()
for req in requests:
    proc.stdin.write(req)
proc.stdin.close()
reader.join()
proc.wait()
end = time.monotonic()
peak_kb = int(open(timing).read().split()[-1])
os.unlink(timing)
assert len(replies) == count, f"{len(replies)} replies for {count} requests"
total = end - start
print(f"zl-vision --par {par}: {count} pictures of {W}x{H}, {faces[0]} faces")
print(f"  {total:.2f} s in all, {count / total:.1f} pictures/s (start-up and model load included)")
print(f"  first reply after {first[0] - start:.2f} s; after it {(count - 1) / (end - first[0]):.1f} pictures/s")
print(f"  peak memory of the helper process: {peak_kb / 1024:.0f} MiB")
PY
