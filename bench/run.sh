#!/bin/sh
# Builds and runs bench_integrity, then measures the reference tools in the
# same run: "openssl speed -evp sha256" for SHA-256 and "zstd -b3" on the
# same 256 MiB of data for zstd decompression, and prints our throughput as
# ratios against them.
#
#   bench/run.sh            (BUILD_DIR defaults to build-bench in the tree)
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build-bench}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTOLVAR_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_integrity -j"$(nproc)" >/dev/null

echo "== bench_integrity (one core, GiB/s)"
"$build/bench/bench_integrity" --data-file "$work/data" | tee "$work/ours"

echo "== openssl speed -evp sha256"
openssl speed -mr -seconds 2 -bytes 1048576 -evp sha256 2>/dev/null >"$work/openssl"
# Machine-readable line: +F:<n>:sha256:<bytes per second>
ossl=$(awk -F: '/^\+F:/ {print $4 / 1073741824}' "$work/openssl")
echo "sha256 $ossl"

echo "== zstd -b3 (1 MiB chunks, like our blocks)"
# Progress is redrawn with CR; the last line with both speeds is the result.
zstd -b3 -i1 -B1048576 "$work/data" 2>&1 | tr '\r' '\n' | grep 'MB/s,.*MB/s' | tail -1 >"$work/zstd"
cat "$work/zstd"
# "..., <c> MB/s, <d> MB/s": zstd counts 1 MB as 10^6 bytes.
zdec=$(sed 's/.*, *\([0-9.]*\) MB\/s *$/\1/' "$work/zstd" | awk '{print $1 * 1000000 / 1073741824}')
echo "zstd_decompress $zdec"

ours() { awk -v k="$1" '$1 == k {print $2}' "$work/ours"; }
echo "== ratios (ours / reference)"
awk -v a="$(ours sha256)" -v b="$ossl" 'BEGIN {printf "sha256 over 256 MiB %.2f GiB/s vs openssl %.2f GiB/s: %.2f\n", a, b, a / b}'
awk -v a="$(ours sha256_hot)" -v b="$ossl" 'BEGIN {printf "sha256 on a cached 1 MiB piece %.2f GiB/s vs openssl %.2f GiB/s: %.2f\n", a, b, a / b}'
awk -v a="$(ours zstd_decompress)" -v b="$zdec" 'BEGIN {printf "zstd decompress %.2f GiB/s vs zstd -b3 %.2f GiB/s: %.2f\n", a, b, a / b}'
