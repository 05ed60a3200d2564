/*
 * Checks how the block indexes of a backup chain are merged into one table with a slot per image
 * block, and how a single index is sorted and searched. A mem_chain turns plain entry lists into a
 * chain, bidx_build_merged fills the table held by a built, and the tests read the slots. Slots
 * point into the members' own entry arrays, so the chain has to outlive the table. Declaring the
 * mem_chain first gives that order, since destructors run in reverse.
 */
#include "backup/bidx.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/support/meta_fixture.h"

namespace {

// An in-memory chain laid out as the loaders lay it out (malloc'd members
// and entries), so chain_free releases it.
struct mem_chain {
    chain_list list{};
    mem_chain(uint64_t source_size, uint32_t block_size,
        const std::vector<std::vector<bidx_entry>> &members) {
        list.count = members.size();
        // Zeroed memory leaves entries null for a member without entries, which chain_free and the
        // merge then both meet.
        list.members = (chain_entry *)calloc(members.size(), sizeof(chain_entry));
        for (size_t m = 0; m < members.size(); ++m) {
            chain_entry &e = list.members[m];
            e.header.block_size = block_size;
            e.header.source_size = source_size;
            e.header.entry_count = members[m].size();
            if (!members[m].empty()) {
                e.entries = (bidx_entry *)malloc(members[m].size() * sizeof(bidx_entry));
                memcpy(e.entries, members[m].data(), members[m].size() * sizeof(bidx_entry));
            }
        }
    }
    ~mem_chain() { chain_free(&list); }
};

// Frees the table even when an ASSERT leaves the test early. An explicit free beforehand does no
// harm, because it resets the table to null and 0.
struct built {
    bidx_merged m{};
    ~built() { bidx_free_merged(&m); }
};

} // namespace

TEST(BidxMerged, BlockCountAndOverflow) {
    struct row {
        const char *what;
        uint64_t size;
        uint32_t block;
        status_code expected;
        uint64_t count;
    };
    // The count is the size divided by the block size, rounded up: 12289 bytes give (12289 + 4095)
    // / 4096 = 4. In the last row that sum still fits 64 bits, but multiplying the count by the
    // slot size does not.
    const row rows[] = {
        {"empty image", 0, 4096, status_ok, 0},
        {"one byte", 1, 4096, status_ok, 1},
        {"exactly 3 blocks", 3 * 4096, 4096, status_ok, 3},
        {"one byte more", 3 * 4096 + 1, 4096, status_ok, 4},
        {"block size 0", 4096, 0, status_corrupt, 0},
        {"size + block - 1 overflows", UINT64_MAX, 4096, status_corrupt, 0},
        {"slot array overflows", UINT64_MAX - 4096, 1, status_corrupt, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // The single member has no entries, so all slots must keep their unclaimed state: member
        // -1 and a null entry.
        mem_chain c(r.size, r.block, {{}});
        built b;
        b.m.slots = (bidx_slot *)1; // must be set empty whatever the outcome
        b.m.count = 99;
        EXPECT_STATUS(r.expected, bidx_build_merged(&c.list, &b.m));
        EXPECT_EQ(b.m.count, r.count);
        if (r.count == 0) {
            EXPECT_EQ(b.m.slots, nullptr);
        }
        for (uint64_t k = 0; k < b.m.count; ++k) {
            EXPECT_EQ(b.m.slots[k].block_id, k);
            EXPECT_EQ(b.m.slots[k].member, -1);
            EXPECT_EQ(b.m.slots[k].entry, nullptr);
        }
    }
}

TEST(BidxMerged, EmptyChainIsInvalid) {
    chain_list none{};
    bidx_merged m{};
    EXPECT_STATUS(status_invalid, bidx_build_merged(&none, &m));
    EXPECT_EQ(m.slots, nullptr);
    EXPECT_EQ(m.count, 0u);
    bidx_free_merged(&m);
    bidx_free_merged(&m);
}

TEST(BidxMerged, NewestMemberAndLastEntryWin) {
    // Six blocks. FULL stores 0..3; DIFF marks 2 as zero and stores 4 twice
    // (the second entry wins); an empty member changes nothing; INC stores 1.
    // Block 5 is stored by nobody; entries for 6 and beyond are ignored.
    const uint64_t bs = 4096;
    // Both carry block id 4; the changed offset identifies the winner by value as well as by
    // address.
    bidx_entry d4a = meta_fixture_entry(4), d4b = meta_fixture_entry(4);
    d4b.offset = 777;
    mem_chain c(6 * bs, bs,
        {
            {meta_fixture_entry(0), meta_fixture_entry(1), meta_fixture_entry(2),
                meta_fixture_entry(3), meta_fixture_entry(6)},
            {meta_fixture_entry(2, bidx_flag_zero), d4a, meta_fixture_entry(UINT64_MAX), d4b},
            {},
            {meta_fixture_entry(1), meta_fixture_entry(1ull << 63)},
        });
    built b;
    ASSERT_EQ(bidx_build_merged(&c.list, &b.m), status_ok);
    ASSERT_EQ(b.m.count, 6u);
    struct want {
        int32_t member;
        int64_t entry_index; // index into that member's entries
    };
    // Slot 1 goes to member 3, which overrides the FULL; slot 4 goes to entry 3 of member 1, the
    // later duplicate, past an ignored id between the two.
    const want wants[6] = {{0, 0}, {3, 0}, {1, 0}, {0, 3}, {1, 3}, {-1, -1}};
    for (uint64_t k = 0; k < 6; ++k) {
        SCOPED_TRACE(k);
        const bidx_slot &s = b.m.slots[k];
        EXPECT_EQ(s.block_id, k);
        EXPECT_EQ(s.member, wants[k].member);
        if (wants[k].member < 0) {
            EXPECT_EQ(s.entry, nullptr);
        } else {
            // The slot points into the member's own array: no copy.
            EXPECT_EQ(s.entry, &c.list.members[wants[k].member].entries[wants[k].entry_index]);
        }
    }
    // A zero block still claims its slot, so readers have to test the flag.
    EXPECT_EQ(b.m.slots[2].entry->flags & bidx_flag_zero, bidx_flag_zero);
    EXPECT_EQ(b.m.slots[4].entry->offset, 777u);
    bidx_free_merged(&b.m);
    EXPECT_EQ(b.m.slots, nullptr);
    EXPECT_EQ(b.m.count, 0u);
}

TEST(BidxMerged, SizesComeFromTheFullMember) {
    mem_chain c(2 * 4096, 4096, {{meta_fixture_entry(0)}, {meta_fixture_entry(1)}});
    // Using these sizes would give a corrupt status or 100 blocks instead of 2.
    c.list.members[1].header.block_size = 0;
    c.list.members[1].header.source_size = 100 * 4096;
    built b;
    ASSERT_EQ(bidx_build_merged(&c.list, &b.m), status_ok);
    EXPECT_EQ(b.m.count, 2u);
    EXPECT_EQ(b.m.slots[1].member, 1);
}

TEST(BidxEntries, SortThenFind) {
    chain_entry *e = new chain_entry;
    memset(e, 0, sizeof *e);
    EXPECT_EQ(bidx_find(e, 0), nullptr); // no entries at all

    const uint64_t ids[] = {9, 3, UINT64_MAX, 0, 5, 1ull << 63};
    const size_t n = sizeof ids / sizeof ids[0];
    e->entries = (bidx_entry *)malloc(n * sizeof(bidx_entry));
    for (size_t i = 0; i < n; ++i)
        e->entries[i] = meta_fixture_entry(ids[i]);
    e->header.entry_count = n;
    bidx_sort(e->entries, n);
    // Strictly rising ids also show that no entry was lost or doubled. A signed comparison would
    // put 1 << 63 and UINT64_MAX before 0.
    for (size_t i = 1; i < n; ++i)
        EXPECT_LT(e->entries[i - 1].block_id, e->entries[i].block_id);

    for (uint64_t id : ids) {
        const bidx_entry *f = bidx_find(e, id);
        ASSERT_NE(f, nullptr) << id;
        EXPECT_EQ(f->block_id, id);
        EXPECT_EQ(f->stored_len, meta_fixture_entry(id).stored_len);
    }
    EXPECT_EQ(bidx_find(e, 4), nullptr);
    EXPECT_EQ(bidx_find(e, UINT64_MAX - 1), nullptr);
    meta_free_entries(e);
    delete e;
}

TEST(BidxEntries, CompareUsesBlockIdOnlyAsUnsigned) {
    // Returning a difference cut to 32 bits would fail here: 1 - (1 << 63) has 1 as its low half,
    // which is positive.
    bidx_entry a = meta_fixture_entry(1), b = meta_fixture_entry(1ull << 63);
    EXPECT_EQ(bidx_entry_compare(&a, &b), -1);
    EXPECT_EQ(bidx_entry_compare(&b, &a), 1);
    bidx_entry c = meta_fixture_entry(1);
    c.offset = 999;
    c.sha256[0] ^= 1;
    EXPECT_EQ(bidx_entry_compare(&a, &c), 0);
}
