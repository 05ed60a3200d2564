#!/bin/bash
# Restore benchmark: one FULL of a mixed image (half text, a quarter random,
# a quarter zeros), zstd level 3, sealed with AES-256-GCM, restored onto a new
# file with THREADS workers at 4 KiB, 64 KiB and 2 MiB blocks, and measured in
# the same run against the reference tools on the same image:
#   dd     dd if=<image> of=<out> bs=4M conv=fsync   (the copy limit)
#   zstd   zstd -d -T0 of the image compressed with zstd -3 -T0, then sync
#   qemu   qemu-img convert -m 16 -W -O raw of a zstd-compressed qcow2, then
#          sync (only when qemu-img is installed: Debian's qemu-utils)
# The server road restores the 2 MiB and the 64 KiB chains from the test
# storage server (tolvar_test_server) over TLS on loopback; the server's CPU
# time is read from /proc beside the restore's.
# Cold rows: the page cache is dropped before each (root only), everything
# but the data file is read back in, and the read requests of the disk that
# holds the data file (/sys/block/<disk>/stat) are counted for cat of the
# 4 KiB chain's data file and for its restore.
# Every timed command starts from the same page state: its inputs are read
# once (the machine may be a VM that pages out file data left idle for about a
# minute, which would slow whichever command meets its input on disk), then a
# scratch file of 1.5 times the image is written and deleted, without a sync
# (the VM may report free pages to its host). How the scratch file is written
# changes the memory the next command finds (and dd's figures and those of
# 2 MiB blocks with it): SCRATCH=head writes it with head -c, in the small
# writes of a pipe; SCRATCH=8m with dd in writes of 8 MiB. Rounds run the commands in a
# fresh random order. Every output is compared with the image; the table gives
# medians of the wall time, its ratio to dd's and the CPU time (user + system),
# and the allocated size of each output beside the image's non-zero bytes (in
# 4 KiB blocks).
#
#   bench/restore_bench.sh     SIZE_MIB (1024), ROUNDS (3), THREADS (8),
#                              BUILD_DIR (build-restore-bench in the tree),
#                              BASE_RESTORE (another tolvar_restore, such as
#                              the one before a change: its rows base_4k,
#                              base_64k, base_2m, base_server_64k and
#                              base_server_2m run in the same rounds; unset:
#                              none),
#                              SCRATCH (head: the scratch file by head -c;
#                              8m: by dd in 8 MiB writes),
#                              ZEROS (1: then bench/zeros_bench.sh, the mostly
#                              empty disks, with the same settings; 0: not)
# The image, the chains and the compressed copies are cached in
# $BUILD_DIR/restore-bench-cache; the output and scratch files are removed.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build-restore-bench}
size_mib=${SIZE_MIB:-1024}
rounds=${ROUNDS:-3}
threads=${THREADS:-8}
scratch_by=${SCRATCH:-head}
case $scratch_by in
    head | 8m) ;;
    *) echo "SCRATCH is head or 8m, not $scratch_by" >&2; exit 2 ;;
esac
cache=$build/restore-bench-cache/full-$size_mib
out=$build/restore-bench-out.img
scratch=$build/restore-bench-scratch
timing=$build/restore-bench-times

cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target tolvar_restore tolvar_mkchain tolvar_test_server -j"$(nproc)" >/dev/null
mkdir -p "$cache"

if [ ! -s "$cache/image.img" ]; then
    echo "== making a $size_mib MiB mixed image (cached)"
    python3 - "$cache/image.img" "$size_mib" <<'EOF'
import os, random, sys
path, mib = sys.argv[1], int(sys.argv[2])
piece = 1 << 20
# Text-like bytes: a 16-letter alphabet, about 2:1 under zstd.
table = bytes.maketrans(bytes(range(256)), b"etaoin shrdlu\n.," * 16)
rng = random.Random(1)
with open(path, "wb") as f:
    for _ in range(mib):
        kind = rng.choice((0, 1, 2, 2))
        raw = os.urandom(piece)
        f.write(bytes(piece) if kind == 0 else raw if kind == 1 else raw.translate(table))
EOF
fi
[ -s "$cache/key.hex" ] || openssl rand -hex 32 >"$cache/key.hex"
[ -s "$cache/api.key" ] || openssl rand -hex 16 >"$cache/api.key"
block_sizes="4096 65536 2097152"
for bs in $block_sizes; do
    if [ ! -s "$cache/aes$bs.chain" ]; then
        echo "== writing the FULL at $bs-byte blocks (cached)"
        rm -rf "$cache/aes$bs"
        mkdir -p "$cache/aes$bs"
        "$build/tolvar_mkchain" --dir "$cache/aes$bs" --name bench --block-size "$bs" \
            --codec zstd --level 3 --cipher aes --key-file "$cache/key.hex" \
            FULL="$cache/image.img" | tail -1 >"$cache/aes$bs.chain"
    fi
done
[ -s "$cache/image.img.zst" ] || zstd -q -3 -T0 -f "$cache/image.img" -o "$cache/image.img.zst"
have_qemu=0
if command -v qemu-img >/dev/null; then
    have_qemu=1
    [ -s "$cache/image.qcow2" ] ||
        qemu-img convert -O qcow2 -c -o compression_type=zstd "$cache/image.img" "$cache/image.qcow2"
fi
if [ ! -s "$cache/nonzero" ]; then
    python3 - "$cache/image.img" >"$cache/nonzero" <<'EOF'
import sys
zero = bytes(4096)
n = 0
with open(sys.argv[1], "rb") as f:
    while chunk := f.read(4096):
        n += len(chunk) if chunk != zero[:len(chunk)] else 0
print(n)
EOF
fi
img=$cache/image.img
image_bytes=$(stat -c %s "$img")
nonzero=$(cat "$cache/nonzero")

# The disk under the data files, for the cold rows: the device df names, or
# the disk a partition belongs to.
data_file=$(dirname "$(cat "$cache/aes4096.chain")")/$(basename "$(cat "$cache/aes4096.chain")" .infb).csfb
src=$(df --output=source "$data_file" | tail -1)
disk=$(lsblk -no PKNAME "$src" 2>/dev/null | head -1)
[ -n "$disk" ] || disk=$(basename "$src")
cold=1
if [ "$(id -u)" != 0 ] || [ ! -r "/sys/block/$disk/stat" ] || [ ! -w /proc/sys/vm/drop_caches ]; then
    echo "(no cold rows: they need root and /sys/block/$disk/stat)"
    cold=0
fi

# The server: its folders are the chain folders under $cache. The backup
# UUID sits at offset 20 of a header.
uuid_of() { od -An -tx1 -j20 -N16 "$1" | tr -d ' \n'; }
server_uuid_2m=$(uuid_of "$(cat "$cache/aes2097152.chain")")
server_uuid_64k=$(uuid_of "$(cat "$cache/aes65536.chain")")
server_info=$build/restore-bench-server.info
"$build/tolvar_test_server" --root "$cache" --api-key-file "$cache/api.key" >"$server_info" &
server_pid=$!
cleanup() {
    kill "$server_pid" 2>/dev/null || true
    rm -f "$out" "$scratch"
}
trap cleanup EXIT
for _ in $(seq 100); do
    grep -q '^port ' "$server_info" && break
    sleep 0.1
done
server_ca=$(awk '$1 == "ca" {print $2}' "$server_info")
server_addr=127.0.0.1:$(awk '$1 == "port" {print $2}' "$server_info")
[ -n "$server_ca" ] || { echo "the test server did not start" >&2; exit 1; }
# utime + stime of a process, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
tick=$(getconf CLK_TCK)

# restore <block size> [program]: the local restore of that chain.
restore() {
    "${2:-$build/tolvar_restore}" --meta "$(cat "$cache/aes$1.chain")" --target "$out" \
        --no-progress --threads "$threads" --decrypt-key-file "$cache/key.hex" 2>/dev/null
}
# server_restore <block size> [program]: that chain from the test server.
server_restore() {
    local uuid=$server_uuid_2m
    [ "$1" = 65536 ] && uuid=$server_uuid_64k
    "${2:-$build/tolvar_restore}" --server "$server_addr" --server-dir "aes$1" \
        --tls-ca "$server_ca" --api-key "file:$cache/api.key" --uuid "$uuid" \
        --target "$out" --no-progress --threads "$threads" \
        --decrypt-key-file "$cache/key.hex" 2>/dev/null
}
run_tool() {
    case $1 in
        dd) dd if="$img" of="$out" bs=4M conv=fsync status=none ;;
        zstd) zstd -q -d -T0 -f "$cache/image.img.zst" -o "$out" && sync "$out" ;;
        qemu) qemu-img convert -m 16 -W -O raw "$cache/image.qcow2" "$out" && sync "$out" ;;
        ours_4k|cold_ours_4k) restore 4096 ;;
        ours_64k) restore 65536 ;;
        ours_2m) restore 2097152 ;;
        server_64k) server_restore 65536 ;;
        server_2m) server_restore 2097152 ;;
        base_4k) restore 4096 "$BASE_RESTORE" ;;
        base_64k) restore 65536 "$BASE_RESTORE" ;;
        base_2m) restore 2097152 "$BASE_RESTORE" ;;
        base_server_64k) server_restore 65536 "$BASE_RESTORE" ;;
        base_server_2m) server_restore 2097152 "$BASE_RESTORE" ;;
        cold_cat) cat "$data_file" >/dev/null ;;
    esac
}
# The files a row reads (for the server rows, the files the server reads and
# the restore's own), each read once before the row's timed run. The cold
# rows have their own step.
inputs() {
    case $1 in
        dd) echo "$img" ;;
        zstd) echo "$cache/image.img.zst" ;;
        qemu) echo "$cache/image.qcow2" ;;
        ours_4k | base_4k) echo "$cache"/aes4096/* "$cache/key.hex" ;;
        ours_64k | base_64k) echo "$cache"/aes65536/* "$cache/key.hex" ;;
        ours_2m | base_2m) echo "$cache"/aes2097152/* "$cache/key.hex" ;;
        *server_64k) echo "$cache"/aes65536/* "$cache/key.hex" "$cache/api.key" "$server_ca" ;;
        *server_2m) echo "$cache"/aes2097152/* "$cache/key.hex" "$cache/api.key" "$server_ca" ;;
    esac
}
export -f run_tool restore server_restore
export img out cache build threads server_addr server_ca server_uuid_2m server_uuid_64k data_file \
    BASE_RESTORE

tools="dd zstd"
[ "$have_qemu" = 1 ] && tools="$tools qemu"
tools="$tools ours_4k ours_64k ours_2m server_64k server_2m"
[ -n "${BASE_RESTORE:-}" ] && tools="$tools base_4k base_64k base_2m base_server_64k base_server_2m"
[ "$cold" = 1 ] && tools="$tools cold_cat cold_ours_4k"
read -r -a tool_list <<<"$tools"

rm -rf "$timing"
mkdir -p "$timing"
echo "== $rounds rounds, $threads threads, $size_mib MiB image, scratch by $scratch_by, random order: $tools"
for round in $(seq "$rounds"); do
    for t in $(printf '%s\n' "${tool_list[@]}" | shuf); do
        rm -f "$out"
        sync
        if [ "${t#cold_}" != "$t" ]; then
            echo 3 >/proc/sys/vm/drop_caches
            # Only the data file stays cold: the programs, their libraries,
            # the metadata file and the key are read back in first, so the
            # requests counted are the data file's, for cat and ours alike.
            bash -c true
            /usr/bin/time -o /dev/null cat /dev/null
            "$build/tolvar_restore" --version >/dev/null
            cat "$(cat "$cache/aes4096.chain")" "$cache/key.hex" >/dev/null
        else
            # shellcheck disable=SC2046 # one word per file
            cat $(inputs "$t") >/dev/null
        fi
        if [ "$scratch_by" = 8m ]; then
            dd if=/dev/zero of="$scratch" bs=8M count=$(((image_bytes * 3 / 2 + 8388607) / 8388608)) \
                status=none
        else
            head -c $((image_bytes * 3 / 2)) /dev/zero >"$scratch"
        fi
        rm -f "$scratch"
        reads0=0
        [ "$cold" = 1 ] && reads0=$(awk '{print $1}' "/sys/block/$disk/stat")
        server0=$(cpu_ticks "$server_pid")
        /usr/bin/time -f "%e %U %S %M" -o "$timing/$t.$round" bash -c "run_tool $t"
        server1=$(cpu_ticks "$server_pid")
        reads1=0
        [ "$cold" = 1 ] && reads1=$(awk '{print $1}' "/sys/block/$disk/stat")
        alloc=0
        if [ "$t" != cold_cat ]; then
            if ! cmp -s "$img" "$out"; then
                echo "$t: output differs from the image" >&2
                exit 1
            fi
            alloc=$(( $(stat -c %b "$out") * $(stat -c %B "$out") ))
        fi
        echo "$(cat "$timing/$t.$round") $((reads1 - reads0)) $alloc $((server1 - server0))" \
            >"$timing/$t.$round"
    done
done
rm -f "$out"

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
# col <tool> <awk expression over the fields: $1 s, $2 user, $3 sys, $4 RSS
# KiB, $5 read requests, $6 allocated bytes, $7 server ticks>
col() { for r in $(seq "$rounds"); do awk "{print $2}" "$timing/$1.$r"; done | median; }

dd_s=$(col dd '$1')
printf "\n%-14s %8s %8s %8s %8s %9s %10s %12s\n" case "median s" "x dd" "CPU s" "sys s" "RSS MiB" "alloc MiB" "read reqs"
for t in $tools; do
    awk -v t="$t" -v s="$(col "$t" '$1')" -v cpu="$(col "$t" '$2 + $3')" -v sys="$(col "$t" '$3')" \
        -v rss="$(col "$t" '$4')" -v alloc="$(col "$t" '$6')" -v reads="$(col "$t" '$5')" \
        -v dd="$dd_s" -v cold="$cold" 'BEGIN {
        r = (cold && t ~ /^cold_/) ? sprintf("%d", reads) : "-"
        a = (t == "cold_cat") ? "-" : sprintf("%.0f", alloc / 1048576)
        printf "%-14s %8.2f %8.2f %8.2f %8.2f %9.1f %10s %12s\n", t, s, s / dd, cpu, sys, rss / 1024, a, r }'
done
awk -v nz="$nonzero" -v size="$image_bytes" 'BEGIN {
    printf "image: %.0f MiB, of them %.0f MiB non-zero (4 KiB blocks); alloc MiB is the output'"'"'s allocated size\n",
        size / 1048576, nz / 1048576 }'
if [ "$cold" = 1 ]; then
    awk -v c="$(col cold_cat '$5')" -v o="$(col cold_ours_4k '$5')" -v d="$disk" 'BEGIN {
        printf "cold, 4 KiB blocks: %d read requests on %s against %d for cat of the data file: %.2f x (other I/O on the disk counts too)\n", o, d, c, o / c }'
fi
for bs in 64k 2m; do
    awk -v bs="$bs" -v l="$(col "ours_$bs" '$1')" -v s="$(col "server_$bs" '$1')" \
        -v cpu="$(col "server_$bs" '$2 + $3')" -v srv="$(col "server_$bs" '$7')" -v tick="$tick" 'BEGIN {
        printf "server road, %s blocks: %.2f x the local restore; restore CPU %.2f s, test server CPU %.2f s\n",
            bs, s / l, cpu, srv / tick }'
done
kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
echo "most range requests outstanding at the server: $(awk '$1 == "max_outstanding" {print $2}' "$server_info") (at most 8)"
# What a server restore may hold beyond the program, the chain and the
# merged index: 128 queued blocks (stored size at most block + 28), the
# fetch thread's 4 MiB reply buffer and the range it is cutting into items,
# and per worker its stored, raw and plain buffers and the item in hand.
awk -v b=2097152 -v w="$threads" -v rss="$(col server_2m '$4')" -v size="$size_mib" 'BEGIN {
    bound = 128 * (b + 28) + 2 * 4194320 + w * 4 * (b + 28)
    printf "server restore, %d MiB image: peak RSS %.1f MiB; queue + reply + %d workers bound %.1f MiB\n",
        size, rss / 1024, w, bound / 1048576 }'

if [ "${ZEROS:-1}" != 0 ]; then
    echo
    BUILD_DIR=$build ROUNDS=$rounds THREADS=$threads bash "$here/bench/zeros_bench.sh"
fi
