// The metadata file of a backup: its header, its block index, reading and
// validating them, naming the data file, and the writer that makes new
// headers and metadata files atomically.
//
// A metadata file is the header (header_size bytes; 131,072 in every file
// this writer makes) followed by entry_count block-index entries of 58 bytes.
// The records below are the packed little-endian file layout itself, so a
// header image or an array of entries is read, hashed and pointed into in
// place. This build targets little-endian x86-64 only.
//
// Memory: entries arrays are allocated with malloc and released with free
// (meta_free_entries); code that fills a chain_entry by other means (the
// server chain) must allocate its entries with malloc too.
//
// None of these functions logs; callers report failures. No shared state:
// any thread may call them on different records.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "backup/codec.h"
#include "backup/meta_format.h"
#include "common/status.h"
#include "common/uuid.h"

static_assert(std::endian::native == std::endian::little,
    "the packed file records are used in place: little-endian hosts only");

// Backup type, one byte: 0 FULL, 1 DIFF, 2 INC.
typedef uint8_t meta_backup_type;
enum : meta_backup_type {
    meta_type_full = 0,
    meta_type_diff = 1,
    meta_type_inc = 2,
};

// The 131,072-byte header image: the first 131,072 bytes of a metadata file
// (zero beyond the end of a shorter file), a header built by the writer, or
// a header received from the server. Reserved areas are zero in new headers
// and never read.
struct __attribute__((packed)) meta_header {
    uint32_t magic;          // meta_magic
    uint16_t format_version; // 0 or 1 accepted
    uint8_t reserved0[2];
    uint32_t header_size; // offset of the block index in the file
    uint32_t block_size;  // bytes per image block, never 0 when accepted
    meta_backup_type backup_type;
    uint8_t header_flags; // 1 in a new FULL, copied into children
    uint8_t reserved1[2];
    uuid_bytes backup_uuid;
    uuid_bytes parent_uuid; // zero for a FULL backup
    uuid_bytes full_uuid;   // the chain's FULL backup (itself for a FULL)
    int64_t created;        // Unix seconds
    uint64_t source_size;   // size of the restored image in bytes
    uint64_t entry_count;   // number of block-index entries
    uint64_t reserved_u64;
    uint8_t entries_sha256[32]; // SHA-256 of the block index; zero when empty
    char writer_version[meta_writer_version_size];
    char computer_name[meta_computer_name_size];
    uint8_t inherited[meta_inherited_size]; // copied unchanged into children
    char backup_name[meta_backup_name_size];
    uint8_t encryption_type; // 0 none, 1 AES-256-GCM, 2 ChaCha20-Poly1305
    uint8_t reserved2[25120];
    uint64_t aux_value; // carried by the directory scan, not interpreted
    char retention[meta_retention_size];
    uint8_t reserved3[105331];
};
static_assert(sizeof(meta_header) == meta_header_image_size);
static_assert(offsetof(meta_header, magic) == meta_off_magic);
static_assert(offsetof(meta_header, format_version) == meta_off_format_version);
static_assert(offsetof(meta_header, header_size) == meta_off_header_size);
static_assert(offsetof(meta_header, block_size) == meta_off_block_size);
static_assert(offsetof(meta_header, backup_type) == meta_off_backup_type);
static_assert(offsetof(meta_header, header_flags) == meta_off_header_flags);
static_assert(offsetof(meta_header, backup_uuid) == meta_off_backup_uuid);
static_assert(offsetof(meta_header, parent_uuid) == meta_off_parent_uuid);
static_assert(offsetof(meta_header, full_uuid) == meta_off_full_uuid);
static_assert(offsetof(meta_header, created) == meta_off_created);
static_assert(offsetof(meta_header, source_size) == meta_off_source_size);
static_assert(offsetof(meta_header, entry_count) == meta_off_entry_count);
static_assert(offsetof(meta_header, reserved_u64) == meta_off_reserved_u64);
static_assert(offsetof(meta_header, entries_sha256) == meta_off_entries_sha256);
static_assert(offsetof(meta_header, writer_version) == meta_off_writer_version);
static_assert(offsetof(meta_header, computer_name) == meta_off_computer_name);
static_assert(offsetof(meta_header, inherited) == meta_off_inherited);
static_assert(offsetof(meta_header, backup_name) == meta_off_backup_name);
static_assert(offsetof(meta_header, encryption_type) == meta_off_encryption_type);
static_assert(offsetof(meta_header, aux_value) == meta_off_aux_value);
static_assert(offsetof(meta_header, retention) == meta_off_retention);

// One block-index entry, exactly as stored (58 bytes, packed).
struct __attribute__((packed)) bidx_entry {
    uint64_t block_id;   // covers the image from block_id * block_size
    uint64_t offset;     // of the stored bytes in the data file
    uint32_t stored_len; // stored (compressed, maybe sealed) length
    uint32_t raw_len;    // length after decryption and decompression
    codec_id codec;
    uint8_t flags;      // bidx_flag_zero: all zeros, nothing stored
    uint8_t sha256[32]; // SHA-256 of the raw block
};
static_assert(sizeof(bidx_entry) == bidx_entry_size && alignof(bidx_entry) == 1);
static_assert(offsetof(bidx_entry, block_id) == bidx_off_block_id);
static_assert(offsetof(bidx_entry, offset) == bidx_off_offset);
static_assert(offsetof(bidx_entry, stored_len) == bidx_off_stored_len);
static_assert(offsetof(bidx_entry, raw_len) == bidx_off_raw_len);
static_assert(offsetof(bidx_entry, codec) == bidx_off_codec);
static_assert(offsetof(bidx_entry, flags) == bidx_off_flags);
static_assert(offsetof(bidx_entry, sha256) == bidx_off_sha256);

// One loaded backup, a member of a chain. header.entry_count is always the
// length of entries. Both paths are empty for a member from the server.
struct chain_entry {
    meta_header header;
    bidx_entry *entries; // owned (malloc), in file order; null when entry_count is 0
    char meta_path[meta_path_size];
    char data_path[meta_path_size];
};

// ---- Reading ----

// Reads and validates the header of the metadata file at path into *out. Reads up to
// 131,072 bytes, or to the file's end (plat_file_read_full); the image is zero beyond what the
// file holds. Returns 0; the status of the open or read (status_not_found for a
// missing file); status_corrupt when fewer than 4,096 bytes were read, the
// magic is wrong, header_size lies outside 4,096..4,194,304 or beyond the bytes
// read, or block_size is 0; status_unsupported when format_version is above 1
// (checked in that order). A FIFO or a socket is no metadata file:
// status_corrupt, without an open or a read. On failure *out holds unspecified
// bytes.
status_code meta_read_header(const char *path, meta_header *out);

// Loads one backup: header, paths and block index, the index read whole
// (plat_file_read_full: a read answered in part goes on) and checked against entries_sha256 (not
// read or checked when entry_count is 0). Returns 0; any status of meta_read_header; status_invalid
// when the data path cannot be formed (no metadata extension, or a path of
// 1,024 characters or more); status_corrupt when the index size overflows, the
// file is too short to hold it, or its hash differs; status_no_memory without
// memory for the index; the status of the second open or the read. *out is
// zeroed first; on failure its entries are null (nothing to release) and the
// rest is unspecified. On success the caller owns out->entries
// (meta_free_entries).
status_code meta_load_backup(const char *path, chain_entry *out);

// The step of meta_read_header or meta_load_backup that failed, so a caller
// can say whether the file could not be opened or could not be read.
enum meta_step { meta_step_none, meta_step_open, meta_step_read };

// meta_read_header and meta_load_backup, with *failed (always written) the
// step that gave a system call's status: meta_step_open for an open,
// meta_step_read for a read or size query of the opened file, else (success,
// or a status of the file's content or of memory) meta_step_none.
status_code meta_read_header_step(const char *path, meta_header *out, meta_step *failed);
status_code meta_load_backup_step(const char *path, chain_entry *out, meta_step *failed);

// Frees e->entries and sets it to null. Safe on a zeroed record and twice.
void meta_free_entries(chain_entry *e);

// True when name (a file name or path) ends in exactly ".infb", ".indb" or
// ".inib" (case counts, nothing trimmed).
bool meta_is_index_name(const char *name);

// Writes the data path of meta_path (its metadata extension replaced by the
// data extension of the same type, so equally long) into out. Returns 0, or
// status_invalid when the path is shorter than 5 characters, does not end in a
// metadata extension, or does not fit with its NUL (length >= cap). out is
// written only on success.
status_code meta_data_path(const char *meta_path, char *out, uint64_t cap);

// ---- Writing ----

// Fills all 131,072 bytes of *h as a new FULL header: magic, version 1,
// header_size 131,072, block_size (2,097,152 when 0 is given), header_flags 1,
// a new random backup_uuid which is also full_uuid, created now, source_size,
// writer_version "1.0.2-alpha028", this host's name, and name (null for
// empty; cut to 63 characters). Every other byte is zero, so the caller sets
// encryption_type, aux_value and retention. Cannot fail.
void meta_header_init_full(meta_header *h, const char *name, uint64_t source_size,
    uint32_t block_size);

// Fills all 131,072 bytes of *h as a new child of *parent with the given
// backup type (taken as is): block_size, header_flags, source_size, full_uuid
// and the inherited bytes come from the parent, parent_uuid is the parent's
// backup_uuid, backup_uuid is new; created, writer_version, computer_name and
// name as for a FULL header. encryption_type, aux_value and retention are
// zero. h and parent must not overlap. Cannot fail.
void meta_header_init_child(meta_header *h, const char *name, const meta_header *parent,
    meta_backup_type type);

// Writes a complete metadata file at path: a copy of *h with entry_count =
// count, header_size = 131,072 and entries_sha256 of the count * 58 entry bytes
// (zero for count 0), then the entries. The file is written as "<path>.tmp",
// flushed once and renamed over path, so path holds either its old content or
// the complete new file. mode is handed to plat_file_create. Returns 0;
// status_invalid when path has more than 1,195 characters (nothing touched);
// status_no_memory without memory for the copy; the status of the create, a
// write, the flush or the rename; status_io_error for a short write. On failure
// the .tmp file is removed once this call has created it (whatever bore that
// name when the create failed stays) and path is untouched. *h is not changed.
status_code meta_write_index_file(const char *path, uint32_t mode, const meta_header *h,
    const bidx_entry *entries, uint64_t count);

// Metadata / data extension of a backup type; a type above 2 gives the FULL
// one. Static text.
const char *meta_index_ext(unsigned type);
const char *meta_data_ext(unsigned type);

// Chooses a free pair of names in dir for a new backup:
// "<dir>/<name>-<YYYYMMDDhhmm>" (UTC stamp of created), then with "-2" up to
// "-1000" appended, each followed by the type's extensions, taking the first
// attempt where neither path exists. Creates nothing. Returns 0 and writes both
// outputs; status_invalid for a null or empty name, one holding '/' or '\\', a
// time that cannot be converted to UTC, or an output too small for its path;
// status_exists when all 1,000 pairs are taken. Outputs are written only on 0.
status_code meta_choose_paths(const char *dir, const char *name, unsigned type, int64_t created,
    char *meta_out, uint64_t meta_cap, char *data_out, uint64_t data_cap);
