// A whole local restore of a mutated small chain. LLVMFuzzerInitialize
// writes two chains with the test chain writer (plain, and sealed with
// AES-256-GCM), each a FULL and an INC member. An input is
//   byte 0: bit 0 the sealed chain, bit 1 recompute the index hashes after
//           mutating, bit 2 --verify, bit 3 --assume-zeroed, bit 4 no key
//           file, bit 5 a wrong key
//   then records of 6 bytes: file (byte % 4: FULL metadata, FULL data, INC
//           metadata, INC data), operation (byte % 3: set, xor, truncate),
//           a u32 position and a value.
// A metadata position with its top bit clear lands in the header's first
// 1,024 bytes (where every field that is read lies), else in the block
// index; a data position is taken modulo the file's size. The mutated files
// are restored with one worker thread onto a file target in tmpfs. Any
// status is acceptable; memory errors, leaks (descriptors included), hangs
// and a success that restored fewer blocks than the image has, left the
// target at a size no header claims, gave back other bytes than the image
// while the metadata was intact and every block verified, or opened a sealed
// chain without its key, are not.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backup/meta.h"
#include "restore/restore_int.h"
#include "tests/fuzz/fuzz_util.h"
#include "tests/support/meta_fixture.h"

namespace {

// Headers may claim any image and block size; restoring a large image is
// slow, not wrong, so inputs claiming more are skipped.
constexpr uint64_t max_image_blocks = 4096;
constexpr uint64_t max_block_size = 1 << 20;
constexpr size_t record_size = 6;

struct base_chain {
    std::vector<std::string> names;          // FULL meta, FULL data, INC meta, INC data
    std::vector<std::vector<uint8_t>> bytes; // the same order
    std::vector<uint8_t> image;              // what restoring the INC gives back
};

base_chain chains[2];
std::string work;

base_chain load_chain(bool sealed) {
    std::string dir = fuzz_scratch() + (sealed ? "/base-sealed" : "/base-plain");
    mkdir(dir.c_str(), 0700);
    base_chain c;
    std::vector<chain_tool_member> members = fuzz_write_chain(dir, sealed, &c.image);
    if (members.size() != 2)
        abort();
    for (const chain_tool_member &m : members) {
        for (const std::string &p : {m.meta_path, m.data_path}) {
            c.names.push_back(p.substr(p.rfind('/') + 1));
            c.bytes.push_back(meta_fixture_get_file(p));
        }
    }
    return c;
}

uint64_t le(const std::vector<uint8_t> &f, size_t off, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = (v << 8) | (off + i < f.size() ? f[off + i] : 0);
    return v;
}

// True when a metadata image claims an image this target should not spend
// its time on.
bool too_large(const std::vector<uint8_t> &meta) {
    uint64_t bs = le(meta, meta_off_block_size, 4);
    uint64_t size = le(meta, meta_off_source_size, 8);
    return bs > max_block_size || (bs != 0 && size / bs >= max_image_blocks);
}

void mutate(std::vector<uint8_t> &f, bool is_meta, uint8_t op, uint32_t pos, uint8_t value) {
    if (f.empty())
        return;
    size_t at;
    if (!is_meta || f.size() <= meta_header_image_size) {
        at = pos % f.size();
    } else if (pos & 0x80000000u) {
        uint64_t header_size = le(f, meta_off_header_size, 4);
        if (header_size >= f.size())
            header_size = meta_header_image_size;
        at = header_size + (pos & 0x7FFFFFFFu) % (f.size() - header_size);
    } else {
        at = pos % 1024;
    }
    switch (op % 3) {
    case 0:
        f[at] = value;
        break;
    case 1:
        f[at] ^= value ? value : 1;
        break;
    default:
        f.resize(at);
        break;
    }
}

// Mutates, writes and restores one input; the restore's status, or 1 for
// an input that was skipped.
int run_input(const uint8_t *data, size_t size) {
    uint8_t flags = data[0];
    const base_chain &base = chains[flags & 1];
    std::vector<std::vector<uint8_t>> files = base.bytes;
    for (size_t i = 1; i + record_size <= size; i += record_size) {
        const uint8_t *r = data + i;
        unsigned which = r[0] % 4;
        uint32_t pos = (uint32_t)r[2] | ((uint32_t)r[3] << 8) | ((uint32_t)r[4] << 16) |
                       ((uint32_t)r[5] << 24);
        mutate(files[which], which % 2 == 0, r[1], pos, (uint8_t)(r[1] ^ r[2] ^ r[5]));
    }
    if (flags & 2) {
        fuzz_fix_index_hash(files[0]);
        fuzz_fix_index_hash(files[2]);
    }
    if (too_large(files[0]) || too_large(files[2]))
        return 1;
    for (size_t i = 0; i < files.size(); ++i)
        fuzz_put_file(work + "/" + base.names[i], files[i].data(), files[i].size());

    std::string key_path = work + "/key.hex";
    if (!(flags & 16)) {
        char hex[66];
        for (int i = 0; i < 32; ++i)
            snprintf(hex + 2 * i, 3, "%02x", fuzz_chain_key[i] ^ ((flags & 32) && i == 0 ? 1 : 0));
        hex[64] = '\n';
        fuzz_put_file(key_path, hex, 65);
    }
    std::string target = work + "/target.img";
    unlink(target.c_str());
    std::string meta = work + "/" + base.names[2];

    restore_options o{};
    o.meta_path = meta.c_str();
    o.search_dir = work.c_str();
    o.target_path = target.c_str();
    o.threads = 1;
    o.verify = (flags & 4) != 0;
    o.assume_zeroed = (flags & 8) != 0;
    o.no_progress = 1;
    o.decrypt_key_file = (flags & 16) ? nullptr : key_path.c_str();
    restore_result result{};
    int fds = fuzz_open_fds();
    status_code rc = restore_run(&o, &result, nullptr);
    if (fuzz_open_fds() != fds)
        abort();
    if (rc == status_ok) {
        struct stat st;
        if (stat(target.c_str(), &st) != 0 || result.restored != result.total)
            abort();
        uint64_t got = (uint64_t)st.st_size;
        if (got != le(files[0], meta_off_source_size, 8) &&
            got != le(files[2], meta_off_source_size, 8))
            abort();
    }
    // With the metadata intact, a success must give back the image exactly
    // when the data is intact too, or when --verify checked every block;
    // and a sealed chain must not restore without its key.
    bool meta_intact = files[0] == base.bytes[0] && files[2] == base.bytes[2];
    bool data_intact = files[1] == base.bytes[1] && files[3] == base.bytes[3];
    if (rc == status_ok && meta_intact && (o.verify || data_intact) &&
        meta_fixture_get_file(target) != base.image)
        abort();
    if (rc == status_ok && meta_intact && (flags & 1) && (flags & (16 | 32)))
        abort();
    unlink(key_path.c_str());
    return rc;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_quiet_log();
    chains[0] = load_chain(false);
    chains[1] = load_chain(true);
    work = fuzz_scratch() + "/work";
    mkdir(work.c_str(), 0700);
    // Unchanged chains must restore, or every input would test failure
    // paths only.
    for (uint8_t flags : {0, 1, 4, 5}) {
        if (run_input(&flags, 1) != 0) {
            fprintf(stderr, "fuzz_restore_local: the unchanged chain (flags %u) does not restore\n",
                flags);
            abort();
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size >= 1)
        run_input(data, size);
    return 0;
}
