// meta_load_backup on an arbitrary metadata file, then the merged block
// index and the lookups over what it loaded; no descriptor may stay open.
// Input byte 0 bit 0 asks for the index hash to be recomputed over the
// mutated file, so that damaged entries and counts get past the hash check.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backup/bidx.h"
#include "backup/chain.h"
#include "backup/meta.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

std::string path;

// The merged index allocates one slot per block of the claimed image; an
// image of more blocks is legitimately large, not damage worth the time.
constexpr uint64_t max_blocks = 1 << 20;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_quiet_log();
    path = fuzz_scratch() + "/m-1.inib";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    std::vector<uint8_t> file(data + 1, data + size);
    if (data[0] & 1)
        fuzz_fix_index_hash(file);
    fuzz_put_file(path, file.data(), file.size());

    static chain_entry e;
    int fds = fuzz_open_fds();
    status_code rc = meta_load_backup(path.c_str(), &e);
    if (fuzz_open_fds() != fds)
        abort();
    if (rc != status_ok) {
        if (e.entries != nullptr)
            abort();
        return 0;
    }
    if ((e.entries == nullptr) != (e.header.entry_count == 0))
        abort();
    if (e.header.entry_count > (file.size() - e.header.header_size) / bidx_entry_size)
        abort();
    if (e.header.entry_count > 0 &&
        memcmp(e.entries, &file[e.header.header_size], e.header.entry_count * bidx_entry_size) != 0)
        abort();
    if (strcmp(e.meta_path, path.c_str()) != 0 || strlen(e.data_path) != path.size())
        abort();

    bidx_sort(e.entries, e.header.entry_count);
    for (uint64_t i = 0; i < e.header.entry_count; ++i) {
        if (i > 0 && e.entries[i - 1].block_id > e.entries[i].block_id)
            abort();
        const bidx_entry *hit = bidx_find(&e, e.entries[i].block_id);
        if (hit == nullptr || hit->block_id != e.entries[i].block_id)
            abort();
    }

    uint64_t b = e.header.block_size;
    uint64_t s = e.header.source_size;
    if (s / b < max_blocks) {
        chain_list chain{&e, 1};
        bidx_merged m{};
        rc = bidx_build_merged(&chain, &m);
        if (rc != status_ok || m.count != s / b + (s % b != 0))
            abort();
        for (uint64_t k = 0; k < m.count; ++k) {
            const bidx_slot &slot = m.slots[k];
            if (slot.block_id != k || (slot.member == -1) != (slot.entry == nullptr))
                abort();
            if (slot.entry != nullptr && slot.entry->block_id != k)
                abort();
        }
        bidx_free_merged(&m);
    }
    meta_free_entries(&e);
    return 0;
}
