// Helpers for the restore tests; see restore_fixture.h.
#include "tests/support/restore_fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

scratch_dir::scratch_dir(const std::string &base) {
    std::error_code ec;
    // An error here is dropped because mkdtemp then fails as well and path stays empty.
    std::filesystem::create_directories(base, ec);
    std::string tmpl = base + "/restore-XXXXXX";
    if (mkdtemp(tmpl.data()))
        path = tmpl;
}

scratch_dir::~scratch_dir() {
    std::error_code ec;
    if (!path.empty())
        std::filesystem::remove_all(path, ec);
}

// The kind of a block depends on (b + seed) % 4, so half the blocks are random. With seed 1 the
// image starts random, text, random, zero, and then repeats that order.
std::vector<uint8_t> fixture_image(uint64_t size, uint32_t block_size, uint32_t seed) {
    std::vector<uint8_t> img(size);
    std::mt19937 rng(seed);
    static const char words[] = "restore the image block by block from the newest member ";
    for (uint64_t off = 0, b = 0; off < size; off += block_size, b++) {
        // The last block may be short: 10000 bytes in 4096-byte blocks end with one of 1808.
        uint64_t len = size - off < block_size ? size - off : block_size;
        switch ((b + seed) % 4) {
        // The vector starts out zeroed, so there is nothing to write.
        case 0: // zero block
            break;
        case 1: // random
        case 3:
            for (uint64_t i = 0; i < len; i++)
                img[off + i] = static_cast<uint8_t>(rng());
            break;
        default: // compressible text
            // Starting b characters into the phrase keeps nearby text blocks from being equal. The
            // - 1 leaves out the terminating zero byte.
            for (uint64_t i = 0; i < len; i++)
                img[off + i] = static_cast<uint8_t>(words[(i + b) % (sizeof words - 1)]);
        }
    }
    return img;
}

std::vector<uint8_t> fixture_changed(const std::vector<uint8_t> &img, uint32_t block_size,
    uint32_t seed) {
    std::vector<uint8_t> out = img;
    std::mt19937 rng(seed);
    for (uint64_t off = 0; off < img.size(); off += block_size) {
        uint64_t len = img.size() - off < block_size ? img.size() - off : block_size;
        // Outcomes 3 to 9 keep the block as it is. Choices and new data come from the same
        // generator, so an added or removed rng() call changes everything after it for a given
        // seed.
        switch (rng() % 10) {
        case 0:
            for (uint64_t i = 0; i < len; i++)
                out[off + i] = static_cast<uint8_t>(rng());
            break;
        case 1:
            std::fill(out.begin() + off, out.begin() + off + len, 0);
            break;
        case 2: // a small edit inside the block
            // len is at least 1 here, so the remainder is defined. XOR with a nonzero value is
            // certain to change the byte, and it turns a zero block into one with data.
            out[off + rng() % len] ^= 0x5a;
            break;
        default:
            break;
        }
    }
    return out;
}

std::vector<uint8_t> fixture_read(const std::string &path) {
    // A file that cannot be opened gives an empty vector, just as an empty file does.
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)),
        std::istreambuf_iterator<char>());
}

void fixture_write(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

bool fixture_exists(const std::string &path) { return std::filesystem::exists(path); }

void fixture_write_key(const std::string &path, const uint8_t key[32]) {
    std::string hex;
    char two[3];
    for (int i = 0; i < 32; i++) {
        snprintf(two, sizeof two, "%02x", key[i]);
        hex += two;
    }
    hex += "\n";
    fixture_write(path, std::vector<uint8_t>(hex.begin(), hex.end()));
}

uint64_t fixture_zero_blocks(const std::vector<uint8_t> &img, uint32_t bs) {
    uint64_t n = 0;
    for (uint64_t off = 0; off < img.size(); off += bs) {
        // A short last block counts like a full one: 10000 zero bytes with bs 4096 give 3.
        uint64_t len = std::min<uint64_t>(bs, img.size() - off);
        bool zero = true;
        for (uint64_t i = 0; i < len && zero; i++)
            zero = img[off + i] == 0;
        n += zero;
    }
    return n;
}

size_t fixture_count(const std::string &text, const std::string &part) {
    size_t n = 0;
    // Moving on by one character finds overlapping matches: "aa" occurs twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

std::string fixture_done_record(uint64_t total, uint64_t restored, uint64_t zero) {
    // Three 20-digit numbers and the fixed text need 115 bytes with the terminator, so the record
    // is not cut.
    char buf[160];
    snprintf(buf, sizeof buf, "done: total=%llu restored=%llu zero_skipped=%llu verify_failures=0",
        static_cast<unsigned long long>(total), static_cast<unsigned long long>(restored),
        static_cast<unsigned long long>(zero));
    return buf;
}
