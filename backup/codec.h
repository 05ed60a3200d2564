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

// The largest compressed size the codec can produce for n bytes; n for
// codec_none and unknown codecs; 0 for lz4 above the length lz4 accepts.
uint64_t codec_bound(codec_id codec, uint64_t n);
// The compressed length, or 0: store the block raw (no gain, a library failure,
// codec_none, an unknown codec or an empty source). dst sized by codec_bound.
uint64_t codec_compress(codec_id codec, int level, const void *src, uint64_t src_len, void *dst,
    uint64_t dst_cap);
// 0, status_invalid or status_corrupt; *out_len (may be null) is the
// decompressed length, written on success only. status_invalid: unknown codec,
// a stored block larger than dst_cap, or an lz4 source above 2 GiB - 1;
// status_corrupt: the decoder refused the input, also when its output would not
// fit. Never writes past dst_cap or reads past src_len, whatever the bytes; dst
// may hold partial output after a failure. The content is not verified: the
// caller checks the length and the hash. Safe from many threads at once.
status_code codec_decompress(codec_id codec, const void *src, uint64_t src_len, void *dst,
    uint64_t dst_cap, uint64_t *out_len);

typedef struct ZSTD_DCtx_s ZSTD_DCtx;

// One thread's decompression state, made once and used for every block it
// decodes: zstd then sets up its decoder once instead of once per call. One
// thread at a time; init before use, destroy after.
struct codec_dctx {
    ZSTD_DCtx *zstd;
};

// 0, or status_no_memory when the state cannot be had (dctx is then empty).
status_code codec_dctx_init(codec_dctx *dctx);
// Releases the state; an empty or destroyed one does nothing.
void codec_dctx_destroy(codec_dctx *dctx);
// codec_decompress with the given state; the same results, statuses and
// output for every input.
status_code codec_decompress_with(codec_dctx *dctx, codec_id codec, const void *src,
    uint64_t src_len, void *dst, uint64_t dst_cap, uint64_t *out_len);
