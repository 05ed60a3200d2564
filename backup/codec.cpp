#include "backup/codec.h"

#include <lz4.h>
#include <zstd.h>

#include <climits>
#include <cstring>

namespace {

// lz4 counts in int; a capacity above INT_MAX is cut to INT_MAX, which only
// ever offers the library less room than the caller has.
int lz4_cap(uint64_t cap) { return cap > INT_MAX ? INT_MAX : static_cast<int>(cap); }

uint64_t keep_if_smaller(uint64_t r, uint64_t src_len) { return r < src_len ? r : 0; }

} // namespace

uint64_t codec_bound(codec_id codec, uint64_t n) {
    switch (codec) {
    case codec_zstd:
        return ZSTD_compressBound(n);
    case codec_lz4:
        // Checked here: a length above int would otherwise wrap into a small,
        // valid-looking one.
        if (n > LZ4_MAX_INPUT_SIZE)
            return 0;
        return static_cast<uint64_t>(LZ4_compressBound(static_cast<int>(n)));
    default:
        return n;
    }
}

uint64_t codec_compress(codec_id codec, int level, const void *src, uint64_t src_len, void *dst,
    uint64_t dst_cap) {
    if (src_len == 0)
        return 0;
    if (codec == codec_zstd) {
        size_t r = ZSTD_compress(dst, dst_cap, src, src_len, level);
        if (ZSTD_isError(r))
            return 0;
        return keep_if_smaller(r, src_len);
    }
    if (codec == codec_lz4) {
        if (src_len > LZ4_MAX_INPUT_SIZE)
            return 0;
        int r = LZ4_compress_default(static_cast<const char *>(src), static_cast<char *>(dst),
            static_cast<int>(src_len), lz4_cap(dst_cap));
        if (r <= 0)
            return 0;
        return keep_if_smaller(static_cast<uint64_t>(r), src_len);
    }
    return 0;
}

status_code codec_decompress(codec_id codec, const void *src, uint64_t src_len, void *dst,
    uint64_t dst_cap, uint64_t *out_len) {
    codec_dctx none{nullptr};
    return codec_decompress_with(&none, codec, src, src_len, dst, dst_cap, out_len);
}

status_code codec_dctx_init(codec_dctx *dctx) {
    dctx->zstd = ZSTD_createDCtx();
    return dctx->zstd ? status_ok : status_no_memory;
}

void codec_dctx_destroy(codec_dctx *dctx) {
    ZSTD_freeDCtx(dctx->zstd);
    dctx->zstd = nullptr;
}

status_code codec_decompress_with(codec_dctx *dctx, codec_id codec, const void *src,
    uint64_t src_len, void *dst, uint64_t dst_cap, uint64_t *out_len) {
    uint64_t got = 0;
    switch (codec) {
    case codec_none:
        if (dst_cap < src_len)
            return status_invalid;
        if (src_len > 0)
            std::memcpy(dst, src, src_len);
        got = src_len;
        break;
    case codec_zstd: {
        // Without a state of the caller's, zstd makes and frees one per call.
        size_t r = dctx->zstd ? ZSTD_decompressDCtx(dctx->zstd, dst, dst_cap, src, src_len)
                              : ZSTD_decompress(dst, dst_cap, src, src_len);
        if (ZSTD_isError(r))
            return status_corrupt;
        got = r;
        break;
    }
    case codec_lz4: {
        // A source lz4 cannot be told the length of is refused rather than cut
        // short, since a shortened source could still decode to something.
        if (src_len > INT_MAX)
            return status_invalid;
        int r = LZ4_decompress_safe(static_cast<const char *>(src), static_cast<char *>(dst),
            static_cast<int>(src_len), lz4_cap(dst_cap));
        if (r < 0)
            return status_corrupt;
        got = static_cast<uint64_t>(r);
        break;
    }
    default:
        return status_invalid;
    }
    if (out_len != nullptr)
        *out_len = got;
    return status_ok;
}
