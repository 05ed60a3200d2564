// The block codec: stored as is, zstd or lz4 (raw blocks, no frame).
#pragma once

#include <cstdint>

#include "common/status.h"

typedef uint8_t codec_id;

enum : codec_id {
    codec_none = 0,
    codec_zstd = 1,
    codec_lz4 = 2,
};

// The largest compressed size the codec can produce for n bytes.
uint64_t codec_bound(codec_id codec, uint64_t n);
// The compressed length, or 0: store the block raw. dst sized by codec_bound.
uint64_t codec_compress(codec_id codec, int level, const void *src, uint64_t src_len, void *dst,
                        uint64_t dst_cap);
// 0, -3 or -7; *out_len (may be null) is the decompressed length on success.
// Safe from many threads at once.
status_code codec_decompress(codec_id codec, const void *src, uint64_t src_len, void *dst,
                             uint64_t dst_cap, uint64_t *out_len);
