// A block's stored bytes on their way in: read from a member's data file as
// one span of back-to-back blocks, and opened when the backup is sealed.
// The workers and the engine's key check both read and decrypt through here,
// so a damaged file or a wrong key is told the same way by either.
#include "common/log.h"
#include "restore/restore_int.h"

namespace {

// The bytes of the n blocks as one span: 0 with *len when each lies where
// the one before ends, else status_invalid.
status_code span_length(const restore_stored_block *blocks, uint32_t n, uint64_t *len) {
    uint64_t start = blocks[0].entry->offset, sum = 0;
    for (uint32_t i = 0; i < n; i++) {
        if (blocks[i].entry->offset != start + sum)
            return status_invalid;
        sum += blocks[i].entry->stored_len;
    }
    *len = sum;
    return status_ok;
}

// The blocks the first got bytes of the span hold whole, counted from the
// span's start: no sum of an offset that a damaged index made huge can wrap.
uint32_t blocks_whole(const restore_stored_block *blocks, uint32_t n, uint64_t got) {
    uint32_t i = 0;
    uint64_t end = 0;
    while (i < n && end + blocks[i].entry->stored_len <= got)
        end += blocks[i++].entry->stored_len;
    return i;
}

// The record of a data file that ends inside the stored bytes of cut. The
// file's size says how far short it is; should fstat fail, the read's own
// end (read_end) is the best word on where the file ends.
void log_cut(const char *path, plat_handle data_file, const restore_stored_block &cut,
    uint64_t read_end) {
    uint64_t size = 0;
    if (plat_file_size(data_file, &size) != status_ok)
        size = read_end;
    log_write(log_error,
        "the backup file %s ends before block_id=%llu (its stored bytes are at %llu+%llu, "
        "the file holds %llu)",
        path, static_cast<unsigned long long>(cut.block),
        static_cast<unsigned long long>(cut.entry->offset),
        static_cast<unsigned long long>(cut.entry->stored_len),
        static_cast<unsigned long long>(size));
}

} // namespace

status_code restore_data_file_read_run(const char *path, plat_handle data_file,
    const restore_stored_block *blocks, uint32_t n, uint8_t *dst, uint32_t *whole,
    std::atomic<bool> *told) {
    *whole = 0;
    uint64_t len = 0;
    if (n == 0)
        return status_ok;
    if (span_length(blocks, n, &len) != status_ok)
        return status_invalid;
    // An offset from a damaged index can lie past what any file can hold,
    // where the system would refuse the read as invalid: that data file
    // ends before the block as surely as a short one does.
    constexpr uint64_t reach = INT64_MAX;
    uint64_t start = blocks[0].entry->offset, got = 0;
    if (start <= reach && len <= reach - start) {
        status_code s = plat_file_read_full(data_file, dst, len, start, &got);
        if (s != status_ok) {
            if (!told->exchange(true))
                chain_log_read_failure(path);
            return s;
        }
    }
    *whole = blocks_whole(blocks, n, got);
    if (*whole == n)
        return status_ok;
    if (!told->exchange(true))
        log_cut(path, data_file, blocks[*whole], start + got);
    return status_corrupt;
}

status_code restore_data_file_read_block(const char *path, plat_handle data_file, uint64_t block,
    const bidx_entry *e, uint8_t *dst, std::atomic<bool> *told) {
    restore_stored_block one = {block, e};
    uint32_t whole = 0;
    return restore_data_file_read_run(path, data_file, &one, 1, dst, &whole, told);
}

status_code restore_decrypt_block(aead_dctx *c, uint32_t type, uint64_t block, const uint8_t *in,
    uint64_t in_len, uint8_t *out, uint64_t cap, uint64_t *out_len) {
    status_code s = aead_dctx_decrypt(c, in, in_len, out, cap, out_len);
    if (s != status_ok)
        log_write(log_error,
            "block_id=%llu: %s authentication failed -- wrong --decrypt-key-file, or corrupted data",
            static_cast<unsigned long long>(block),
            type == encryption_aes_256_gcm ? "AES-256-GCM" : "ChaCha20-Poly1305");
    return s;
}
