#!/usr/bin/env bash
# The sample restore under valgrind's memcheck: no memory error and no leak,
# on success and on the failure paths.
#
# Builds tolvar_restore (scripts/test.sh's package check and build step,
# without the tests; a plain build, no sanitizers) with the test chain writer
# tolvar_mkchain and the test storage server tolvar_test_server, makes a small
# sample chain (FULL + INC of an 8 MiB image, zstd, AES-256-GCM) and runs
# build/tolvar_restore under memcheck for:
#   - a local restore with --verify, and one from the test server (exit 0,
#     the target equal to the image);
#   - a wrong key file, locally and from the server (the workers stop while
#     the fetch thread still has blocks queued), a missing data file, a
#     corrupt block index, a restore and a --list against a port where
#     nothing listens, and a command-line error (each its exit code).
# Every run must end with its exit code; memcheck's own failure code (99)
# means a memory error or a definite or indirect leak, and its report is
# shown. Everything lands in <build>/valgrind.
#
# Environment:
#   TOLVAR_BUILD_DIR  build directory, relative to the source tree (default: build)
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

build=${TOLVAR_BUILD_DIR:-build}

. scripts/packages.sh
tolvar_install_missing valgrind.sh valgrind

TOLVAR_BUILD_DIR=$build TOLVAR_BUILD_ONLY=1 bash scripts/test.sh
cmake --build "$build" -j"$(nproc)" --target tolvar_mkchain tolvar_test_server

work=$build/valgrind
rm -rf "$work"
mkdir -p "$work/served/vault"
chain=$work/served/vault

# 8 MiB in 1 MiB pieces: zeros, random bytes and text that compresses well;
# the second version changes a few of them.
piece() {
    case $(($1 % 3)) in
        0) head -c 1M /dev/zero ;;
        1) head -c 1M /dev/urandom ;;
        *) (yes "valgrind sample piece $1" || true) | head -c 1M ;;
    esac
}
for i in $(seq 0 7); do piece "$i"; done >"$work/full.img"
cp "$work/full.img" "$work/image.img"
for i in 2 5; do
    head -c 1M /dev/urandom | dd of="$work/image.img" bs=1M seek="$i" conv=notrunc status=none
done
dd if=/dev/zero of="$work/image.img" bs=1M seek=4 count=1 conv=notrunc status=none

(umask 077 && openssl rand -hex 32 >"$work/key.hex" && openssl rand -hex 32 >"$work/wrong.hex" &&
    openssl rand -hex 16 >"$work/api.key")
metas=$("$build/tolvar_mkchain" --dir "$chain" --name sample --block-size 65536 --codec zstd \
    --cipher aes --key-file "$work/key.hex" FULL="$work/full.img" INC="$work/image.img")
full_meta=$(sed -n 1p <<<"$metas")
meta=$(sed -n 2p <<<"$metas")

# The backup UUID sits at offset 20 of a header.
uuid=$(od -An -tx1 -j20 -N16 "$meta" | tr -d ' \n' |
    sed -E 's/^(.{8})(.{4})(.{4})(.{4})(.{12})$/\1-\2-\3-\4-\5/')

# The failure paths' own chains: one without the FULL's data file, one whose
# INC has a byte of its block index changed (the index no longer matches the
# hash in its header).
mkdir -p "$work/nodata" "$work/corrupt"
cp "$chain"/* "$work/nodata/"
full_stem=$(basename "${full_meta%.*}")
for f in "$work/nodata/$full_stem".*; do
    [[ $(basename "$f") == "$(basename "$full_meta")" ]] || rm "$f"
done
cp "$chain"/* "$work/corrupt/"
corrupt_meta=$work/corrupt/$(basename "$meta")
size=$(stat -c %s "$corrupt_meta")
printf '\x5a' | dd of="$corrupt_meta" bs=1 seek=$((size - 10)) conv=notrunc status=none

"$build/tolvar_test_server" --root "$work/served" --api-key-file "$work/api.key" >"$work/server.info" &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
    grep -q '^port ' "$work/server.info" && break
    sleep 0.1
done
server_ca=$(awk '$1 == "ca" {print $2}' "$work/server.info")
server=127.0.0.1:$(awk '$1 == "port" {print $2}' "$work/server.info")
[[ -n $server_ca ]] || { echo "valgrind.sh: the test server did not start" >&2; exit 1; }

# A port where nothing listens: port 1 on loopback, unless something does.
refusing=127.0.0.1:1

failures=0
# check <name> <expected exit code> <expected final line> <arguments of tolvar_restore...>
check() {
    local name=$1 want=$2 line=$3
    shift 3
    local log=$work/$name.log rc=0
    valgrind -q --leak-check=full --show-leak-kinds=definite,indirect \
        --errors-for-leak-kinds=definite,indirect --error-exitcode=99 \
        "$build/tolvar_restore" "$@" >"$work/$name.out" 2>"$log" || rc=$?
    if [[ $rc == "$want" ]] && grep -qF -- "$line" "$log"; then
        echo "valgrind.sh: $name: exit $rc and \"$line\" as expected, no memcheck error"
    else
        echo "valgrind.sh: $name: FAILED: exit $rc, expected $want with \"$line\"" >&2
        cat "$log" >&2
        failures=$((failures + 1))
    fi
}

same() {
    if ! cmp -s "$work/image.img" "$1"; then
        echo "valgrind.sh: $1 differs from the image" >&2
        failures=$((failures + 1))
    fi
}

server_args=(--server "$server" --server-dir vault --tls-ca "$server_ca" --api-key "file:$work/api.key"
             --uuid "$uuid" --no-progress --threads 4)

done_line="done: total=128 restored=128"
wrong_key="restore failed: decryption failed (wrong key or corrupted data) (status=-10)"

check local_restore 0 "$done_line" --meta "$meta" --target "$work/local.img" \
    --decrypt-key-file "$work/key.hex" --verify --no-progress --threads 4
same "$work/local.img"
check server_restore 0 "$done_line" "${server_args[@]}" --target "$work/server.img" \
    --decrypt-key-file "$work/key.hex"
same "$work/server.img"
check local_wrong_key 1 "$wrong_key" --meta "$meta" --target "$work/wrong.img" \
    --decrypt-key-file "$work/wrong.hex" --no-progress --threads 4
check server_wrong_key 1 "$wrong_key" "${server_args[@]}" --target "$work/wrong-server.img" \
    --decrypt-key-file "$work/wrong.hex"
check missing_data_file 1 "restore failed: not found (status=-4)" \
    --meta "$work/nodata/$(basename "$meta")" --target "$work/nodata.img" \
    --decrypt-key-file "$work/key.hex" --no-progress
check corrupt_index 1 "restore failed: corrupt or inconsistent data (status=-7)" \
    --meta "$corrupt_meta" --target "$work/corrupt.img" --decrypt-key-file "$work/key.hex" --no-progress
check refused_restore 1 "restore failed: I/O error (status=-1)" \
    --server "$refusing" --server-dir vault --tls-ca "$server_ca" --api-key "file:$work/api.key" \
    --uuid "$uuid" --target "$work/refused.img" --no-progress
check refused_list 1 "listing failed: I/O error (status=-1)" \
    --list --server "$refusing" --server-dir vault --tls-ca "$server_ca" --api-key "file:$work/api.key"
check command_line_error 2 "error: --target and either --meta or --server are required" --meta "$meta"

if ((failures)); then
    echo "valgrind.sh: $failures check(s) failed" >&2
    exit 1
fi
echo "valgrind.sh: OK"
