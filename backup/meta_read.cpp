#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backup/meta.h"
#include "backup/sha256.h"
#include "platform/plat_file.h"
#include "platform/plat_sys.h"

// Each check answers -7 unless it names its own status; the order is part
// of the contract (a wrong magic wins over a newer version, a newer version
// over a zero block size).
static status_code check_header(const meta_header *h, uint64_t got) {
    if (got < meta_min_file_size)
        return status_corrupt;
    if (h->magic != meta_magic)
        return status_corrupt;
    if (h->header_size < meta_header_size_min || h->header_size > meta_header_size_max)
        return status_corrupt;
    if (h->header_size > got)
        return status_corrupt;
    if (h->format_version > meta_format_version)
        return status_unsupported;
    if (h->block_size == 0)
        return status_corrupt;
    return status_ok;
}

// Closes fh after a failed call on it, keeping that call's errno for the
// caller's record.
static void close_keeping_errno(plat_handle fh) {
    int err = errno;
    plat_file_close(fh);
    errno = err;
}

status_code meta_read_header_step(const char *path, meta_header *out, meta_step *failed) {
    *failed = meta_step_none;
    // A FIFO or a socket holds no header. Its type is asked first: a socket
    // cannot be opened (ENXIO) and a FIFO cannot be read at an offset
    // (ESPIPE), and either failure would end a directory scan.
    if (plat_path_is_stream(path))
        return status_corrupt;
    plat_handle fh = 0;
    status_code rc = plat_file_open_read(path, &fh);
    if (rc != status_ok) {
        *failed = meta_step_open;
        return rc;
    }
    memset(out, 0, sizeof *out);
    uint64_t got = 0;
    rc = plat_file_read_full(fh, out, sizeof *out, 0, &got);
    if (rc != status_ok) {
        close_keeping_errno(fh);
        *failed = meta_step_read;
        return rc;
    }
    plat_file_close(fh);
    return check_header(out, got);
}

status_code meta_read_header(const char *path, meta_header *out) {
    meta_step failed;
    return meta_read_header_step(path, out, &failed);
}

// Reads the block index of an already validated header. The size the header
// claims is held against the file's length before anything is allocated, so
// a damaged entry_count cannot ask for an absurd allocation.
static status_code read_entries(const char *path, const meta_header *h, bidx_entry **out,
    meta_step *failed) {
    if (h->entry_count > UINT64_MAX / bidx_entry_size)
        return status_corrupt;
    uint64_t bytes = h->entry_count * bidx_entry_size;

    plat_handle fh = 0;
    status_code rc = plat_file_open_read(path, &fh);
    if (rc != status_ok) {
        *failed = meta_step_open;
        return rc;
    }
    uint64_t file_size = 0;
    rc = plat_file_size(fh, &file_size);
    if (rc != status_ok) {
        close_keeping_errno(fh);
        *failed = meta_step_read;
        return rc;
    }
    if (file_size < h->header_size || file_size - h->header_size < bytes) {
        plat_file_close(fh);
        return status_corrupt;
    }
    bidx_entry *entries = static_cast<bidx_entry *>(malloc(bytes));
    if (entries == nullptr) {
        plat_file_close(fh);
        return status_no_memory;
    }
    uint64_t got = 0;
    rc = plat_file_read_full(fh, entries, bytes, h->header_size, &got);
    if (rc != status_ok) {
        close_keeping_errno(fh);
        free(entries);
        *failed = meta_step_read;
        return rc;
    }
    plat_file_close(fh);
    if (got != bytes)
        rc = status_corrupt;
    if (rc == status_ok) {
        uint8_t digest[32];
        sha256_digest(entries, bytes, digest);
        if (!sha256_equal(digest, h->entries_sha256, sizeof digest))
            rc = status_corrupt;
    }
    if (rc != status_ok) {
        free(entries);
        return rc;
    }
    *out = entries;
    return status_ok;
}

status_code meta_load_backup_step(const char *path, chain_entry *out, meta_step *failed) {
    memset(out, 0, sizeof *out);
    status_code rc = meta_read_header_step(path, &out->header, failed);
    if (rc != status_ok)
        return rc;
    snprintf(out->meta_path, sizeof out->meta_path, "%s", path);
    if (meta_data_path(path, out->data_path, sizeof out->data_path) != status_ok)
        return status_invalid;
    if (out->header.entry_count == 0)
        return status_ok;
    return read_entries(path, &out->header, &out->entries, failed);
}

status_code meta_load_backup(const char *path, chain_entry *out) {
    meta_step failed;
    return meta_load_backup_step(path, out, &failed);
}

void meta_free_entries(chain_entry *e) {
    free(e->entries);
    e->entries = nullptr;
}

// Index of the metadata extension that ends name, or -1.
static int index_ext_of(const char *name) {
    size_t len = strlen(name);
    if (len < meta_ext_len)
        return -1;
    const char *tail = name + len - meta_ext_len;
    for (int i = 0; i < 3; ++i) {
        if (memcmp(tail, meta_index_exts[i], meta_ext_len) == 0)
            return i;
    }
    return -1;
}

bool meta_is_index_name(const char *name) { return index_ext_of(name) >= 0; }

status_code meta_data_path(const char *meta_path, char *out, uint64_t cap) {
    int type = index_ext_of(meta_path);
    if (type < 0)
        return status_invalid;
    size_t len = strlen(meta_path);
    if (len >= cap)
        return status_invalid;
    memcpy(out, meta_path, len - meta_ext_len);
    memcpy(out + len - meta_ext_len, meta_data_exts[type], meta_ext_len);
    out[len] = '\0';
    return status_ok;
}
