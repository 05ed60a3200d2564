// Fixed values of the backup file format: magic, sizes, limits, field
// offsets of the metadata header and the block-index entry, flag bits and
// file-name extensions. Shared by the metadata reader, the writer, the test
// chain writer and the tests. All integers in the files are little-endian.
#pragma once

#include <cstdint>

#include "common/version.h"

// "TOLM" read as a little-endian u32.
constexpr uint32_t meta_magic = 0x4D4C4F54;
// The version new headers carry; 0 and this are read, anything above is not.
constexpr uint16_t meta_format_version = 1;

// Every header is handled as an image of this many bytes, and new files
// place their block index at this offset.
constexpr uint32_t meta_header_image_size = 131072;
// Accepted range of a header's header_size (where the block index starts).
constexpr uint32_t meta_header_size_min = 4096;
constexpr uint32_t meta_header_size_max = 4194304;
// A file shorter than this cannot hold a header.
constexpr uint32_t meta_min_file_size = 4096;

// Block size of a FULL header made with block size 0.
constexpr uint32_t meta_default_block_size = 2097152;
// header_flags of a new FULL header; children copy their parent's.
constexpr uint8_t meta_header_flags_full = 1;

// Version text the writer stamps into writer_version of a new header.
constexpr const char *meta_writer_version_text = tolvar_version_text;

// Byte offsets of the header fields inside the header image.
constexpr uint32_t meta_off_magic = 0;
constexpr uint32_t meta_off_format_version = 4;
constexpr uint32_t meta_off_header_size = 8;
constexpr uint32_t meta_off_block_size = 12;
constexpr uint32_t meta_off_backup_type = 16;
constexpr uint32_t meta_off_header_flags = 17;
constexpr uint32_t meta_off_backup_uuid = 20;
constexpr uint32_t meta_off_parent_uuid = 36;
constexpr uint32_t meta_off_full_uuid = 52;
constexpr uint32_t meta_off_created = 68;
constexpr uint32_t meta_off_source_size = 76;
constexpr uint32_t meta_off_entry_count = 84;
constexpr uint32_t meta_off_reserved_u64 = 92;
constexpr uint32_t meta_off_entries_sha256 = 100;
constexpr uint32_t meta_off_writer_version = 132;
constexpr uint32_t meta_off_computer_name = 164;
constexpr uint32_t meta_off_inherited = 228;
constexpr uint32_t meta_off_backup_name = 484;
constexpr uint32_t meta_off_encryption_type = 548;
constexpr uint32_t meta_off_aux_value = 25669;
constexpr uint32_t meta_off_retention = 25677;

// Sizes of the text and byte-array fields (texts include their NUL).
constexpr uint32_t meta_writer_version_size = 32;
constexpr uint32_t meta_computer_name_size = 64;
constexpr uint32_t meta_inherited_size = 256;
constexpr uint32_t meta_backup_name_size = 64;
constexpr uint32_t meta_retention_size = 64;

// One block-index entry: its size and field offsets.
constexpr uint32_t bidx_entry_size = 58;
constexpr uint32_t bidx_off_block_id = 0;
constexpr uint32_t bidx_off_offset = 8;
constexpr uint32_t bidx_off_stored_len = 16;
constexpr uint32_t bidx_off_raw_len = 20;
constexpr uint32_t bidx_off_codec = 24;
constexpr uint32_t bidx_off_flags = 25;
constexpr uint32_t bidx_off_sha256 = 26;

// Entry flag bit 0: the block is all zeros and has no stored bytes.
constexpr uint8_t bidx_flag_zero = 1;

// Capacity of the path fields of chain_entry and chain_dir_entry (a path
// holds at most meta_path_size - 1 characters).
constexpr uint32_t meta_path_size = 1024;

// File-name extensions, indexed by meta_backup_type (FULL, DIFF, INC). Every
// extension is meta_ext_len characters; the metadata and data file of one
// backup differ only in it.
constexpr uint32_t meta_ext_len = 5;
constexpr const char *meta_index_exts[3] = {".infb", ".indb", ".inib"};
constexpr const char *meta_data_exts[3] = {".csfb", ".csdb", ".csib"};
