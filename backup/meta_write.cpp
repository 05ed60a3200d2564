#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "backup/meta.h"
#include "backup/sha256.h"
#include "common/clock.h"
#include "platform/plat_file.h"
#include "platform/plat_sys.h"

// The temporary name "<path>.tmp" must fit in this many characters.
static constexpr size_t tmp_name_max = 1199;
static constexpr size_t tmp_suffix_len = 4;
// A base name "<dir>/<name>-<stamp>[-k]" is cut to this many characters.
static constexpr size_t base_name_max = 899;
// Attempts of meta_choose_paths: the plain name, then counters 2..1000.
static constexpr int choose_last_counter = 1000;

// Fields both initialisers set the same way.
static void init_common(meta_header *h, const char *name) {
    h->magic = meta_magic;
    h->format_version = meta_format_version;
    h->header_size = meta_header_image_size;
    uuid_generate_v4(&h->backup_uuid);
    h->created = plat_time_now();
    h->entry_count = 0;
    h->reserved_u64 = 0;
    snprintf(h->writer_version, sizeof h->writer_version, "%s", meta_writer_version_text);
    // A host without a name leaves the field empty; that is no reason to fail.
    plat_hostname(h->computer_name, sizeof h->computer_name);
    snprintf(h->backup_name, sizeof h->backup_name, "%s", name ? name : "");
}

void meta_header_init_full(meta_header *h, const char *name, uint64_t source_size,
    uint32_t block_size) {
    memset(h, 0, sizeof *h);
    init_common(h, name);
    h->block_size = block_size != 0 ? block_size : meta_default_block_size;
    h->backup_type = meta_type_full;
    h->header_flags = meta_header_flags_full;
    h->full_uuid = h->backup_uuid;
    h->source_size = source_size;
}

void meta_header_init_child(meta_header *h, const char *name, const meta_header *parent,
    meta_backup_type type) {
    memset(h, 0, sizeof *h);
    init_common(h, name);
    h->block_size = parent->block_size;
    h->backup_type = type;
    h->header_flags = parent->header_flags;
    h->parent_uuid = parent->backup_uuid;
    h->full_uuid = parent->full_uuid;
    h->source_size = parent->source_size;
    memcpy(h->inherited, parent->inherited, sizeof h->inherited);
}

// One positioned write that must move exactly len bytes.
static status_code write_exact(plat_handle fh, const void *src, uint64_t len, uint64_t off) {
    uint64_t put = 0;
    status_code rc = plat_file_write_at(fh, src, len, off, &put);
    if (rc != status_ok)
        return rc;
    return put == len ? status_ok : status_io_error;
}

// Creates, fills and flushes the temporary file, and removes it again when
// a write or the flush fails.
static status_code write_tmp(const char *tmp, uint32_t mode, const meta_header *copy,
    const bidx_entry *entries, uint64_t bytes) {
    plat_handle fh = 0;
    status_code rc = plat_file_create(tmp, mode, &fh);
    // Whatever bears the name when the create fails is not ours to remove:
    // an empty directory would go with it.
    if (rc != status_ok)
        return rc;
    rc = write_exact(fh, copy, sizeof *copy, 0);
    if (rc == status_ok && bytes != 0)
        rc = write_exact(fh, entries, bytes, meta_header_image_size);
    if (rc == status_ok)
        rc = plat_file_sync(fh);
    plat_file_close(fh);
    // A half-written temporary file is of no use to anyone.
    if (rc != status_ok)
        remove(tmp);
    return rc;
}

status_code meta_write_index_file(const char *path, uint32_t mode, const meta_header *h,
    const bidx_entry *entries, uint64_t count) {
    size_t path_len = strlen(path);
    if (path_len > tmp_name_max - tmp_suffix_len)
        return status_invalid;
    if (count > UINT64_MAX / bidx_entry_size)
        return status_invalid;
    uint64_t bytes = count * bidx_entry_size;

    meta_header *copy = static_cast<meta_header *>(malloc(sizeof *copy));
    if (copy == nullptr)
        return status_no_memory;
    memcpy(copy, h, sizeof *copy);
    copy->entry_count = count;
    copy->header_size = meta_header_image_size;
    memset(copy->entries_sha256, 0, sizeof copy->entries_sha256);
    if (count != 0) {
        sha256_ctx ctx;
        sha256_init(&ctx);
        sha256_update(&ctx, entries, bytes);
        sha256_final(&ctx, copy->entries_sha256);
    }

    char tmp[tmp_name_max + 1];
    snprintf(tmp, sizeof tmp, "%s.tmp", path);
    status_code rc = write_tmp(tmp, mode, copy, entries, bytes);
    free(copy);
    if (rc != status_ok)
        return rc;
    rc = plat_file_rename(tmp, path);
    // The final name was never touched; the complete temporary file is ours.
    if (rc != status_ok)
        remove(tmp);
    return rc;
}

const char *meta_index_ext(unsigned type) {
    return meta_index_exts[type <= meta_type_inc ? type : 0u];
}

const char *meta_data_ext(unsigned type) {
    return meta_data_exts[type <= meta_type_inc ? type : 0u];
}

// "%Y%m%d%H%M" of created in UTC; false when the time has no calendar form.
static bool utc_stamp(int64_t created, char *out, size_t cap) {
    time_t t = static_cast<time_t>(created);
    struct tm tm;
    if (gmtime_r(&t, &tm) == nullptr)
        return false;
    return strftime(out, cap, "%Y%m%d%H%M", &tm) != 0;
}

status_code meta_choose_paths(const char *dir, const char *name, unsigned type, int64_t created,
    char *meta_out, uint64_t meta_cap, char *data_out, uint64_t data_cap) {
    if (name == nullptr || name[0] == '\0' || strpbrk(name, "/\\") != nullptr)
        return status_invalid;
    char stamp[64];
    if (!utc_stamp(created, stamp, sizeof stamp))
        return status_invalid;
    const char *index_ext = meta_index_ext(type);
    const char *data_ext = meta_data_ext(type);

    char base[base_name_max + 1];
    char meta_path[base_name_max + 16];
    char data_path[base_name_max + 16];
    for (int k = 1; k <= choose_last_counter; ++k) {
        if (k == 1)
            snprintf(base, sizeof base, "%s/%s-%s", dir, name, stamp);
        else
            snprintf(base, sizeof base, "%s/%s-%s-%d", dir, name, stamp, k);
        snprintf(meta_path, sizeof meta_path, "%s%s", base, index_ext);
        snprintf(data_path, sizeof data_path, "%s%s", base, data_ext);
        if (plat_path_exists(meta_path) || plat_path_exists(data_path))
            continue;
        size_t meta_len = strlen(meta_path);
        size_t data_len = strlen(data_path);
        if (meta_len >= meta_cap || data_len >= data_cap)
            return status_invalid;
        memcpy(meta_out, meta_path, meta_len + 1);
        memcpy(data_out, data_path, data_len + 1);
        return status_ok;
    }
    return status_exists;
}
