#!/usr/bin/python3
"""Makes the benchmark's photo-like 24-megapixel JPEGs (smooth colour fields with fine grain), in parallel.

  make_bench_photos.py folder count workers
"""
import os
import sys
from multiprocessing import Pool

import numpy as np
from PIL import Image

W, H = 6000, 4000


def make(i):
    path = os.path.join(sys.argv[1], "photo-%04d.jpg" % i)
    if os.path.exists(path):
        return
    rng = np.random.default_rng(i)
    coarse = rng.integers(0, 256, (12, 18, 3), dtype=np.uint8)
    field = Image.fromarray(coarse).resize((W, H), Image.BICUBIC)
    grain = rng.integers(-24, 25, (H, W, 1), dtype=np.int16)
    pixels = np.clip(np.asarray(field, dtype=np.int16) + grain, 0, 255).astype(np.uint8)
    tmp = path + ".tmp"
    Image.fromarray(pixels).save(tmp, "JPEG", quality=90)
    os.replace(tmp, path)


if __name__ == "__main__":
    with Pool(int(sys.argv[3])) as pool:
        pool.map(make, range(int(sys.argv[2])))
