// Calls fdopendir/readdir/closedir directly: the directory scan lists the
// search directory with the operating system's own listing.
#include "backup/chain.h"

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "platform/plat_file.h"

// First room of the scan's record array and of the walk's path list; both
// double when full.
static constexpr uint64_t scan_initial_room = 16;
static constexpr uint64_t paths_initial_room = 8;

struct chain_path {
    char path[meta_path_size];
};

// Doubles a malloc'd array in place; false (array kept) when the
// enlargement fails or its size would overflow.
template <typename T>
static bool grow(T **array, uint64_t *room) {
    if (*room > UINT64_MAX / 2 / sizeof(T))
        return false;
    T *bigger = static_cast<T *>(realloc(*array, *room * 2 * sizeof(T)));
    if (bigger == nullptr)
        return false;
    *array = bigger;
    *room *= 2;
    return true;
}

static void fill_dir_entry(chain_dir_entry *rec, const char *path, const meta_header *h) {
    memset(rec, 0, sizeof *rec);
    snprintf(rec->path, sizeof rec->path, "%s", path);
    rec->backup_uuid = h->backup_uuid;
    rec->parent_uuid = h->parent_uuid;
    rec->backup_type = h->backup_type;
    // The file's name field need not be terminated: never read past it.
    size_t name_len = strnlen(h->backup_name, sizeof rec->backup_name - 1);
    memcpy(rec->backup_name, h->backup_name, name_len);
    rec->created = h->created;
    rec->aux_value = h->aux_value;
}

// Outcome of one listed name: 0 to go on, or the status that ends the scan.
static status_code scan_one(const char *path, meta_header *hdr, chain_dir_entry **recs, uint64_t *n,
    uint64_t *room) {
    status_code rc = meta_read_header(path, hdr);
    switch (rc) {
    case status_ok:
        if (*n == *room && !grow(recs, room))
            return status_no_memory;
        fill_dir_entry(&(*recs)[(*n)++], path, hdr);
        return status_ok;
    case status_not_found:
        // Vanished between the listing and the read.
        return status_ok;
    case status_corrupt:
        log_write(log_warn, "skipping %s: %s", path, "corrupt or incomplete header");
        return status_ok;
    case status_unsupported:
        log_write(log_warn, "skipping %s: %s", path, "newer format version");
        return status_ok;
    default:
        log_write(log_error, "cannot read backup header %s (%s, status=%d)", path, status_name(rc),
            rc);
        return rc;
    }
}

status_code chain_scan_backup_dir(const char *dir, chain_dir_entry **out, uint64_t *count) {
    uint64_t room = scan_initial_room;
    uint64_t n = 0;
    chain_dir_entry *recs = static_cast<chain_dir_entry *>(malloc(room * sizeof *recs));
    meta_header *hdr = static_cast<meta_header *>(malloc(sizeof *hdr));
    if (recs == nullptr || hdr == nullptr) {
        free(recs);
        free(hdr);
        return status_no_memory;
    }
    // An empty directory text names the root, as "<dir>/<name>" then reads.
    // The listing's descriptor is opened by the platform, not by opendir, so
    // that it is kept off the standard streams like every descriptor of the
    // program.
    plat_handle fd = -1;
    DIR *d = nullptr;
    if (plat_dir_open(dir[0] != '\0' ? dir : "/", &fd) == status_ok)
        d = fdopendir(static_cast<int>(fd));
    if (d == nullptr) {
        int err = errno;
        plat_file_close(fd);
        free(hdr);
        if (err == ENOENT || err == ENOTDIR) {
            *out = recs;
            *count = 0;
            return status_ok;
        }
        log_write(log_error, "cannot open backup directory %s (error %lu)", dir,
            static_cast<unsigned long>(err));
        free(recs);
        return status_io_error;
    }
    status_code rc = status_ok;
    char path[meta_path_size];
    // A listing that fails part-way ends like one that is done.
    while (const dirent *de = readdir(d)) {
        if (!meta_is_index_name(de->d_name))
            continue;
        int len = snprintf(path, sizeof path, "%s/%s", dir, de->d_name);
        // A cut path would name some other file than the one listed.
        if (len < 0 || static_cast<size_t>(len) >= sizeof path)
            continue;
        rc = scan_one(path, hdr, &recs, &n, &room);
        if (rc != status_ok)
            break;
    }
    closedir(d);
    free(hdr);
    if (rc != status_ok) {
        free(recs);
        return rc;
    }
    *out = recs;
    *count = n;
    return status_ok;
}

void chain_free_dir_entries(chain_dir_entry *entries) { free(entries); }

void chain_log_open_failure(const char *path) {
    char os[256];
    status_os_error_text(os, sizeof os);
    log_write(log_error, "cannot open the backup file %s: %s", path, os);
}

void chain_log_read_failure(const char *path) {
    char os[256];
    status_os_error_text(os, sizeof os);
    log_write(log_error, "cannot read the backup file %s: %s", path, os);
}

// The record of a backup file that cannot be opened, read or loaded, written
// straight after the failing call, while errno still holds a refusal of the
// system's. failed: the step that met it.
static void log_file_failure(const char *path, status_code rc, meta_step failed) {
    if (failed == meta_step_read)
        chain_log_read_failure(path);
    else if (failed == meta_step_open)
        chain_log_open_failure(path);
    else if (rc == status_invalid && !meta_is_index_name(path))
        log_write(log_error,
            "cannot load the backup file %s: its name does not end in %s, %s or %s", path,
            meta_index_exts[0], meta_index_exts[1], meta_index_exts[2]);
    else
        log_write(log_error, "cannot load the backup file %s (%s, status=%d)", path,
            status_name(rc), rc);
}

// The record of a parent link that cannot be followed: the UUID sought, the
// metadata file that names it, and for a missing parent the directory
// searched.
static void log_parent_failure(status_code rc, const uuid_bytes *sought, const char *child,
    const char *dir) {
    char id[uuid_text_size];
    uuid_format(sought, id);
    if (rc == status_not_found)
        log_write(log_error, "the parent %s of %s is not in %s", id, child,
            dir[0] != '\0' ? dir : "/");
    else
        log_write(log_error, "the parent %s of %s leads back into its own chain", id, child);
}

// What chain_load_local keeps of the starting header.
struct start_info {
    const char *path;
    meta_backup_type type;
    uuid_bytes self;
    uuid_bytes parent;
};

static status_code read_start(const char *meta_path, start_info *out) {
    meta_header *hdr = static_cast<meta_header *>(malloc(sizeof *hdr));
    if (hdr == nullptr)
        return status_no_memory;
    meta_step failed;
    status_code rc = meta_read_header_step(meta_path, hdr, &failed);
    if (rc == status_ok) {
        out->path = meta_path;
        out->type = hdr->backup_type;
        out->self = hdr->backup_uuid;
        out->parent = hdr->parent_uuid;
    } else {
        log_file_failure(meta_path, rc, failed);
    }
    free(hdr);
    return rc;
}

static bool uuid_taken(const uuid_bytes *sought, const start_info *start,
    const chain_dir_entry *recs, const uint64_t *taken, uint64_t n_taken) {
    if (uuid_equal(sought, &start->self))
        return true;
    for (uint64_t j = 0; j < n_taken; ++j) {
        if (uuid_equal(sought, &recs[taken[j]].backup_uuid))
            return true;
    }
    return false;
}

// Follows parent links through the scan's records of dir, appending each
// parent's path to *paths. Each step takes a UUID not taken before, so the
// walk ends after at most n_recs steps. A link that cannot be followed has
// its record.
static status_code walk_parents(const start_info *start, const char *dir,
    const chain_dir_entry *recs, uint64_t n_recs, chain_path **paths, uint64_t *n_paths,
    uint64_t *room) {
    uint64_t *taken = static_cast<uint64_t *>(malloc(n_recs * sizeof *taken));
    if (taken == nullptr)
        return status_no_memory;
    uint64_t n_taken = 0;
    uuid_bytes sought = start->parent;
    status_code rc = status_ok;
    for (;;) {
        const char *child = n_taken == 0 ? start->path : recs[taken[n_taken - 1]].path;
        uint64_t i = 0;
        if (uuid_taken(&sought, start, recs, taken, n_taken)) {
            rc = status_corrupt;
        } else {
            while (i < n_recs && !uuid_equal(&recs[i].backup_uuid, &sought))
                ++i;
            if (i == n_recs)
                rc = status_not_found;
        }
        if (rc != status_ok) {
            log_parent_failure(rc, &sought, child, dir);
            break;
        }
        if (*n_paths == *room && !grow(paths, room)) {
            rc = status_no_memory;
            break;
        }
        memcpy((*paths)[(*n_paths)++].path, recs[i].path, sizeof recs[i].path);
        taken[n_taken++] = i;
        if (recs[i].backup_type == meta_type_full)
            break;
        sought = recs[i].parent_uuid;
    }
    free(taken);
    return rc;
}

static status_code find_members(const start_info *start, const char *search_dir, chain_path **paths,
    uint64_t *n_paths, uint64_t *room) {
    chain_dir_entry *recs = nullptr;
    uint64_t n_recs = 0;
    status_code rc = chain_scan_backup_dir(search_dir, &recs, &n_recs);
    if (rc != status_ok)
        return rc;
    if (n_recs == 0) {
        // A directory that does not exist lists nothing as well.
        rc = status_not_found;
        log_parent_failure(rc, &start->parent, start->path, search_dir);
    } else {
        rc = walk_parents(start, search_dir, recs, n_recs, paths, n_paths, room);
    }
    chain_free_dir_entries(recs);
    return rc;
}

// Loads the listed paths newest-first into members oldest-first.
static status_code load_members(const chain_path *paths, uint64_t n, chain_entry *members) {
    for (uint64_t i = 0; i < n; ++i) {
        const char *path = paths[n - 1 - i].path;
        meta_step failed;
        status_code rc = meta_load_backup_step(path, &members[i], &failed);
        if (rc != status_ok) {
            log_file_failure(path, rc, failed);
            for (uint64_t j = 0; j < i; ++j)
                meta_free_entries(&members[j]);
            return rc;
        }
    }
    return status_ok;
}

status_code chain_load_local(const char *meta_path, const char *search_dir, chain_list *out) {
    out->members = nullptr;
    out->count = 0;
    start_info start;
    status_code rc = read_start(meta_path, &start);
    if (rc != status_ok)
        return rc;

    // A cut path would load some other file than the one asked for.
    if (strlen(meta_path) >= meta_path_size) {
        log_write(log_error,
            "cannot load the backup file %s: its path is longer than %u characters", meta_path,
            meta_path_size - 1);
        return status_invalid;
    }
    if (start.type != meta_type_full && search_dir == nullptr) {
        log_write(log_error,
            "cannot load the backup file %s: no directory to search for its parents", meta_path);
        return status_invalid;
    }

    uint64_t room = paths_initial_room;
    uint64_t n = 0;
    chain_path *paths = static_cast<chain_path *>(malloc(room * sizeof *paths));
    if (paths == nullptr)
        return status_no_memory;
    snprintf(paths[n++].path, meta_path_size, "%s", meta_path);

    if (start.type != meta_type_full)
        rc = find_members(&start, search_dir, &paths, &n, &room);
    chain_entry *members = nullptr;
    if (rc == status_ok) {
        members = static_cast<chain_entry *>(calloc(n, sizeof *members));
        rc = members != nullptr ? load_members(paths, n, members) : status_no_memory;
    }
    free(paths);
    if (rc != status_ok) {
        free(members);
        return rc;
    }
    out->members = members;
    out->count = n;
    return status_ok;
}

void chain_free(chain_list *c) {
    for (uint64_t i = 0; i < c->count; ++i)
        meta_free_entries(&c->members[i]);
    free(c->members);
    c->members = nullptr;
    c->count = 0;
}

status_code chain_find_newest_by_name(const char *dir, const char *name, int type, char *out,
    uint64_t cap) {
    chain_dir_entry *recs = nullptr;
    uint64_t n = 0;
    status_code rc = chain_scan_backup_dir(dir, &recs, &n);
    if (rc != status_ok)
        return rc;
    const chain_dir_entry *best = nullptr;
    for (uint64_t i = 0; i < n; ++i) {
        const chain_dir_entry *r = &recs[i];
        if (strcmp(r->backup_name, name) != 0)
            continue;
        if (type >= 0 && r->backup_type != static_cast<meta_backup_type>(type & 0xff))
            continue;
        if (best == nullptr || r->created > best->created)
            best = r;
    }
    if (best == nullptr) {
        rc = status_not_found;
    } else {
        size_t len = strlen(best->path);
        if (len >= cap) {
            rc = status_invalid;
        } else {
            memcpy(out, best->path, len + 1);
        }
    }
    chain_free_dir_entries(recs);
    return rc;
}
