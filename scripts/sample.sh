#!/usr/bin/env bash
# A sample restore. Builds tolvar_restore (scripts/test.sh's package check and
# build step, without the tests) and the test chain writer tolvar_mkchain,
# makes a 64 MiB sample image of mixed data with zero regions and a changed
# version of it, writes both as a FULL + INC chain (zstd, AES-256-GCM under a
# freshly generated key file), restores the INC with build/tolvar_restore and
# compares the result with the image. Everything lands in build/sample.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

TOLVAR_BUILD_DIR=build TOLVAR_BUILD_ONLY=1 bash scripts/test.sh
cmake --build build -j"$(nproc)" --target tolvar_mkchain

work=build/sample
rm -rf "$work"
mkdir -p "$work/chain"

# 1 MiB pieces, in runs of two (one 2 MiB block): zeros, random bytes, and
# text that compresses well.
piece() {
    case $((($1 / 2) % 4)) in
        0) head -c 1M /dev/zero ;;
        1) head -c 1M /dev/urandom ;;
        # yes ends on SIGPIPE once head has its MiB; that is no failure.
        *) (yes "sample piece $1 of a disk image, restored block by block" || true) | head -c 1M ;;
    esac
}
for i in $(seq 0 63); do piece "$i"; done >"$work/full.img"

# The second version: new data in a few places, a text block zeroed, a zero
# block given data.
cp "$work/full.img" "$work/image.img"
for i in 5 17 30 41 58; do
    head -c 1M /dev/urandom | dd of="$work/image.img" bs=1M seek="$i" conv=notrunc status=none
done
dd if=/dev/zero of="$work/image.img" bs=1M seek=6 count=2 conv=notrunc status=none
piece 4 | dd of="$work/image.img" bs=1M seek=8 conv=notrunc status=none

(umask 077 && openssl rand -hex 32 >"$work/key.hex")

echo "sample: writing a FULL + INC chain (zstd, AES-256-GCM) into $work/chain"
meta=$(build/tolvar_mkchain --dir "$work/chain" --name sample --block-size 2097152 --codec zstd \
    --cipher aes --key-file "$work/key.hex" FULL="$work/full.img" INC="$work/image.img" | tail -1)

echo "sample: build/tolvar_restore --meta $meta --target $work/restored.img --decrypt-key-file $work/key.hex"
build/tolvar_restore --meta "$meta" --target "$work/restored.img" --decrypt-key-file "$work/key.hex" \
    --no-progress

if cmp "$work/image.img" "$work/restored.img"; then
    echo "sample: OK: $work/restored.img matches the image byte for byte"
else
    echo "sample: FAILED: $work/restored.img differs from the image" >&2
    exit 1
fi
