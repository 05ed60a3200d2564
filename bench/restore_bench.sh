#!/bin/bash
# Restore benchmark: restores a FULL + INC chain (2 MiB blocks, zstd level 3)
# onto a file in the build directory with the default thread count, plain and
# sealed with AES-256-GCM (also with --verify), and measures the reference
# tools on the same image in the same run, alternating, several rounds:
#   dd     dd if=<image> of=<out> bs=4M conv=fsync   (the copy limit)
#   cp     cp <image> <out>, then sync
#   zstd   zstd -d -T0 of the image compressed with zstd -3 -T0, then sync
#   qemu   qemu-img convert -m 16 -W -O raw of a zstd-compressed qcow2, then
#          sync (only when qemu-img is installed: Debian's qemu-utils)
# The server road restores the same chains (by --uuid of the INC) from the
# test storage server (tolvar_test_server) over TLS on loopback, in the same
# rounds; the server's process is not timed.
# Every output is compared with the image. Prints medians, MiB/s, CPU
# seconds, peak RSS and the ratios to dd and to zstd; then the server road's
# time relative to the local restore, the most range requests the server saw
# outstanding, and the memory bound of a server restore beside its RSS.
#
#   bench/restore_bench.sh          SIZE_MIB (512), ROUNDS (3), BUILD_DIR
#                                   (build-restore-bench in the tree)
# The images and chains are cached in $BUILD_DIR/restore-bench-cache.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build-restore-bench}
size_mib=${SIZE_MIB:-512}
rounds=${ROUNDS:-3}
cache=$build/restore-bench-cache/$size_mib
out=$build/restore-bench-out.img
timing=$build/restore-bench-times

cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target tolvar_restore tolvar_mkchain tolvar_test_server -j"$(nproc)" >/dev/null
mkdir -p "$cache"

# Two versions of the image: 1 MiB pieces, about half compressible text,
# a quarter random and a quarter zeros; the second changes about 10% of them.
make_images() {
    python3 - "$cache/v1.img" "$cache/v2.img" "$size_mib" <<'EOF'
import os, random, sys
v1, v2, mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
piece = 1 << 20
# Text-like bytes: a 16-letter alphabet, about 2:1 under zstd.
table = bytes.maketrans(bytes(range(256)), b"etaoin shrdlu\n.," * 16)
def data(kind):
    if kind == 0:
        return bytes(piece)
    raw = os.urandom(piece)
    return raw if kind == 1 else raw.translate(table)
rng = random.Random(1)
kinds = [rng.choice((0, 1, 2, 2)) for _ in range(mib)]
with open(v1, "wb") as f:
    for k in kinds:
        f.write(data(k))
with open(v1, "rb") as src, open(v2, "wb") as dst:
    for k in kinds:
        block = src.read(piece)
        dst.write(data(rng.choice((0, 1, 2, 2))) if rng.random() < 0.1 else block)
EOF
}

if [ ! -s "$cache/v2.img" ]; then
    echo "== making a $size_mib MiB image and a changed version (cached)"
    make_images
fi
if [ ! -s "$cache/key.hex" ]; then
    openssl rand -hex 32 >"$cache/key.hex"
fi
for kind in plain aes; do
    if [ ! -s "$cache/$kind.chain" ]; then
        echo "== writing the $kind FULL + INC chain (cached)"
        rm -rf "$cache/$kind"
        mkdir -p "$cache/$kind"
        cipher=none
        [ "$kind" = aes ] && cipher=aes
        "$build/tolvar_mkchain" --dir "$cache/$kind" --name bench --block-size 2097152 \
            --codec zstd --level 3 --cipher "$cipher" --key-file "$cache/key.hex" \
            FULL="$cache/v1.img" INC="$cache/v2.img" | tail -1 >"$cache/$kind.chain"
    fi
done
if [ ! -s "$cache/v2.img.zst" ]; then
    zstd -q -3 -T0 -f "$cache/v2.img" -o "$cache/v2.img.zst"
fi
have_qemu=0
if command -v qemu-img >/dev/null; then
    have_qemu=1
    if [ ! -s "$cache/v2.qcow2" ]; then
        qemu-img convert -O qcow2 -c -o compression_type=zstd "$cache/v2.img" "$cache/v2.qcow2"
    fi
fi

img=$cache/v2.img
plain_meta=$(cat "$cache/plain.chain")
aes_meta=$(cat "$cache/aes.chain")
tools="dd cp zstd"
[ "$have_qemu" = 1 ] && tools="$tools qemu"
tools="$tools tolvar tolvar_aes tolvar_aes_verify tolvar_server tolvar_server_aes"

# The server road: server directories "plain" and "aes" are the chain
# folders under $cache. The backup UUID sits at offset 20 of a header.
uuid_of() { od -An -tx1 -j20 -N16 "$1" | tr -d ' \n'; }
plain_uuid=$(uuid_of "$plain_meta")
aes_uuid=$(uuid_of "$aes_meta")
[ -s "$cache/api.key" ] || openssl rand -hex 16 >"$cache/api.key"
server_info=$build/restore-bench-server.info
"$build/tolvar_test_server" --root "$cache" --api-key-file "$cache/api.key" >"$server_info" &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
    grep -q '^port ' "$server_info" && break
    sleep 0.1
done
server_ca=$(awk '$1 == "ca" {print $2}' "$server_info")
server_addr=127.0.0.1:$(awk '$1 == "port" {print $2}' "$server_info")
[ -n "$server_ca" ] || { echo "the test server did not start" >&2; exit 1; }

run_tool() {
    case $1 in
        dd) dd if="$img" of="$out" bs=4M conv=fsync status=none ;;
        cp) cp "$img" "$out" && sync "$out" ;;
        zstd) zstd -q -d -T0 -f "$cache/v2.img.zst" -o "$out" && sync "$out" ;;
        qemu) qemu-img convert -m 16 -W -O raw "$cache/v2.qcow2" "$out" && sync "$out" ;;
        tolvar) "$build/tolvar_restore" --meta "$plain_meta" --target "$out" --no-progress 2>/dev/null ;;
        tolvar_aes) "$build/tolvar_restore" --meta "$aes_meta" --target "$out" --no-progress \
            --decrypt-key-file "$cache/key.hex" 2>/dev/null ;;
        tolvar_aes_verify) "$build/tolvar_restore" --meta "$aes_meta" --target "$out" --no-progress \
            --decrypt-key-file "$cache/key.hex" --verify 2>/dev/null ;;
        tolvar_server) "$build/tolvar_restore" --server "$server_addr" --server-dir plain \
            --tls-ca "$server_ca" --api-key "file:$cache/api.key" --uuid "$plain_uuid" \
            --target "$out" --no-progress 2>/dev/null ;;
        tolvar_server_aes) "$build/tolvar_restore" --server "$server_addr" --server-dir aes \
            --tls-ca "$server_ca" --api-key "file:$cache/api.key" --uuid "$aes_uuid" \
            --target "$out" --no-progress --decrypt-key-file "$cache/key.hex" 2>/dev/null ;;
    esac
}
export -f run_tool
export img out cache build plain_meta aes_meta server_addr server_ca plain_uuid aes_uuid

rm -rf "$timing"
mkdir -p "$timing"
echo "== $rounds rounds, alternating: $tools"
# Each round runs the tools in a fresh random order. Writing a fresh file
# right after a large one was deleted is sometimes several times slower on a
# virtual machine (the freed memory comes back slowly); a fixed order, even
# rotated, keeps charging that to whichever tool follows a given one.
read -r -a tool_list <<<"$tools"
for round in $(seq "$rounds"); do
    for t in $(printf '%s\n' "${tool_list[@]}" | shuf); do
        rm -f "$out"
        sync
        /usr/bin/time -f "%e %U %S %M" -o "$timing/$t.$round" bash -c "run_tool $t"
        if ! cmp -s "$img" "$out"; then
            echo "$t: output differs from the image" >&2
            exit 1
        fi
    done
done
rm -f "$out"

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
col() { for r in $(seq "$rounds"); do awk -v c="$2" '{print $c}' "$timing/$1.$r"; done | median; }

dd_s=$(col dd 1)
zstd_s=$(col zstd 1)
printf "\n%-18s %9s %9s %9s %10s %8s %8s\n" tool "median s" "MiB/s" "CPU s" "RSS MiB" "x dd" "x zstd"
for t in $tools; do
    s=$(col "$t" 1)
    cpu=$(for r in $(seq "$rounds"); do awk '{print $2 + $3}' "$timing/$t.$r"; done | median)
    rss=$(col "$t" 4)
    awk -v t="$t" -v s="$s" -v cpu="$cpu" -v rss="$rss" -v mib="$size_mib" -v dd="$dd_s" -v z="$zstd_s" \
        'BEGIN {printf "%-18s %9.2f %9.0f %9.2f %10.1f %8.2f %8.2f\n", t, s, mib / s, cpu, rss / 1024, s / dd, s / z}'
done
echo "(x dd, x zstd: time relative to that tool's; below 1 is faster)"

# The server road against the local restore of the same chain.
kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
trap - EXIT
local_s=$(col tolvar 1)
server_s=$(col tolvar_server 1)
local_aes_s=$(col tolvar_aes 1)
server_aes_s=$(col tolvar_server_aes 1)
awk -v l="$local_s" -v s="$server_s" -v la="$local_aes_s" -v sa="$server_aes_s" 'BEGIN {
    printf "\nserver road: plain %.2f x the local restore, aes %.2f x (target: at most 1.50)\n", s / l, sa / la }'
echo "most range requests outstanding at the server: $(awk '$1 == "max_outstanding" {print $2}' "$server_info") (at most 8)"
# What a server restore may hold beyond the program, the chain and the
# merged index: 128 queued blocks (stored size at most block + 28), the
# fetch thread's 4 MiB reply buffer and the range it is cutting into items,
# and per worker its stored, raw and plain buffers and the item in hand.
block=2097152
workers=$(nproc)
awk -v b="$block" -v w="$workers" -v rss="$(col tolvar_server_aes 4)" -v size="$size_mib" 'BEGIN {
    bound = 128 * (b + 28) + 2 * 4194320 + w * 4 * (b + 28)
    printf "server restore (aes), %d MiB image: peak RSS %.1f MiB; queue + reply + %d workers bound %.1f MiB\n",
        size, rss / 1024, w, bound / 1048576 }'
