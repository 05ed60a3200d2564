/*
 * Gives the fuzz programs their surroundings and an independent model of the wire framing. The
 * scratch directory is made on the first request, its path is kept in one file-level string, and
 * an exit handler deletes it. Failures to set up or write inputs abort, while a chain that cannot
 * be written comes back as an empty list. The frame decoder and the hash repair work on plain byte
 * buffers and check announced sizes before using them.
 */
#include "tests/fuzz/fuzz_util.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "backup/crc32c.h"
#include "backup/sha256.h"
#include "common/log.h"
#include "tests/support/meta_fixture.h"
#include "tests/support/restore_fixture.h"

namespace {

// Empty until the directory exists, so it also serves as the flag that it was made.
std::string scratch_path;

void remove_scratch(void) {
    if (!scratch_path.empty()) {
        std::error_code ec;
        // The error_code overload reports failure without throwing, which would end the process
        // from an exit handler.
        std::filesystem::remove_all(scratch_path, ec);
    }
}

uint64_t get_le64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

uint32_t get_le32(const uint8_t *p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

} // namespace

// A const object at namespace scope has internal linkage by default; the extern declaration in the
// included header is what makes this one visible to other files.
const uint8_t fuzz_chain_key[32] = {0x5a, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17,
    18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

void fuzz_quiet_log(void) { log_init("fuzz", log_error + 1); }

const std::string &fuzz_scratch(void) {
    if (scratch_path.empty()) {
        const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string tmpl = std::string(base) + "/tolvar-fuzz-XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated copy.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) {
            perror("fuzz: mkdtemp");
            abort();
        }
        scratch_path = buf.data();
        // Registered only after the directory exists and the string is constructed, so the handler
        // runs before the string's destructor.
        atexit(remove_scratch);
    }
    return scratch_path;
}

void fuzz_put_file(const std::string &path, const void *data, size_t n) {
    if (!meta_fixture_put_file(path, data, n)) {
        perror("fuzz: writing an input file");
        abort();
    }
}

int fuzz_open_fds(void) {
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        abort();
    int n = 0;
    while (const dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n - 1; // the directory stream's own descriptor
}

int fuzz_hex_value(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::vector<chain_tool_member> fuzz_write_chain(const std::string &dir, bool sealed,
    std::vector<uint8_t> *image) {
    const uint32_t bs = 4096;
    // Not a whole number of blocks, so the short last block is covered.
    const uint64_t size = 10 * bs - 1000;
    std::vector<uint8_t> full = fixture_image(size, bs, 11);
    std::vector<uint8_t> inc = fixture_changed(full, bs, 12);

    chain_tool_options o;
    o.name = sealed ? "sealed" : "plain";
    o.block_size = bs;
    // Cycles through codec ids 0, 1 and 2, so blocks 0, 3, 6 and 9 share one codec.
    o.codec_for_block = [](uint64_t block) { return codec_id(block % 3); };
    if (sealed) {
        o.encryption = encryption_aes_256_gcm;
        memcpy(o.key, fuzz_chain_key, sizeof o.key);
    }
    std::vector<chain_tool_version> versions = {
        {meta_type_full, chain_tool_image_of(full)},
        {meta_type_inc, chain_tool_image_of(inc)},
    };
    std::vector<chain_tool_member> members;
    // A partly filled list must not pass for success, since callers judge by its size.
    if (chain_tool_write(dir, o, versions, &members) != 0)
        members.clear();
    if (image != nullptr)
        *image = inc;
    return members;
}

void fuzz_fix_index_hash(std::vector<uint8_t> &meta) {
    if (meta.size() < meta_off_entries_sha256 + 32)
        return;
    uint64_t header_size = get_le32(&meta[meta_off_header_size]);
    uint64_t count = get_le64(&meta[meta_off_entry_count]);
    // The first test keeps the subtraction from wrapping, and dividing instead of multiplying
    // keeps a huge count from overflowing.
    if (header_size > meta.size() || count > (meta.size() - header_size) / bidx_entry_size)
        return;
    // With no entries the stored hash becomes 32 zero bytes, not the SHA-256 of empty input.
    uint8_t digest[32] = {};
    if (count > 0)
        sha256_digest(&meta[header_size], count * bidx_entry_size, digest);
    memcpy(&meta[meta_off_entries_sha256], digest, sizeof digest);
}

std::vector<fuzz_frame> fuzz_decode_frames(const uint8_t *s, size_t n, uint32_t capacity) {
    std::vector<fuzz_frame> out;
    size_t pos = 0;
    for (;;) {
        fuzz_frame f{};
        // pos never passes n, so the subtraction cannot wrap. A clean end with 0 bytes left lands
        // here too, so the result has at least one frame.
        if (n - pos < wire_header_size) {
            f.rc = status_io_error;
            out.push_back(f);
            return out;
        }
        wire_header_decode(s + pos, &f.h);
        pos += wire_header_size;
        if (f.h.magic != wire_magic || f.h.version != wire_version ||
            f.h.length > wire_max_payload) {
            f.rc = status_protocol;
        } else if (f.h.length > capacity) {
            // Only the header is consumed: with capacity 512 and length 600, the next header is
            // read from the first payload bytes.
            f.rc = status_invalid;
        } else if (n - pos < f.h.length) {
            f.rc = status_io_error;
            out.push_back(f);
            return out;
        } else {
            f.payload_at = pos;
            pos += f.h.length;
            // An empty payload passes whatever its CRC field holds.
            bool crc_ok = f.h.length == 0 ||
                          crc32c_update(0, s + f.payload_at, f.h.length) == f.h.crc;
            f.rc = crc_ok ? status_ok : status_corrupt;
        }
        out.push_back(f);
    }
}
