// Helpers for the restore tests: scratch directories, sample images with a
// realistic mix of data, and file access in a line each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A fresh directory under base (created when absent), removed with its
// contents when the object goes away. path is empty when it cannot be made.
struct scratch_dir {
    std::string path;
    explicit scratch_dir(const std::string &base);
    ~scratch_dir();
    std::string file(const std::string &name) const { return path + "/" + name; }
};

// An image of size bytes, made of block_size pieces in a fixed pattern by
// seed: compressible text, random bytes and all-zero blocks.
std::vector<uint8_t> fixture_image(uint64_t size, uint32_t block_size, uint32_t seed);

// A copy of img with about one block in five changed (some filled with new
// data, some zeroed, some zero blocks given data), chosen by seed.
std::vector<uint8_t> fixture_changed(const std::vector<uint8_t> &img, uint32_t block_size,
    uint32_t seed);

std::vector<uint8_t> fixture_read(const std::string &path);
void fixture_write(const std::string &path, const std::vector<uint8_t> &bytes);
bool fixture_exists(const std::string &path);
// Writes a key file of 64 hex digits and a line feed for key.
void fixture_write_key(const std::string &path, const uint8_t key[32]);

// The number of all-zero blocks of img cut into bs-byte blocks (the last one
// may be short).
uint64_t fixture_zero_blocks(const std::vector<uint8_t> &img, uint32_t bs);

// How many times part occurs in text (overlapping occurrences counted).
size_t fixture_count(const std::string &text, const std::string &part);

// The text of main's closing record for a restore without verify failures.
std::string fixture_done_record(uint64_t total, uint64_t restored, uint64_t zero);
