// Small helpers for metadata and chain fixtures: a temporary directory that
// removes itself, entries, headers written through the real writer, and
// byte-level damage to files on disk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backup/meta.h"

// Compares a status and prints both texts, not only the numbers. Needs
// gtest included first.
#define EXPECT_STATUS(expected, expr)                                                              \
    do {                                                                                           \
        status_code got_ = (expr);                                                                 \
        EXPECT_EQ(got_, (expected))                                                                \
            << status_name(got_) << " instead of " << status_name(expected);                       \
    } while (0)

// A fresh directory made with mkdtemp under base; removed with everything in
// it when the object goes. path is empty when it could not be made.
struct meta_tmpdir {
    explicit meta_tmpdir(const char *base);
    ~meta_tmpdir();
    meta_tmpdir(const meta_tmpdir &) = delete;
    meta_tmpdir &operator=(const meta_tmpdir &) = delete;
    std::string path;
};

// An entry for block_id with recognisable offset, lengths and digest bytes.
bidx_entry meta_fixture_entry(uint64_t block_id, uint8_t flags = 0);

// Writes h with entries to dir/name through meta_write_index_file (mode
// 0644). Returns the path, or an empty text when the writer failed.
std::string meta_fixture_write(const std::string &dir, const std::string &name,
    const meta_header &h, const std::vector<bidx_entry> &entries);

// Writes bytes exactly as given (no writer involved) to path; false on failure.
bool meta_fixture_put_file(const std::string &path, const void *data, uint64_t len);
// The whole file, or an empty vector when it cannot be read.
std::vector<uint8_t> meta_fixture_get_file(const std::string &path);
// Overwrites one byte at off; false when the file cannot be changed.
bool meta_fixture_poke(const std::string &path, uint64_t off, uint8_t value);
// Sets the file's length; false on failure.
bool meta_fixture_truncate(const std::string &path, uint64_t len);
