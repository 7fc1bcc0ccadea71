#!/usr/bin/env bash
# Decode speed of the zl-image serve child against vipsthumbnail.
#
#   bench/zl_image_bench.sh [count] [folder]
#
# Makes `count` (default 200) 24-megapixel JPEGs in `folder` (default /tmp/zl-image-bench; kept between runs),
# decodes them all at max 1024 through one serve child with --par = number of cores, then runs
# `vipsthumbnail -s 1024` over the same files with the same parallelism (xargs -P), and prints photos per
# second for both, the ratio, the serve child's peak resident memory and the processor time per photo of both
# (a figure that a busy machine disturbs less than the wall clock). Uses the release build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
count=${1:-200}
folder=${2:-/tmp/zl-image-bench}
cores=$(nproc)

if [[ ! -x "$root/build/release/bin/zl-image" ]]; then
  cmake --preset release >/dev/null
fi
cmake --build --preset release --target zl-image >/dev/null

mkdir -p "$folder/in"
/usr/bin/python3 "$root/bench/make_bench_photos.py" "$folder/in" "$count" "$cores"
# Warm the page cache so both sides read from memory.
cat "$folder"/in/*.jpg >/dev/null

echo "files: $count JPEGs of 6000x4000, $(du -sh "$folder/in" | cut -f1) in all; cores: $cores"
/usr/bin/python3 "$root/bench/serve_client.py" "$root/build/release/bin/zl-image" "$cores" 1024 "$folder"/in/*.jpg \
  | tee "$folder/serve.txt"

rm -rf "$folder/vips" && mkdir -p "$folder/vips"
per=$(( (count + cores - 1) / cores ))
# Photos per second, and processor milliseconds per photo (user + system, all processes).
vips_run() {
  local n=$1 start end
  start=$(date +%s.%N)
  ls "$folder"/in/*.jpg | env ${2:-} /usr/bin/time -f "%U %S" -o "$folder/vips-time.txt" \
    xargs -P "$cores" -n "$n" vipsthumbnail -s 1024 -o "$folder/vips/%s.jpg"
  end=$(date +%s.%N)
  echo "$(echo "$count / ($end - $start)" | bc -l) $(awk -v c="$count" '{print ($1 + $2) * 1000 / c}' "$folder/vips-time.txt")"
}
read -r vips_rate vips_cpu < <(vips_run "$per")
read -r vips_rate1 vips_cpu1 < <(vips_run 1)
# The same thread count as the serve child: one worker thread in each of the `cores` processes.
read -r vips_rate_c1 vips_cpu_c1 < <(vips_run "$per" VIPS_CONCURRENCY=1)
serve_rate=$(sed -n 's/^serve photos\/s: //p' "$folder/serve.txt")
serve_cpu=$(sed -n 's/^serve cpu ms\/photo: //p' "$folder/serve.txt")
printf 'vipsthumbnail photos/s: %.1f (xargs -P %d -n %d), %.1f (xargs -P %d -n 1)\n' "$vips_rate" "$cores" "$per" \
  "$vips_rate1" "$cores"
printf 'vipsthumbnail cpu ms/photo: %.1f (-n %d), %.1f (-n 1)\n' "$vips_cpu" "$per" "$vips_cpu1"
printf 'vipsthumbnail with VIPS_CONCURRENCY=1, -n %d: %.1f photos/s, %.1f cpu ms/photo\n' "$per" "$vips_rate_c1" \
  "$vips_cpu_c1"
printf 'ratio serve / vipsthumbnail, photos/s: %.2f (against -n %d), %.2f (against -n 1)\n' \
  "$(echo "$serve_rate / $vips_rate" | bc -l)" "$per" "$(echo "$serve_rate / $vips_rate1" | bc -l)"
printf 'ratio serve / vipsthumbnail with VIPS_CONCURRENCY=1, photos/s: %.2f\n' "$(echo "$serve_rate / $vips_rate_c1" | bc -l)"
printf 'ratio vipsthumbnail / serve, cpu per photo: %.2f (against -n %d)\n' "$(echo "$vips_cpu / $serve_cpu" | bc -l)" "$per"
