#!/usr/bin/env bash
# Decode speed of the zl-image serve child against vipsthumbnail.
#
#   bench/zl_image_bench.sh [count] [folder]
#
# Makes `count` (default 200) 24-megapixel JPEGs in `folder` (default /tmp/zl-image-bench; kept between runs),
# decodes them all at max 1024 through one serve child with --par = number of cores, then runs
# `vipsthumbnail -s 1024` over the same files with the same parallelism (xargs -P), and prints photos per
# second for both, the ratio, and the serve child's peak resident memory. Uses the release build.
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
start=$(date +%s.%N)
ls "$folder"/in/*.jpg | xargs -P "$cores" -n "$per" vipsthumbnail -s 1024 -o "$folder/vips/%s.jpg"
end=$(date +%s.%N)
vips_rate=$(echo "$count / ($end - $start)" | bc -l)
start=$(date +%s.%N)
ls "$folder"/in/*.jpg | xargs -P "$cores" -n 1 vipsthumbnail -s 1024 -o "$folder/vips/%s.jpg"
end=$(date +%s.%N)
vips_rate1=$(echo "$count / ($end - $start)" | bc -l)
serve_rate=$(sed -n 's/^serve photos\/s: //p' "$folder/serve.txt")
printf 'vipsthumbnail photos/s: %.1f (xargs -P %d -n %d), %.1f (xargs -P %d -n 1)\n' "$vips_rate" "$cores" "$per" \
  "$vips_rate1" "$cores"
printf 'ratio serve / vipsthumbnail: %.2f (against -n %d), %.2f (against -n 1)\n' \
  "$(echo "$serve_rate / $vips_rate" | bc -l)" "$per" "$(echo "$serve_rate / $vips_rate1" | bc -l)"
