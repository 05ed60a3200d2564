/*
 * Checks how a single metadata file is read, either its header alone or the header with its block
 * index and derived data path. Most tests write a valid file through the fixture, damage one byte
 * or the length, and compare the status the reader gives. Where the header or file length itself
 * must be odd, the header image is written raw instead. The last two tests cover the file name
 * rules and touch no files.
 */
#include "backup/meta.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/meta_fixture.h"

namespace {

// Every test has its own directory, so fixed names such as raw.infb cannot clash between tests.
struct MetaRead : ::testing::Test {
    meta_tmpdir dir{TOLVAR_BUILD_DIR};
    void SetUp() override { ASSERT_FALSE(dir.path.empty()); }
    std::string at(const std::string &name) const { return dir.path + "/" + name; }
};

// A valid header image for raw files: what the writer makes, before the
// writer's own fixing of header_size and entry_count.
meta_header *new_header() {
    // Static to keep a large header off the stack. Each call resets and returns the same object,
    // so changes made through an earlier pointer are lost.
    static meta_header h;
    meta_header_init_full(&h, "disk", 1 << 20, 4096);
    return &h;
}

// A file of file_len bytes whose first bytes are h (zero beyond it).
void put_raw(const std::string &path, const meta_header &h, uint64_t file_len) {
    // A file shorter than the header gets only its first bytes, and a longer one is padded with
    // zeros. Length 0 skips the copy.
    std::vector<uint8_t> bytes(file_len, 0);
    if (file_len != 0)
        memcpy(bytes.data(), &h, std::min<uint64_t>(file_len, sizeof h));
    // A fatal failure here leaves only this helper; the calling test carries on.
    ASSERT_TRUE(meta_fixture_put_file(path, bytes.data(), bytes.size()));
}

} // namespace

TEST_F(MetaRead, MissingFileIsNotFound) {
    meta_header h;
    EXPECT_STATUS(status_not_found, meta_read_header(at("none.infb").c_str(), &h));
}

// A caller's record tells a file it could not open from one it could not
// read: the step says which. A link to this process's memory opens, and a
// read at its first pages (never mapped) fails.
TEST_F(MetaRead, TheStepTellsAnOpenFromARead) {
    meta_header h;
    meta_header_init_full(&h, "disk", 2 * 4096, 4096);
    std::string good = meta_fixture_write(dir.path, "g.infb", h, {meta_fixture_entry(0)});
    ASSERT_FALSE(good.empty());
    std::string unreadable = at("mem.infb");
    std::filesystem::create_symlink("/proc/self/mem", unreadable);
    std::string short_file = at("short.infb");
    put_raw(short_file, h, 100);
    std::filesystem::create_directory(at("dir.infb"));
    // The short file opens and reads without an error, and it is its contents that are refused, so
    // its step is none, just as for the good file.
    struct row {
        std::string path;
        status_code status;
        meta_step step;
    } rows[] = {
        {at("none.infb"), status_not_found, meta_step_open},
        {at("dir.infb"), status_io_error, meta_step_open},
        {unreadable, status_io_error, meta_step_read},
        {short_file, status_corrupt, meta_step_none},
        {good, status_ok, meta_step_none},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.path);
        // Preset to read so that the rows expecting open or none fail if the call does not write
        // the step.
        meta_step step = meta_step_read;
        EXPECT_STATUS(r.status, meta_read_header_step(r.path.c_str(), &h, &step));
        EXPECT_EQ(step, r.step);
        chain_entry *e = new chain_entry;
        step = meta_step_read;
        EXPECT_STATUS(r.status, meta_load_backup_step(r.path.c_str(), e, &step));
        EXPECT_EQ(step, r.step);
        // Runs after failed loads too. Nothing here sets the entry's pointer beforehand, so the
        // loader must have made it null even when the file could not be opened.
        meta_free_entries(e);
        delete e;
    }
}

TEST_F(MetaRead, HeaderChecksInOrder) {
    struct row {
        const char *what;
        uint64_t file_len;
        uint32_t magic;
        uint16_t version;
        uint32_t header_size;
        uint32_t block_size;
        status_code expected;
    };
    // At least 4,096 bytes must be present, and the header size has to lie between that and what
    // the file and the header image hold: 262,144 is refused even in a 1 MiB file. Versions 0 and
    // 1 are accepted. The two "beats" rows fix the order in which faults are reported: magic
    // before version, version before block size.
    const row rows[] = {
        {"empty file", 0, meta_magic, 1, 4096, 4096, status_corrupt},
        {"4,095 bytes", 4095, meta_magic, 1, 4096, 4096, status_corrupt},
        {"exactly 4,096 bytes", 4096, meta_magic, 1, 4096, 4096, status_ok},
        {"full image", 131072, meta_magic, 1, 131072, 4096, status_ok},
        {"version 0", 4096, meta_magic, 0, 4096, 4096, status_ok},
        {"wrong magic", 131072, 0x4D4C4F55, 1, 131072, 4096, status_corrupt},
        {"header size 4,095", 131072, meta_magic, 1, 4095, 4096, status_corrupt},
        {"header size above 4 MiB", 131072, meta_magic, 1, 4194305, 4096, status_corrupt},
        {"header size beyond the file", 131071, meta_magic, 1, 131072, 4096, status_corrupt},
        {"header size 262,144", 1 << 20, meta_magic, 1, 262144, 4096, status_corrupt},
        {"version 2", 131072, meta_magic, 2, 131072, 4096, status_unsupported},
        {"version 0xffff", 131072, meta_magic, 0xffff, 131072, 4096, status_unsupported},
        {"wrong magic beats version 2", 131072, 0, 2, 131072, 4096, status_corrupt},
        {"version 2 beats block size 0", 131072, meta_magic, 2, 131072, 0, status_unsupported},
        {"block size 0", 131072, meta_magic, 1, 131072, 0, status_corrupt},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // The header is rebuilt each round, so one row's changes do not reach the next.
        meta_header *h = new_header();
        h->magic = r.magic;
        h->format_version = r.version;
        h->header_size = r.header_size;
        h->block_size = r.block_size;
        std::string path = at("raw.infb");
        put_raw(path, *h, r.file_len);
        meta_header got;
        EXPECT_STATUS(r.expected, meta_read_header(path.c_str(), &got));
        // A file of 4,096 bytes fills only the start of the header. The rest must be cleared by
        // the reader, as got is not initialised here.
        if (r.expected == status_ok && r.file_len < sizeof got) {
            // Beyond the file the image is zero.
            EXPECT_EQ(uuid_mem_is_zero((const uint8_t *)&got + r.file_len, sizeof got - r.file_len),
                1);
        }
    }
}

TEST_F(MetaRead, LoadsWhatTheWriterWrote) {
    meta_header h;
    meta_header_init_full(&h, "disk", 3 * 4096, 4096);
    // The block ids are deliberately not ascending: the loader has to keep the order of the file,
    // which the byte comparison below checks.
    std::vector<bidx_entry> entries = {meta_fixture_entry(0), meta_fixture_entry(2),
        meta_fixture_entry(1, bidx_flag_zero)};
    std::string path = meta_fixture_write(dir.path, "disk.infb", h, entries);
    ASSERT_FALSE(path.empty());

    chain_entry *e = new chain_entry;
    ASSERT_EQ(meta_load_backup(path.c_str(), e), status_ok);
    EXPECT_EQ(e->header.entry_count, 3u);
    ASSERT_NE(e->entries, nullptr);
    EXPECT_EQ(memcmp(e->entries, entries.data(), 3 * sizeof(bidx_entry)), 0);
    EXPECT_EQ(std::string(e->meta_path), path);
    EXPECT_EQ(std::string(e->data_path), at("disk.csfb"));
    EXPECT_EQ(uuid_equal(&e->header.backup_uuid, &h.backup_uuid), 1);
    meta_free_entries(e);
    // Releasing also clears the pointer, which is what makes the second call below do nothing.
    EXPECT_EQ(e->entries, nullptr);
    meta_free_entries(e); // a second release is harmless
    delete e;
}

// One changed byte of a written file, and the status the load must give.
TEST_F(MetaRead, EachIntegrityCheckCatchesOneBadByte) {
    struct row {
        const char *what;
        uint64_t offset;
        uint8_t value;
        status_code expected;
    };
    const uint64_t index = meta_header_image_size;
    // Multi-byte fields are little-endian. Clearing byte 1 of the block size 4,096 (0x1000) leaves
    // 0, and 0x03 in byte 2 of the header size makes it at least 196,608. Byte 5 of the entry
    // count adds 2^40 to the 3 entries; byte 7 adds 2^63, so that count times entry size no longer
    // fits in 64 bits. The reserved byte is accepted because the hash covers the entries and not
    // the header.
    const row rows[] = {
        {"magic", meta_off_magic, 'X', status_corrupt},
        {"format version", meta_off_format_version, 2, status_unsupported},
        {"header size beyond the read", meta_off_header_size + 2, 0x03, status_corrupt},
        {"header size too small", meta_off_header_size + 2, 0x00, status_corrupt},
        {"block size", meta_off_block_size + 1, 0x00, status_corrupt},
        {"entry count larger than the file", meta_off_entry_count, 4, status_corrupt},
        {"entry count far beyond the file", meta_off_entry_count + 5, 0x01, status_corrupt},
        {"entry count overflowing", meta_off_entry_count + 7, 0x80, status_corrupt},
        {"entries hash", meta_off_entries_sha256 + 31, 0xee, status_corrupt},
        {"first entry", index + bidx_off_block_id, 0x7f, status_corrupt},
        {"last entry byte", index + 3 * bidx_entry_size - 1, 0x01, status_corrupt},
        {"a reserved byte is not read", meta_off_reserved_u64, 0xff, status_ok},
    };
    meta_header h;
    meta_header_init_full(&h, "disk", 3 * 4096, 4096);
    std::vector<bidx_entry> entries = {meta_fixture_entry(0), meta_fixture_entry(1),
        meta_fixture_entry(2)};
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Written anew for each row, so the damage does not add up and each status belongs to one
        // byte.
        std::string path = meta_fixture_write(dir.path, "b.infb", h, entries);
        ASSERT_FALSE(path.empty());
        ASSERT_TRUE(meta_fixture_poke(path, r.offset, r.value));
        chain_entry *e = new chain_entry;
        EXPECT_STATUS(r.expected, meta_load_backup(path.c_str(), e));
        if (r.expected != status_ok) {
            EXPECT_EQ(e->entries, nullptr);
        }
        meta_free_entries(e);
        delete e;
    }
}

TEST_F(MetaRead, ShortBlockIndexIsCorrupt) {
    meta_header h;
    meta_header_init_full(&h, "disk", 3 * 4096, 4096);
    std::vector<bidx_entry> entries = {meta_fixture_entry(0), meta_fixture_entry(1)};
    std::string path = meta_fixture_write(dir.path, "s.indb", h, entries);
    ASSERT_FALSE(path.empty());
    // Cuts one byte off the second entry. The header stays whole and still claims two entries, so
    // only the index can be at fault.
    ASSERT_TRUE(meta_fixture_truncate(path, meta_header_image_size + 2 * bidx_entry_size - 1));
    chain_entry *e = new chain_entry;
    EXPECT_STATUS(status_corrupt, meta_load_backup(path.c_str(), e));
    EXPECT_EQ(e->entries, nullptr);
    delete e;
}

TEST_F(MetaRead, EmptyIndexIsNeitherReadNorHashed) {
    meta_header h;
    meta_header_init_full(&h, "disk", 4096, 4096);
    std::string path = meta_fixture_write(dir.path, "e.inib", h, {});
    ASSERT_FALSE(path.empty());
    // This would break the hash check if it ran; with no entries the stored hash is not compared.
    ASSERT_TRUE(meta_fixture_poke(path, meta_off_entries_sha256, 0xab));
    chain_entry *e = new chain_entry;
    EXPECT_STATUS(status_ok, meta_load_backup(path.c_str(), e));
    EXPECT_EQ(e->entries, nullptr);
    EXPECT_EQ(std::string(e->data_path), at("e.csib"));
    delete e;
}

TEST_F(MetaRead, PathsThatCannotNameADataFile) {
    meta_header h;
    meta_header_init_full(&h, "disk", 4096, 4096);
    // A valid header under a name without a metadata extension.
    std::string odd = meta_fixture_write(dir.path, "odd.bin", h, {});
    ASSERT_FALSE(odd.empty());
    chain_entry *e = new chain_entry;
    EXPECT_STATUS(status_invalid, meta_load_backup(odd.c_str(), e));

    // A metadata path of 1,024 characters or more.
    std::string deep = dir.path;
    // The directory alone reaches the limit, so any file name in it is too long for the entry's
    // path field. The system still accepts such a path, which lets the file really exist.
    while (deep.size() < 1024)
        deep += "/" + std::string(100, 'd');
    ASSERT_TRUE(std::filesystem::create_directories(deep));
    std::string longp = meta_fixture_write(deep, "x.infb", h, {});
    ASSERT_FALSE(longp.empty());
    EXPECT_STATUS(status_invalid, meta_load_backup(longp.c_str(), e));
    delete e;
}

TEST(MetaNames, IndexNames) {
    struct row {
        const char *name;
        bool expected;
    };
    // The extension must be the very end of the name and match in case. A bare extension with
    // nothing before it counts as a metadata name, while a trailing space or .tmp does not.
    const row rows[] = {
        {".infb", true},
        {"a.infb", true},
        {"/x/y-1.indb", true},
        {"y.inib", true},
        {"y.INFB", false},
        {"y.infb.tmp", false},
        {"y.infbx", false},
        {"infb", false},
        {"", false},
        {"y.csfb", false},
        {"y.infb ", false},
    };
    for (const row &r : rows)
        EXPECT_EQ(meta_is_index_name(r.name), r.expected) << r.name;
}

TEST(MetaNames, DataPath) {
    struct row {
        const char *path;
        uint64_t cap;
        status_code expected;
        const char *out;
    };
    // The first two letters of the extension change from "in" to "cs", so the length stays the
    // same. The capacity includes the terminator: "a.inib" has six characters, fits in 7 bytes and
    // is refused with 6.
    const row rows[] = {
        {"ab.inib", 8, status_ok, "ab.csib"},
        {"a.inib", 7, status_ok, "a.csib"},
        {"a.inib", 6, status_invalid, nullptr},
        {"/d/x.infb", 64, status_ok, "/d/x.csfb"},
        {"/d/x.indb", 64, status_ok, "/d/x.csdb"},
        {".infb", 6, status_ok, ".csfb"},
        {"infb", 64, status_invalid, nullptr},
        {"x.INFB", 64, status_invalid, nullptr},
        {"x.csfb", 64, status_invalid, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.path);
        char out[64];
        // The filler shows whether a refused call wrote anything: the first byte must still be '#'
        // afterwards.
        memset(out, '#', sizeof out);
        EXPECT_STATUS(r.expected, meta_data_path(r.path, out, r.cap));
        if (r.out != nullptr) {
            EXPECT_STREQ(out, r.out);
        } else {
            EXPECT_EQ(out[0], '#');
        }
    }
}
