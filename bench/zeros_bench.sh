#!/bin/bash
# Zeros benchmark: mostly empty disks, whose restore is mostly zero blocks.
# A FULL at 2 MiB blocks (zstd) whose only data is a few dozen blocks:
#   new      a 64 GiB image into a new file, against
#   assumed  the same with --assume-zeroed (the zero blocks not even looked at)
#   again    the same restore again into its own output (a rerun after an
#            interruption), with the output's allocated size beside the data
#   loop     a 4 GiB image onto a loop device, against
#   loop_dd  dd if=<image> of=<loop device> bs=4M conv=fsync of the same image
#            (a device is written in full, zeros included)
# Every output is compared with its image: the files by their data extents
# (SEEK_DATA; holes read as zeros), the device by cmp. Before each timed
# command its inputs are read once (the machine may be a VM that pages out
# file data left idle), then a scratch file of 1.5 times what the output
# holds (its data for the sparse files, the whole device for the loop rows)
# is written and deleted, without a sync (the VM may report free pages to its
# host). Rounds run the commands in a fresh random order ("again" follows a
# restore into a new file). The table gives medians of the wall time and of
# the CPU time (user + system). The loop rows need root and a loop device.
#
#   bench/zeros_bench.sh     ROUNDS (3), THREADS (8), BUILD_DIR (build-restore-bench),
#                            BASE_RESTORE (another tolvar_restore: its rows
#                            base_new and base_loop run in the same rounds)
# The images and chains are cached in $BUILD_DIR/zeros-bench-cache (making the
# 64 GiB chain reads 64 GiB of holes once); outputs and scratch are removed.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build-restore-bench}
rounds=${ROUNDS:-3}
threads=${THREADS:-8}
cache=$build/zeros-bench-cache
out=$build/zeros-bench-out.img
backing=$build/zeros-bench-loop.img
scratch=$build/zeros-bench-scratch
timing=$build/zeros-bench-times

cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target tolvar_restore tolvar_mkchain -j"$(nproc)" >/dev/null
mkdir -p "$cache"

# A sparse image of gib GiB with blocks 2 MiB blocks of data at places drawn
# by seed: each half random, a quarter zeros, a quarter text.
make_image() {
    python3 - "$1" "$2" "$3" "$4" <<'EOF'
import os, random, sys
path, gib, blocks, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
bs = 2 << 20
rng = random.Random(seed)
with open(path, "wb") as f:
    f.truncate(gib << 30)
    for b in rng.sample(range((gib << 30) // bs), blocks):
        f.seek(b * bs)
        f.write(os.urandom(bs // 2) + bytes(bs // 4) + b"text" * (bs // 16))
EOF
}
for spec in "64 40 5" "4 20 6"; do
    read -r gib blocks seed <<<"$spec"
    if [ ! -s "$cache/z$gib.chain" ]; then
        echo "== making a mostly empty $gib GiB image and its FULL (cached)"
        rm -rf "$cache/z$gib" "$cache/z$gib.img"
        mkdir -p "$cache/z$gib"
        make_image "$cache/z$gib.img" "$gib" "$blocks" "$seed"
        "$build/tolvar_mkchain" --dir "$cache/z$gib" --name zeros --block-size 2097152 \
            --codec zstd FULL="$cache/z$gib.img" | tail -1 >"$cache/z$gib.chain"
    fi
done

# Reads files by their data extents (SEEK_DATA; a hole reads as zeros):
#   sparse data FILE   prints the bytes of FILE's non-zero 4 KiB pieces
#   sparse same A B    exits 0 when A and B, of one size, hold the same
#                      bytes: every data extent of either is compared with
#                      the other at its offset
sparse() {
    python3 - "$@" <<'EOF'
import os, sys

def extents(fd, size):
    pos = 0
    while pos < size:
        try:
            start = os.lseek(fd, pos, os.SEEK_DATA)
        except OSError:
            return
        pos = os.lseek(fd, start, os.SEEK_HOLE)
        yield start, pos

def pieces(fd, start, end, step):
    for off in range(start - start % step, end, step):
        yield off, os.pread(fd, min(step, end - off), off)

mode, fds = sys.argv[1], [os.open(p, os.O_RDONLY) for p in sys.argv[2:]]
size = os.fstat(fds[0]).st_size
if mode == "data":
    zero = bytes(4096)
    print(sum(len(p) for s, e in extents(fds[0], size) for _, p in pieces(fds[0], s, e, 4096)
              if p != zero[:len(p)]))
    sys.exit(0)
if os.fstat(fds[1]).st_size != size:
    sys.exit(1)
for x, y in (fds, fds[::-1]):
    for s, e in extents(x, size):
        for off, p in pieces(x, s, e, 1 << 22):
            if p != os.pread(y, len(p), off):
                sys.exit(1)
EOF
}

img64=$cache/z64.img
img4=$cache/z4.img
data64=$(sparse data "$img64")
loop=""
cleanup() {
    [ -n "$loop" ] && losetup -d "$loop" 2>/dev/null || true
    rm -f "$out" "$scratch" "$backing"
}
trap cleanup EXIT
if [ "$(id -u)" = 0 ]; then
    head -c "$(stat -c %s "$img4")" /dev/zero >"$backing"
    loop=$(losetup -f --show "$backing" 2>/dev/null || true)
fi
tools="new assumed again"
[ -n "${BASE_RESTORE:-}" ] && tools="$tools base_new"
[ -n "$loop" ] && tools="$tools loop loop_dd"
[ -n "$loop" ] && [ -n "${BASE_RESTORE:-}" ] && tools="$tools base_loop"
[ -n "$loop" ] || echo "(no loop rows: they need root and a loop device)"

# ours <image GiB> <target> [option ...]; the program is $prog when set.
ours() {
    "${prog:-$build/tolvar_restore}" --meta "$(cat "$cache/z$1.chain")" --target "$2" --no-progress \
        --threads "$threads" "${@:3}" 2>/dev/null
}
run_tool() {
    case $1 in
        new | again) ours 64 "$out" ;;
        assumed) ours 64 "$out" --assume-zeroed ;;
        loop) ours 4 "$loop" ;;
        loop_dd) dd if="$img4" of="$loop" bs=4M conv=fsync status=none ;;
        base_new) prog=$BASE_RESTORE ours 64 "$out" ;;
        base_loop) prog=$BASE_RESTORE ours 4 "$loop" ;;
    esac
}
# The files a row reads, each read once before its timed run.
inputs() {
    case $1 in
        loop_dd) echo "$img4" ;;
        *loop) echo "$cache"/z4/* ;;
        *) echo "$cache"/z64/* ;;
    esac
}
export -f run_tool ours
export build cache out loop img4 threads BASE_RESTORE

rm -rf "$timing"
mkdir -p "$timing"
echo "== $rounds rounds, $threads threads, random order: $tools"
for round in $(seq "$rounds"); do
    order=$(printf '%s\n' $tools | grep -v '^again$' | shuf)
    for t in $order again; do
        case $t in
            again) [ -s "$out" ] || ours 64 "$out" ;;
            new | assumed | base_new) rm -f "$out" ;;
            # A device that held other bytes everywhere, so that the compare
            # shows what this row wrote.
            *loop*) { yes || true; } | head -c "$(stat -c %s "$img4")" |
                dd of="$loop" bs=4M iflag=fullblock conv=fsync status=none ;;
        esac
        sync
        case $t in
            *loop*) fill=$(stat -c %s "$img4") ;;
            *) fill=$data64 ;;
        esac
        # shellcheck disable=SC2046 # one word per file
        cat $(inputs "$t") >/dev/null
        head -c $((fill * 3 / 2)) /dev/zero >"$scratch"
        rm -f "$scratch"
        /usr/bin/time -f "%e %U %S" -o "$timing/$t.$round" bash -c "run_tool $t"
        case $t in
            *loop*) cmp -s -n "$(stat -c %s "$img4")" "$img4" "$loop" ||
                { echo "$t: the device differs from the image" >&2; exit 1; } ;;
            *) sparse same "$img64" "$out" ||
                { echo "$t: output differs from the image" >&2; exit 1; }
               echo "$(cat "$timing/$t.$round") $(( $(stat -c %b "$out") * $(stat -c %B "$out") ))" \
                   >"$timing/$t.$round" ;;
        esac
    done
done

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
col() { for r in $(seq "$rounds"); do awk "{print $2}" "$timing/$1.$r"; done | median; }

printf "\n%-10s %9s %9s\n" case "median s" "CPU s"
for t in $tools; do
    printf "%-10s %9.2f %9.2f\n" "$t" "$(col "$t" '$1')" "$(col "$t" '$2 + $3')"
done
awk -v n="$(col new '$1')" -v a="$(col assumed '$1')" 'BEGIN {
    printf "64 GiB mostly empty into a new file: %.2f x --assume-zeroed (goal <= 2)\n", n / a }'
awk -v al="$(col again '$4')" -v d="$data64" 'BEGIN {
    printf "again into its own output: allocated %.1f MiB for %.1f MiB of non-zero data: %.3f x (goal <= 1.05)\n",
        al / 1048576, d / 1048576, al / d }'
if [ -n "$loop" ]; then
    awk -v o="$(col loop '$1')" -v d="$(col loop_dd '$1')" 'BEGIN {
        printf "4 GiB mostly empty onto a loop device: %.2f x dd bs=4M conv=fsync (goal <= 1)\n", o / d }'
fi
if [ -n "${BASE_RESTORE:-}" ]; then
    awk -v o="$(col new '$1')" -v b="$(col base_new '$1')" 'BEGIN {
        printf "64 GiB mostly empty into a new file: %.2f x BASE_RESTORE\n", o / b }'
    [ -z "$loop" ] || awk -v o="$(col loop '$1')" -v b="$(col base_loop '$1')" 'BEGIN {
        printf "4 GiB mostly empty onto a loop device: %.2f x BASE_RESTORE\n", o / b }'
fi
