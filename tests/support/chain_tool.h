// Test chain writer: turns raw images into a backup chain (a FULL, then DIFF
// or INC members holding only the blocks that changed) with the project's own
// metadata writer, codec and sealing, so tests and tools get real fixtures.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "backup/aead.h"
#include "backup/codec.h"
#include "backup/meta.h"
#include "common/status.h"

// One version of the image: its size and a reader of exactly len bytes at off
// (false on failure). Every version of one chain has the same size.
struct chain_tool_image {
    uint64_t size = 0;
    std::function<bool(uint64_t off, uint8_t *dst, uint64_t len)> read;
};

// An image served from memory; the vector must outlive the image.
chain_tool_image chain_tool_image_of(const std::vector<uint8_t> &bytes);
// An image read from a file with positioned reads; size 0 and no reader when
// the file cannot be opened. The file stays open for the life of the process.
chain_tool_image chain_tool_image_of_file(const char *path);

struct chain_tool_options {
    std::string name = "test"; // backup name; files are <dir>/<name>-<i><ext>
    uint32_t block_size = 65536;
    codec_id codec = codec_zstd;                             // codec of every data block...
    std::function<codec_id(uint64_t block)> codec_for_block; // ...unless this chooses
    int level = 3;
    uint8_t encryption = encryption_none; // 0, 1 AES-256-GCM, 2 ChaCha20-Poly1305
    uint8_t key[32] = {};
    // The FULL member gives its all-zero blocks no entry at all (a block no
    // member stored) instead of a zero-block entry.
    bool full_zero_absent = false;
    // All-zero blocks are stored as data blocks, as a writer that does not
    // look for zeros stores them.
    bool store_zero_blocks = false;
    // The short last block is stored padded with zeros to a whole block
    // (raw_len = block_size), as a writer that always reads whole blocks does.
    bool pad_last_block = false;
    // Called for every entry of member i before its index is written, so a
    // test can plant an inconsistent entry behind a valid index hash.
    std::function<void(uint32_t member, bidx_entry &e)> tamper;
};

struct chain_tool_version {
    meta_backup_type type; // the first version must be FULL
    chain_tool_image image;
};

struct chain_tool_member {
    std::string meta_path;
    std::string data_path;
    std::vector<bidx_entry> entries; // as written, after tamper
};

// Writes one member per version into dir (which must exist), oldest first. A
// DIFF holds the blocks that differ from the FULL's image and names the FULL as
// its parent; an INC holds those that differ from the previous version and
// names the previous member. All-zero blocks become zero-block entries; a block
// that does not compress is stored raw; with encryption every stored block is
// sealed under key and the headers carry the cipher. Returns 0 with *out
// filled, status_invalid for a bad version list, or the first failing status.
status_code chain_tool_write(const std::string &dir, const chain_tool_options &o,
    const std::vector<chain_tool_version> &versions, std::vector<chain_tool_member> *out);

// The backup UUID of member m as text (what --uuid takes), read back from
// its metadata file; empty when the header cannot be read.
std::string chain_tool_uuid_text(const chain_tool_member &m);
