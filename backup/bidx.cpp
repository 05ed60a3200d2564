/*
 * Folds the block entries of a chain's members into one array indexed by block number, so the
 * newest stored copy is found without a search. The merge accepts entries in any order, but the
 * binary search needs them ascending by block_id, as the sort leaves them. Slots borrow their
 * entry pointers, so freeing the index frees the array alone.
 */
#include "backup/bidx.h"

#include <algorithm>
#include <cstdlib>

status_code bidx_build_merged(const chain_list *chain, bidx_merged *out) {
    out->slots = nullptr;
    out->count = 0;
    if (chain->count == 0 || chain->members == nullptr)
        return status_invalid;
    // A slot names its member in 32 bits.
    if (chain->count > INT32_MAX)
        return status_corrupt;
    const meta_header *full = &chain->members[0].header;
    uint64_t b = full->block_size;
    uint64_t s = full->source_size;
    if (b == 0)
        return status_corrupt;
    // Keeps the round-up below from wrapping: with b = 4096 and s = 10000 it gives 14095 / 4096 =
    // 3 blocks.
    if (s > UINT64_MAX - (b - 1))
        return status_corrupt;
    uint64_t n = (s + b - 1) / b;
    if (n > UINT64_MAX / sizeof(bidx_slot))
        return status_corrupt;
    if (n == 0)
        return status_ok;

    bidx_slot *slots = static_cast<bidx_slot *>(malloc(n * sizeof *slots));
    if (slots == nullptr)
        return status_no_memory;
    // A slot no member overwrites keeps -1 and null, which bidx_slot_is_zero reads as a zero
    // block.
    for (uint64_t k = 0; k < n; ++k)
        slots[k] = bidx_slot{k, -1, nullptr};
    // Oldest to newest and in stored order: the last writer of a slot is the
    // newest member's last entry for that block.
    for (uint64_t m = 0; m < chain->count; ++m) {
        const chain_entry *member = &chain->members[m];
        if (member->entries == nullptr)
            continue;
        for (uint64_t j = 0; j < member->header.entry_count; ++j) {
            const bidx_entry *e = &member->entries[j];
            // The array has n slots, sized from member 0 alone; a higher id would write past its
            // end.
            if (e->block_id >= n)
                continue;
            slots[e->block_id].member = static_cast<int32_t>(m);
            slots[e->block_id].entry = e;
        }
    }
    out->slots = slots;
    out->count = n;
    return status_ok;
}

void bidx_free_merged(bidx_merged *m) {
    free(m->slots);
    m->slots = nullptr;
    m->count = 0;
}

int bidx_entry_compare(const bidx_entry *a, const bidx_entry *b) {
    if (a->block_id < b->block_id)
        return -1;
    // Compared, not subtracted: a 64-bit unsigned difference would not fit the int result.
    return a->block_id > b->block_id ? 1 : 0;
}

void bidx_sort(bidx_entry *entries, uint64_t count) {
    if (count == 0)
        return;
    std::sort(entries, entries + count,
        [](const bidx_entry &a, const bidx_entry &b) { return bidx_entry_compare(&a, &b) < 0; });
}

const bidx_entry *bidx_find(const chain_entry *e, uint64_t block_id) {
    if (e->entries == nullptr || e->header.entry_count == 0)
        return nullptr;
    uint64_t low = 0;
    uint64_t high = e->header.entry_count;
    // The match, if present, lies in [low, high). With ids 5, 5, 5 the first mid is 1, so index 1
    // is returned, not 0.
    while (low < high) {
        uint64_t mid = low + (high - low) / 2;
        uint64_t id = e->entries[mid].block_id;
        if (id == block_id)
            return &e->entries[mid];
        if (id < block_id)
            low = mid + 1;
        else
            high = mid;
    }
    return nullptr;
}
