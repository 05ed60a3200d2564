// Local chains: scanning a directory for metadata files, loading the chain
// of a backup by following parent links down to its FULL backup, releasing
// chains, and finding the newest backup of a name.
//
// Runs on the calling thread and shares nothing but the log. A loaded
// chain_list is read-only afterwards and may be read by many threads at once.
#pragma once

#include <cstdint>

#include "backup/meta.h"
#include "common/status.h"
#include "common/uuid.h"

// One metadata file found by a scan, with the header fields that identify it.
struct chain_dir_entry {
    char path[meta_path_size]; // "<dir>/<file name>", cut to 1,023 characters
    uuid_bytes backup_uuid;
    uuid_bytes parent_uuid;
    meta_backup_type backup_type;
    char backup_name[meta_backup_name_size]; // cut to 63 characters
    int64_t created;
    uint64_t aux_value;
};

// A loaded chain: members oldest (the FULL backup, member 0) first and the
// backup asked for last. members is one malloc'd array (null when empty);
// each member owns its entries. A chain filled by other means (the server
// chain) must allocate the same way, so that chain_free releases it.
struct chain_list {
    chain_entry *members;
    uint64_t count;
};

// Lists the metadata files of dir (names for which meta_is_index_name holds, in
// the order readdir yields them; sub-directories are not told apart) with one
// header read each. A name whose "<dir>/<name>" path would not fit in 1,023
// characters is passed over silently rather than read under a cut name. A file
// that vanished (status_not_found) is passed over silently; a damaged one
// (status_corrupt) or one of a newer format (status_unsupported) draws the WARN
// record "skipping <path>: corrupt or incomplete header" / "...: newer format
// version" and is passed over. A dir that does not exist (ENOENT, ENOTDIR)
// gives 0 records and status 0. Returns 0 and writes *out (malloc'd array,
// owned by the caller, released with chain_free_dir_entries) and *count;
// status_no_memory without memory; status_io_error when the directory cannot be
// opened for another reason (ERROR record "cannot open backup directory ...
// (error N)"); another status of meta_read_header ends the scan with an ERROR
// record and is returned. Outs are written only on 0.
status_code chain_scan_backup_dir(const char *dir, chain_dir_entry **out, uint64_t *count);

// Releases an array from chain_scan_backup_dir; null is allowed.
void chain_free_dir_entries(chain_dir_entry *entries);

// Loads the chain of the backup whose metadata file is meta_path. A FULL start
// is the whole chain and search_dir is not looked at (may be null); otherwise
// search_dir is scanned and parent links are followed, taking the first file in
// directory order that carries each UUID sought. Every member is then loaded
// with meta_load_backup (block index verified). *out is set empty first and
// filled only on 0. Returns 0; the status of the starting header's read;
// status_invalid when meta_path has 1,024 characters or more or a DIFF/INC
// start comes with a null search_dir; the status of the scan (an empty
// search_dir lists "/"); status_not_found when the scan finds no metadata file
// or a parent is missing; status_corrupt when the parent links lead back into
// the chain (including a backup naming itself); status_no_memory without
// memory; the status of a member's load. Each failure but a lack of memory
// for the load's own lists has one ERROR record (the scan's are its own):
// "cannot open the backup file <path>: <OS text>" for a metadata file that
// cannot be opened, "cannot read the backup file <path>: <OS text>" for one
// whose read fails once it is open; "the parent <UUID> of <path> is not in
// <dir>" for a parent the scan did not find (also when it found nothing);
// "the parent <UUID> of <path> leads back into its own chain" for a loop;
// "cannot load the backup file <path>..." with the reason for any other.
status_code chain_load_local(const char *meta_path, const char *search_dir, chain_list *out);

// Writes the ERROR record "cannot open the backup file <path>: <OS text>"
// for an open of a backup's metadata or data file that has just failed, the
// text from errno; call it before anything else can change errno. Any
// thread.
void chain_log_open_failure(const char *path);

// Writes the ERROR record "cannot read the backup file <path>: <OS text>"
// for a read of an opened metadata or data file that has just failed, as
// chain_log_open_failure does for an open. Any thread.
void chain_log_read_failure(const char *path);

// Releases every member's entries and the member array; *c is left empty.
// Safe on an empty or zeroed chain_list and twice.
void chain_free(chain_list *c);

// Scans dir and copies into out the path of the newest backup whose backup_name
// equals name exactly and, when type >= 0, whose backup_type is type's low byte
// (negative: any type). Newest is the greatest created; among equal times the
// first in directory order wins. Returns 0; the status of the scan;
// status_not_found when the scan finds nothing or no backup matches;
// status_invalid when the path does not fit with its NUL (length >= cap). out
// is written only on 0.
status_code chain_find_newest_by_name(const char *dir, const char *name, int type, char *out,
    uint64_t cap);
