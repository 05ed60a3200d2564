/*
 * Exercises the writing side of backup metadata: filling FULL and child headers, writing an index
 * file, and choosing a free pair of file names. A child header is made from a parent that must
 * already be filled in, and either kind can then be written with its entries and loaded back. The
 * writer builds the file under the final name plus ".tmp" and renames it into place, so the
 * failure tests look at what is left under both names. The name tests put files or directories in
 * the way and check which counter is chosen, and that refusals leave the output buffers alone.
 */
#include "backup/meta.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "backup/sha256.h"
#include "common/clock.h"
#include "tests/support/meta_fixture.h"

namespace fs = std::filesystem;

namespace {

struct MetaWrite : ::testing::Test {
    meta_tmpdir dir{TOLVAR_BUILD_DIR};
    meta_header full;
    meta_header child;
    void SetUp() override { ASSERT_FALSE(dir.path.empty()); }
    std::string at(const std::string &name) const { return dir.path + "/" + name; }
    void touch(const std::string &name) const {
        ASSERT_TRUE(meta_fixture_put_file(at(name), "x", 1));
    }
};

} // namespace

TEST_F(MetaWrite, FullHeaderDefaults) {
    // The creation time is read inside the call, so it can only be bracketed by one clock reading
    // before and one after, not compared with a fixed value.
    int64_t before = plat_time_now();
    meta_header_init_full(&full, "disk", 12345, 0);
    EXPECT_EQ(full.magic, meta_magic);
    EXPECT_EQ(full.format_version, 1);
    EXPECT_EQ(full.header_size, meta_header_image_size);
    // Block size 0 asks for the default; a nonzero size, as in the second call below, is kept.
    EXPECT_EQ(full.block_size, meta_default_block_size);
    EXPECT_EQ(full.backup_type, meta_type_full);
    EXPECT_EQ(full.header_flags, 1);
    EXPECT_EQ(uuid_is_nil(&full.backup_uuid), 0);
    // A FULL backup starts its own chain: it names itself as the full backup and has no parent.
    EXPECT_EQ(uuid_equal(&full.full_uuid, &full.backup_uuid), 1);
    EXPECT_EQ(uuid_is_nil(&full.parent_uuid), 1);
    EXPECT_GE(full.created, before);
    EXPECT_LE(full.created, plat_time_now());
    EXPECT_EQ(full.source_size, 12345u);
    EXPECT_EQ(full.entry_count, 0u);
    EXPECT_STREQ(full.writer_version, "1.0.2-alpha028");
    EXPECT_STREQ(full.backup_name, "disk");
    EXPECT_EQ(full.encryption_type, 0);
    EXPECT_EQ(full.aux_value, 0u);
    EXPECT_EQ(full.retention[0], '\0');

    meta_header_init_full(&full, nullptr, 1, 65536);
    EXPECT_EQ(full.block_size, 65536u);
    // The header still held "disk" from the first call, so this also shows that a null name clears
    // the old one.
    EXPECT_STREQ(full.backup_name, "");
}

TEST_F(MetaWrite, ChildTakesLineageButNotCipher) {
    meta_header_init_full(&full, "disk", 999999, 8192);
    // These fields get values that differ from a fresh header's, so that a copied field can be
    // told from a reset one. Flags 5 must reach the child, while encryption type 1, aux value 77
    // and the retention text must not.
    full.header_flags = 5;
    full.encryption_type = 1;
    full.aux_value = 77;
    snprintf(full.retention, sizeof full.retention, "30d");
    for (int i = 0; i < 256; ++i)
        full.inherited[i] = (uint8_t)i;
    meta_header_init_child(&child, "disk", &full, meta_type_inc);
    EXPECT_EQ(child.backup_type, meta_type_inc);
    EXPECT_EQ(child.block_size, 8192u);
    EXPECT_EQ(child.source_size, 999999u);
    EXPECT_EQ(child.header_flags, 5);
    EXPECT_EQ(memcmp(child.inherited, full.inherited, sizeof child.inherited), 0);
    EXPECT_EQ(uuid_equal(&child.parent_uuid, &full.backup_uuid), 1);
    // The parent here is the FULL backup itself, so its own id and its chain's id are equal; the
    // child takes its parent id from the first and its chain id from the second.
    EXPECT_EQ(uuid_equal(&child.full_uuid, &full.full_uuid), 1);
    EXPECT_EQ(uuid_equal(&child.backup_uuid, &full.backup_uuid), 0);
    EXPECT_EQ(child.encryption_type, 0);
    EXPECT_EQ(child.aux_value, 0u);
    EXPECT_EQ(child.retention[0], '\0');
    EXPECT_STREQ(child.writer_version, "1.0.2-alpha028");

    meta_header_init_child(&child, nullptr, &full, 7);
    // The type is stored as given, even when it is none of the known ones.
    EXPECT_EQ(child.backup_type, 7);
}

TEST_F(MetaWrite, LongNameIsCutTo63) {
    std::string name(80, 'n');
    meta_header_init_full(&full, name.c_str(), 1, 0);
    // Building a string from the field relies on a terminating zero after the 63 characters that
    // are kept.
    EXPECT_EQ(std::string(full.backup_name), name.substr(0, 63));
    meta_header_init_child(&child, name.c_str(), &full, meta_type_diff);
    EXPECT_EQ(std::string(child.backup_name), name.substr(0, 63));
}

TEST_F(MetaWrite, FileLayoutAndHash) {
    meta_header_init_full(&full, "disk", 1 << 20, 4096);
    // The written header fixes these whatever the image says.
    full.entry_count = 42;
    full.header_size = 8192;
    memset(full.entries_sha256, 0x11, sizeof full.entries_sha256);
    // This copy serves twice: to show that the file differs from the image in only three fields,
    // and that the writer did not alter the caller's header while fixing them.
    meta_header original = full;

    std::string empty = meta_fixture_write(dir.path, "e.infb", full, {});
    ASSERT_FALSE(empty.empty());
    std::vector<uint8_t> bytes = meta_fixture_get_file(empty);
    ASSERT_EQ(bytes.size(), 131072u);
    meta_header got;
    memcpy(&got, bytes.data(), sizeof got);
    EXPECT_EQ(got.entry_count, 0u);
    EXPECT_EQ(got.header_size, 131072u);
    // The 0x11 bytes set above must not reach the file: an empty index gets a zero hash, not the
    // hash of zero bytes of input.
    EXPECT_EQ(uuid_mem_is_zero(got.entries_sha256, 32), 1);

    std::vector<bidx_entry> entries = {meta_fixture_entry(0), meta_fixture_entry(1),
        meta_fixture_entry(2, bidx_flag_zero)};
    std::string three = meta_fixture_write(dir.path, "t.infb", full, entries);
    ASSERT_FALSE(three.empty());
    bytes = meta_fixture_get_file(three);
    // The header takes 131,072 bytes and three entries of 58 bytes add 174, giving 131,246 with no
    // padding between or after them.
    ASSERT_EQ(bytes.size(), 131246u);
    memcpy(&got, bytes.data(), sizeof got);
    EXPECT_EQ(got.entry_count, 3u);
    uint8_t digest[32];
    // The hash covers the entries alone, in the same byte form in which they follow the header, so
    // it can be computed directly from the array in memory.
    sha256_digest(entries.data(), 174, digest);
    EXPECT_EQ(memcmp(got.entries_sha256, digest, 32), 0);
    EXPECT_EQ(memcmp(bytes.data() + 131072, entries.data(), 174), 0);
    // Everything but the three fixed fields is the caller's image.
    got.entry_count = original.entry_count;
    got.header_size = original.header_size;
    memcpy(got.entries_sha256, original.entries_sha256, 32);
    EXPECT_EQ(memcmp(&got, &original, sizeof got), 0);
    EXPECT_EQ(memcmp(&full, &original, sizeof full), 0); // caller's image unchanged
    EXPECT_FALSE(fs::exists(three + ".tmp"));
}

TEST_F(MetaWrite, BothInitialisersReadBack) {
    meta_header_init_full(&full, "disk", 3 * 4096, 4096);
    meta_header_init_child(&child, "disk", &full, meta_type_diff);
    std::vector<bidx_entry> entries = {meta_fixture_entry(1)};
    for (const meta_header *h : {&full, &child}) {
        // Both headers go to the same .indb name in turn. The FULL one loads from there too, so
        // the load does not hold the header's type against the extension.
        std::string path = meta_fixture_write(dir.path, "rb.indb", *h, entries);
        ASSERT_FALSE(path.empty());
        chain_entry *e = new chain_entry;
        EXPECT_STATUS(status_ok, meta_load_backup(path.c_str(), e));
        EXPECT_EQ(uuid_equal(&e->header.backup_uuid, &h->backup_uuid), 1);
        EXPECT_EQ(e->header.entry_count, 1u);
        meta_free_entries(e);
        delete e;
    }
}

TEST_F(MetaWrite, ReplacesOldFileWhole) {
    meta_header_init_full(&full, "disk", 4096, 4096);
    std::string path = meta_fixture_write(dir.path, "r.infb", full, {meta_fixture_entry(0)});
    ASSERT_FALSE(path.empty());
    // A leftover temporary file from an earlier failure is simply replaced.
    touch("r.infb.tmp");
    ASSERT_FALSE(meta_fixture_write(dir.path, "r.infb", full, {}).empty());
    // The first version was 58 bytes longer because of its entry. The exact size shows that
    // nothing of it remains behind the new header.
    EXPECT_EQ(fs::file_size(path), 131072u);
    EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST_F(MetaWrite, FailureLeavesFinalNameAlone) {
    meta_header_init_full(&full, "disk", 4096, 4096);
    // The final name is a non-empty directory: the rename must fail, and
    // neither the directory nor a temporary file may remain changed.
    std::string path = at("busy.infb");
    ASSERT_TRUE(fs::create_directory(path));
    touch("busy.infb/keep");
    // The temporary file can be created here, so the failure comes only at the rename, after there
    // is something to clean up. The exact status is left open.
    status_code rc = meta_write_index_file(path.c_str(), 0644, &full, nullptr, 0);
    EXPECT_NE(rc, status_ok);
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_TRUE(fs::exists(path + "/keep"));
    EXPECT_FALSE(fs::exists(path + ".tmp"));

    // The temporary name is taken by an empty directory: the create fails,
    // and what this call did not make stays.
    std::string taken = at("taken.infb");
    ASSERT_TRUE(fs::create_directory(taken + ".tmp"));
    // An empty directory would be easy to remove by mistake during cleanup. It must survive,
    // because a call may delete the temporary name only if it created it.
    EXPECT_STATUS(status_io_error, meta_write_index_file(taken.c_str(), 0644, &full, nullptr, 0));
    EXPECT_TRUE(fs::is_directory(taken + ".tmp"));
    EXPECT_FALSE(fs::exists(taken));

    // No directory to create the temporary file in.
    std::string nodir = at("missing/x.infb");
    // A missing parent directory is reported as not found, unlike the general I/O error for a
    // blocked temporary name.
    EXPECT_STATUS(status_not_found, meta_write_index_file(nodir.c_str(), 0644, &full, nullptr, 0));

    // A temporary name over 1,199 characters is refused before any file is made.
    std::string longp = at(std::string(1196 - dir.path.size() - 1, 'p'));
    // With the four characters of ".tmp" the temporary name reaches 1,200, one more than allowed,
    // although the final name alone would be within the limit.
    ASSERT_EQ(longp.size(), 1196u);
    EXPECT_STATUS(status_invalid, meta_write_index_file(longp.c_str(), 0644, &full, nullptr, 0));
}

TEST(MetaExt, TypesAndUnknownTypes) {
    EXPECT_STREQ(meta_index_ext(0), ".infb");
    EXPECT_STREQ(meta_data_ext(0), ".csfb");
    EXPECT_STREQ(meta_index_ext(1), ".indb");
    EXPECT_STREQ(meta_data_ext(1), ".csdb");
    EXPECT_STREQ(meta_index_ext(2), ".inib");
    EXPECT_STREQ(meta_data_ext(2), ".csib");
    // A type outside 0 to 2 falls back to the FULL extensions in both functions, so index and data
    // names still form a matching pair.
    EXPECT_STREQ(meta_index_ext(7), ".infb");
    EXPECT_STREQ(meta_data_ext(7), ".csfb");
    EXPECT_STREQ(meta_index_ext(0xffffffffu), ".infb");
}

// 2023-11-14 22:13:20 UTC.
static const int64_t t0 = 1700000000;

TEST_F(MetaWrite, ChoosePathsStampAndCounter) {
    char m[1024], d[1024];
    ASSERT_EQ(
        meta_choose_paths(dir.path.c_str(), "vm", meta_type_inc, t0, m, sizeof m, d, sizeof d),
        status_ok);
    // The stamp is UTC and stops at the minute, so the 20 seconds are dropped. Two backups in the
    // same minute therefore get the same stamp, and the counter has to separate them.
    EXPECT_EQ(std::string(m), at("vm-202311142213.inib"));
    EXPECT_EQ(std::string(d), at("vm-202311142213.csib"));

    // Either file of a pair makes the pair taken; a directory counts too.
    touch("vm-202311142213.csib");
    ASSERT_EQ(
        meta_choose_paths(dir.path.c_str(), "vm", meta_type_inc, t0, m, sizeof m, d, sizeof d),
        status_ok);
    // The counter starts at 2, since the name without a suffix counts as the first.
    EXPECT_EQ(std::string(m), at("vm-202311142213-2.inib"));
    // Creating this directory succeeds only if the name is still unused, so the call before it
    // chose the path without creating anything there.
    ASSERT_TRUE(fs::create_directory(at("vm-202311142213-2.inib")));
    ASSERT_EQ(
        meta_choose_paths(dir.path.c_str(), "vm", meta_type_inc, t0, m, sizeof m, d, sizeof d),
        status_ok);
    EXPECT_EQ(std::string(d), at("vm-202311142213-3.csib"));

    // Type 7 takes the FULL pair; the epoch formats as twelve digits.
    ASSERT_EQ(meta_choose_paths(dir.path.c_str(), "vm", 7, 0, m, sizeof m, d, sizeof d), status_ok);
    EXPECT_EQ(std::string(m), at("vm-197001010000.infb"));
    EXPECT_EQ(std::string(d), at("vm-197001010000.csfb"));
}

TEST_F(MetaWrite, ChoosePathsAllTaken) {
    touch("vm-202311142213.infb");
    // The plain name and the suffixes 2 to 1000 make 1,000 taken names, which is where the search
    // gives up instead of trying 1001.
    for (int k = 2; k <= 1000; ++k)
        touch("vm-202311142213-" + std::to_string(k) + ".infb");
    char m[1024] = "untouched", d[1024] = "untouched";
    EXPECT_STATUS(status_exists,
        meta_choose_paths(dir.path.c_str(), "vm", meta_type_full, t0, m, sizeof m, d, sizeof d));
    EXPECT_STREQ(m, "untouched");
    // A DIFF of the same name and minute is still free.
    EXPECT_STATUS(status_ok,
        meta_choose_paths(dir.path.c_str(), "vm", meta_type_diff, t0, m, sizeof m, d, sizeof d));
}

TEST_F(MetaWrite, ChoosePathsRefusals) {
    char m[1024] = "untouched", d[1024] = "untouched";
    // Both kinds of slash are refused wherever they stand, so a name cannot lead into another
    // directory.
    const char *names[] = {nullptr, "", "a/b", "a\\b", "/", "x\\"};
    for (const char *n : names) {
        SCOPED_TRACE(n ? n : "(null)");
        EXPECT_STATUS(status_invalid,
            meta_choose_paths(dir.path.c_str(), n, 0, t0, m, sizeof m, d, sizeof d));
    }
    std::string want = at("vm-202311142213.infb");
    // A capacity equal to the length leaves no room for the terminating zero. Each buffer is made
    // too short in turn, the other staying large enough.
    EXPECT_STATUS(status_invalid,
        meta_choose_paths(dir.path.c_str(), "vm", 0, t0, m, want.size(), d, sizeof d));
    EXPECT_STATUS(status_invalid,
        meta_choose_paths(dir.path.c_str(), "vm", 0, t0, m, sizeof m, d, want.size()));
    // Both sizes must be checked before either path is stored: a short data buffer also leaves the
    // metadata buffer unchanged.
    EXPECT_STREQ(m, "untouched");
    EXPECT_STREQ(d, "untouched");
    // One more character each is exactly enough, since the data path is as long as the metadata
    // path.
    EXPECT_STATUS(status_ok,
        meta_choose_paths(dir.path.c_str(), "vm", 0, t0, m, want.size() + 1, d, want.size() + 1));
    // A time with no calendar form (year far beyond any int).
    EXPECT_STATUS(status_invalid,
        meta_choose_paths(dir.path.c_str(), "vm", 0, INT64_MAX, m, sizeof m, d, sizeof d));
}
