#!/bin/bash
# Faces of generated 1024-pixel pictures through one zl-vision process (release build), sent as pixel
# requests the way the main program sends them: reports pictures per second, the helper's processor time per
# picture (in all, and after its first reply: without start-up and the model loads; its detection and landmark
# stages) and its peak memory, for pictures that each show one face and for the same pictures without it; the
# difference is what a face costs.
#   bench/zl_vision_bench.sh [pictures] [par]
# par defaults to the core's vision worker count for this machine: 2 below 4 CPUs, else min(CPUs / 2, 4).
# ZL_VISION_EXE=path times that program instead of building the tree's own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
pictures=${1:-200}
cpus=$(nproc)
if [ -z "${2:-}" ]; then
  if [ "$cpus" -lt 4 ]; then par=2; else par=$(( cpus / 2 < 4 ? cpus / 2 : 4 )); fi
else
  par=$2
fi

exe=${ZL_VISION_EXE:-}
if [ -z "$exe" ]; then
  (cd "$root" && cmake --preset release > /dev/null)
  (cd "$root" && cmake --build --preset release --target zl-vision -j4 > /dev/null)
  exe="$root/build/release/bin/zl-vision"
fi

/usr/bin/python3 - "$exe" "$pictures" "$par" <<'PY'
import json, os, random, subprocess, sys, tempfile, threading, time
import numpy as np
from PIL import Image

exe, count, par = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
face = Image.open("/usr/lib/python3/dist-packages/skimage/data/astronaut.png").convert("RGB")
W, H = 1024, 768

def picture(k, rng, with_face):
    yy, xx = np.mgrid[0:H, 0:W].astype(np.float32)
    base = np.stack([xx / W * 200 + 30, yy / H * 180 + 40, (xx + yy) / (W + H) * 150 + 60], axis=2)
    noise = np.random.default_rng(k).normal(0, 12, (H, W, 3))
    img = Image.fromarray(np.clip(base + noise, 0, 255).astype(np.uint8))
    side = rng.randint(320, 700)
    at = (rng.randint(0, W - side), rng.randint(0, H - side))
    if with_face:
        img.paste(face.resize((side, side)), at)
    return img.tobytes()

def run(with_face):
    rng = random.Random(11)
    distinct = [picture(k, rng, with_face) for k in range(20)]
    requests = [(json.dumps({"id": i + 1, "imgs": [[W, H]]}, separators=(",", ":")) + "\n").encode() + distinct[i % 20]
                for i in range(count)]
    timing = tempfile.NamedTemporaryFile(delete=False).name
    start = time.monotonic()
    # Under time(1): the helper's own peak memory, not that of this process's copy before it runs the helper.
    proc = subprocess.Popen(["/usr/bin/time", "-f", "%M %U %S", "-o", timing, exe, "--par", str(par)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=dict(os.environ, ZL_VISION_STAGES="1"))
    replies, faces, first, stages = [], [0], [None], [0.0, 0.0]
    first_cpu = [0.0]

    def read():
        for line in proc.stdout:
            if first[0] is None:
                first[0] = time.monotonic()
                # The helper's processor time so far: start-up, the model loads and the first pictures.
                helper = open(f"/proc/{proc.pid}/task/{proc.pid}/children").read().split()[0]
                fields = open(f"/proc/{helper}/stat").read().rsplit(")", 1)[1].split()
                first_cpu[0] = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
            r = json.loads(line)
            replies.append(r["id"])
            faces[0] += sum(len(x.get("faces", [])) for x in r["results"])

    def read_stages():
        for line in proc.stderr:
            p = line.decode().split()
            if p[:2] == ["zl-vision:", "detection"]:
                stages[0] += float(p[2])
                stages[1] += float(p[5])

    threads = [threading.Thread(target=read), threading.Thread(target=read_stages)]
    for t in threads:
        t.start()
    for req in requests:
        proc.stdin.write(req)
    proc.stdin.close()
    for t in threads:
        t.join()
    proc.wait()
    end = time.monotonic()
    peak_kb, user, system = open(timing).read().split()[-3:]
    os.unlink(timing)
    assert len(replies) == count, f"{len(replies)} replies for {count} requests"
    total = end - start
    cpu = float(user) + float(system)
    cpu_ms = cpu * 1000 / count
    after_first_ms = (cpu - first_cpu[0]) * 1000 / (count - 1)
    print(f"zl-vision --par {par}: {count} pictures of {W}x{H} {'with' if with_face else 'without'} a face, "
          f"{faces[0]} faces")
    print(f"  {total:.2f} s in all, {count / total:.1f} pictures/s (start-up and model load included)")
    print(f"  first reply after {first[0] - start:.2f} s; after it {(count - 1) / (end - first[0]):.1f} pictures/s")
    print(f"  processor time: {cpu_ms:.1f} ms/picture in all, {after_first_ms:.1f} ms/picture after the first reply; "
          f"detection {stages[0] / count:.1f} ms/picture (its boxes' confirmation included), landmarks "
          f"{stages[1] / count:.1f} ms/picture")
    print(f"  peak memory of the helper process: {int(peak_kb) / 1024:.0f} MiB")
    return after_first_ms, faces[0]

with_face, found = run(True)
without, _ = run(False)
print(f"a face costs {(with_face - without) * count / max(found, 1):.1f} ms of processor time after the first reply "
      f"(load average {' '.join(open('/proc/loadavg').read().split()[:3])})")
PY
