/*
 * Builds the input of metadata tests and hands the outcome back as a path, a vector or a bool, so
 * that the calling test does the asserting. Index files go through meta_write_index_file, while
 * the put, poke and truncate helpers touch the bytes directly and can leave a file that the writer
 * would not produce.
 */
#include "tests/support/meta_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

meta_tmpdir::meta_tmpdir(const char *base) {
    std::string tmpl = std::string(base) + "/metafix-XXXXXX";
    // mkdtemp fills in the X characters in place. path is set on success alone, so the destructor
    // has no unfilled template to remove.
    if (mkdtemp(tmpl.data()) != nullptr)
        path = tmpl;
}

meta_tmpdir::~meta_tmpdir() {
    if (!path.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
}

bidx_entry meta_fixture_entry(uint64_t block_id, uint8_t flags) {
    bidx_entry e;
    // Clears the padding as well, so two entries built from the same arguments are equal byte for
    // byte.
    memset(&e, 0, sizeof e);
    e.block_id = block_id;
    e.offset = block_id * 4096;
    e.stored_len = 100 + (uint32_t)block_id;
    e.raw_len = 4096;
    e.codec = codec_zstd;
    e.flags = flags;
    // The digest counts up from block_id and wraps at 256: for block 250, byte 5 is 255 and byte 6
    // is 0.
    for (int i = 0; i < 32; ++i)
        e.sha256[i] = (uint8_t)(block_id + i);
    return e;
}

std::string meta_fixture_write(const std::string &dir, const std::string &name,
    const meta_header &h, const std::vector<bidx_entry> &entries) {
    std::string path = dir + "/" + name;
    status_code rc = meta_write_index_file(path.c_str(), 0644, &h, entries.data(), entries.size());
    return rc == status_ok ? path : std::string();
}

bool meta_fixture_put_file(const std::string &path, const void *data, uint64_t len) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = len == 0 || fwrite(data, 1, len, f) == len;
    // fclose stands first so that the file is closed after a short write too; it also reports
    // errors that show up when the buffer is flushed.
    return fclose(f) == 0 && ok;
}

std::vector<uint8_t> meta_fixture_get_file(const std::string &path) {
    std::vector<uint8_t> bytes;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return bytes;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        bytes.insert(bytes.end(), buf, buf + n);
    fclose(f);
    return bytes;
}

bool meta_fixture_poke(const std::string &path, uint64_t off, uint8_t value) {
    FILE *f = fopen(path.c_str(), "r+b");
    if (f == nullptr)
        return false;
    bool ok = fseeko(f, (off_t)off, SEEK_SET) == 0 && fputc(value, f) != EOF;
    return fclose(f) == 0 && ok;
}

bool meta_fixture_truncate(const std::string &path, uint64_t len) {
    return truncate(path.c_str(), (off_t)len) == 0;
}
