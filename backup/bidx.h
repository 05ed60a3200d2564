// The merged block index: for every block of a chain's image, the newest
// member that stored it and that member's entry; and the ordering, sort and
// search of one member's block-index entries.
//
// Built once on one thread before the restore threads start; afterwards read
// by many threads at once without a lock, and never written until released.
#pragma once

#include <cstdint>

#include "backup/chain.h"
#include "backup/meta.h"
#include "backup/meta_format.h"
#include "common/status.h"

// One block of the image.
struct bidx_slot {
    uint64_t block_id;       // equals the slot's index
    int32_t member;          // index into chain_list.members, or -1: no member stored it
    const bidx_entry *entry; // points into that member's entries; null when member is -1
};

// 1 when the slot's block holds zeros: no member stored it, or its entry is
// marked as a zero block. Nothing is read for such a block.
inline bool bidx_slot_is_zero(const bidx_slot &s) {
    return s.member < 0 || !s.entry || (s.entry->flags & bidx_flag_zero) != 0;
}

// One slot per block of the image, in block order. The slots point into the
// chain's entries and own nothing, so the chain must outlive the index:
// release the index (bidx_free_merged) before the chain (chain_free).
struct bidx_merged {
    bidx_slot *slots; // one malloc'd array; null when count is 0
    uint64_t count;   // blocks of the image: ceil(source_size / block_size) of member 0
};

// Builds the index of chain (read only). Block size and image size are those of
// member 0 (the FULL backup). Members are applied oldest to newest and each
// member's entries in stored order, so a slot names the newest member holding
// the block and, within it, its last entry for the block. Entries whose
// block_id is not below the block count are ignored. An image size of 0 gives
// an index without slots. *out is set empty first and filled only on 0. Returns
// 0; status_invalid for a chain without members; status_corrupt when member 0's
// block_size is 0 or the block count or the slot array's size overflows 64
// bits; status_no_memory without memory.
status_code bidx_build_merged(const chain_list *chain, bidx_merged *out);

// Releases the slots; *m is left empty. Safe on an empty index and twice.
void bidx_free_merged(bidx_merged *m);

// ---- One member's entries ----
// Pure functions of their arguments; any thread.

// Orders by block_id (unsigned): -1, 0 or 1. No other field counts.
int bidx_entry_compare(const bidx_entry *a, const bidx_entry *b);

// Sorts count entries in place ascending by block_id; the order of equal
// block_ids is not defined.
void bidx_sort(bidx_entry *entries, uint64_t count);

// Binary search of e->entries, which must be sorted by block_id, for
// block_id. Returns a pointer into e->entries, or null when none matches or
// the member has no entries. With duplicates, the first the search meets.
const bidx_entry *bidx_find(const chain_entry *e, uint64_t block_id);
