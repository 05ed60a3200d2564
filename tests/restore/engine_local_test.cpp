// End-to-end local restores: chains written by the test chain writer,
// restored by the program, compared byte for byte with the expected image.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/chain_tool.h"
#include "tests/support/restore_fixture.h"
#include "tests/support/run_program.h"

namespace {

const uint8_t test_key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                              17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// One chain of a restore case: the types of its members, oldest first.
struct chain_shape {
    const char *name;
    std::vector<meta_backup_type> types;
};

class LocalRestore : public ::testing::Test {
public:
    scratch_dir dir{TOLVAR_BUILD_DIR "/test-tmp"};
    std::vector<std::vector<uint8_t>> images;  // one per member
    std::vector<chain_tool_member> members;
    std::string key_path;

    // Writes a chain of the given shape over images made for it; the
    // newest image is the one the restore must give back.
    void write_chain(const std::vector<meta_backup_type> &types, uint64_t size,
                     chain_tool_options o) {
        images.clear();
        images.push_back(fixture_image(size, o.block_size, 7));
        for (size_t i = 1; i < types.size(); i++) {
            // A DIFF is taken against the FULL, an INC against its parent,
            // but the image each describes is always the latest version.
            images.push_back(fixture_changed(images.back(), o.block_size, 100 + i));
        }
        std::vector<chain_tool_version> versions;
        for (size_t i = 0; i < types.size(); i++)
            versions.push_back({types[i], chain_tool_image_of(images[i])});
        memcpy(o.key, test_key, sizeof o.key);
        ASSERT_EQ(chain_tool_write(dir.path, o, versions, &members), 0);
        key_path = dir.file("key.hex");
        fixture_write_key(key_path, test_key);
    }

    const std::vector<uint8_t> &expected() const { return images.back(); }
    std::string newest_meta() const { return members.back().meta_path; }
    std::string target() const { return dir.file("target.img"); }

    run_result restore(std::vector<std::string> extra = {}, const std::string &meta = "") {
        std::vector<std::string> args = {"--meta", meta.empty() ? newest_meta() : meta,
                                         "--target", target(), "--no-progress"};
        args.insert(args.end(), extra.begin(), extra.end());
        run_result r;
        EXPECT_TRUE(run_program(TOLVAR_BIN, args, &r, 120000));
        return r;
    }
};

// ---- successful restores ----

struct restore_case {
    const char *name;
    std::vector<meta_backup_type> types;
    uint32_t block_size;
    uint64_t size;
    codec_id codec;
    bool mixed_codecs;
    uint8_t encryption;
    std::vector<std::string> args;
};

// Shown by GoogleTest in place of the record's raw bytes.
void PrintTo(const restore_case &c, std::ostream *os) { *os << c.name; }

const restore_case restore_cases[] = {
    {"full_zstd_plain_short_last", {meta_type_full}, 65536, 1048576 + 4321, codec_zstd, false,
     encryption_none, {}},
    {"full_diff_lz4_aes_4k_one_thread", {meta_type_full, meta_type_diff}, 4096, 600000, codec_lz4,
     false, encryption_aes_256_gcm, {"--threads", "1"}},
    {"full_inc_inc_mixed_chacha", {meta_type_full, meta_type_inc, meta_type_inc}, 65536, 3000000,
     codec_zstd, true, encryption_chacha20_poly1305, {"--threads", "3"}},
    {"full_diff_inc_2m_aes_verify", {meta_type_full, meta_type_diff, meta_type_inc}, 2097152,
     9 * 1048576 + 777, codec_zstd, false, encryption_aes_256_gcm, {"--verify"}},
    {"full_inc_none_codec_many_threads", {meta_type_full, meta_type_inc}, 65536, 2 * 1048576,
     codec_none, false, encryption_none, {"--threads", "16"}},
};

class LocalRestoreCases : public LocalRestore,
                          public ::testing::WithParamInterface<restore_case> {};

TEST_P(LocalRestoreCases, RestoresTheNewestImageByteForByte) {
    const restore_case &c = GetParam();
    chain_tool_options o;
    o.block_size = c.block_size;
    o.codec = c.codec;
    if (c.mixed_codecs) o.codec_for_block = [](uint64_t b) { return codec_id(b % 3); };
    o.encryption = c.encryption;
    write_chain(c.types, c.size, o);
    std::vector<std::string> args = c.args;
    if (c.encryption) args.insert(args.end(), {"--decrypt-key-file", key_path});
    run_result r = restore(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(fixture_read(target()), expected());
    uint64_t blocks = (c.size + c.block_size - 1) / c.block_size;
    uint64_t zeros = fixture_zero_blocks(expected(), c.block_size);
    EXPECT_NE(r.err.find(fixture_done_record(blocks, blocks, zeros)),
              std::string::npos)
        << r.err;
}

INSTANTIATE_TEST_SUITE_P(Chains, LocalRestoreCases, ::testing::ValuesIn(restore_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(LocalRestore, BlocksNoMemberStoredAreZerosAndALongerTargetIsCut) {
    chain_tool_options o;
    o.full_zero_absent = true;
    write_chain({meta_type_full, meta_type_inc}, 1048576 + 100, o);
    fixture_write(target(), std::vector<uint8_t>(3 * 1048576, 0xee));
    run_result r = restore();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(fixture_read(target()), expected());
}

TEST_F(LocalRestore, AssumeZeroedLeavesZeroBlocksUnwritten) {
    chain_tool_options o;
    write_chain({meta_type_full, meta_type_diff}, 1048576, o);
    std::vector<uint8_t> garbage(expected().size(), 0xa5);
    fixture_write(target(), garbage);
    run_result r = restore({"--assume-zeroed"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<uint8_t> got = fixture_read(target());
    ASSERT_EQ(got.size(), expected().size());
    uint64_t zero_blocks = 0;
    for (uint64_t off = 0; off < got.size(); off += o.block_size) {
        std::vector<uint8_t> want(expected().begin() + off, expected().begin() + off + o.block_size);
        std::vector<uint8_t> have(got.begin() + off, got.begin() + off + o.block_size);
        if (want == std::vector<uint8_t>(o.block_size, 0)) {
            zero_blocks++;
            EXPECT_EQ(have, std::vector<uint8_t>(o.block_size, 0xa5)) << "block at " << off;
        } else {
            EXPECT_EQ(have, want) << "block at " << off;
        }
    }
    EXPECT_GT(zero_blocks, 0u);
    uint64_t blocks = got.size() / o.block_size;
    EXPECT_NE(r.err.find(fixture_done_record(blocks, blocks, zero_blocks)), std::string::npos) << r.err;
}

TEST_F(LocalRestore, LastBlockStoredLongerThanTheImageIsCutToItsPlace) {
    chain_tool_options o;
    o.pad_last_block = true;
    o.codec = codec_none;
    write_chain({meta_type_full}, 65536 * 3 + 1000, o);
    // A target without set_size cutting it again afterwards: the restore must
    // not write past the image's end in the first place.
    run_result r = restore({"--verify"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(fixture_read(target()), expected());
}

TEST_F(LocalRestore, RestoresOntoALoopDevice) {
    chain_tool_options o;
    write_chain({meta_type_full, meta_type_inc}, 2 * 1048576, o);
    std::string backing = dir.file("loop.img");
    fixture_write(backing, std::vector<uint8_t>(expected().size(), 0x11));
    run_result lo;
    if (!run_program("/sbin/losetup", {"-f", "--show", backing}, &lo, 20000) || lo.exit_code != 0)
        GTEST_SKIP() << "no loop device: " << lo.err;
    std::string dev = lo.out.substr(0, lo.out.find('\n'));
    run_result r;
    run_program(TOLVAR_BIN, {"--meta", newest_meta(), "--target", dev, "--no-progress"}, &r, 120000);
    run_result detach;
    run_program("/sbin/losetup", {"-d", dev}, &detach, 20000);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(fixture_read(backing), expected());
}

// ---- failures: exit 1, the record, and "restore failed: ..." ----

struct failure_case {
    const char *name;
    // Breaks the written chain (or the command line) for the case.
    void (*breaker)(LocalRestore *t, std::vector<std::string> *args);
    int status;
    const char *record;  // a text the log must hold, or null
};

// Shown by GoogleTest in place of the record's raw bytes.
void PrintTo(const failure_case &c, std::ostream *os) { *os << c.name; }

void flip_byte(const std::string &path, uint64_t off) {
    std::vector<uint8_t> b = fixture_read(path);
    b.at(off) ^= 0xff;
    fixture_write(path, b);
}

uint64_t first_stored_offset(const chain_tool_member &m) {
    for (const bidx_entry &e : m.entries)
        if (!(e.flags & bidx_flag_zero)) return e.offset + e.stored_len / 2;
    return 0;
}

class LocalRestoreFailures : public LocalRestore,
                             public ::testing::WithParamInterface<failure_case> {
public:
    void write_encrypted() {
        chain_tool_options o;
        o.encryption = encryption_aes_256_gcm;
        write_chain({meta_type_full, meta_type_inc}, 1048576, o);
    }
};

const failure_case failure_cases[] = {
    {"wrong_key",
     [](LocalRestore *t, std::vector<std::string> *a) {
         uint8_t other[32] = {9};
         fixture_write_key(t->key_path, other);
         a->insert(a->end(), {"--decrypt-key-file", t->key_path});
     },
     -10, "authentication failed -- wrong --decrypt-key-file, or corrupted data"},
    {"missing_key_option", [](LocalRestore *, std::vector<std::string> *) {}, -3,
     "this backup is encrypted; --decrypt-key-file is required"},
    {"malformed_key_file",
     [](LocalRestore *t, std::vector<std::string> *a) {
         fixture_write(t->key_path, {'0', 'x', '1', '2', '\n'});
         a->insert(a->end(), {"--decrypt-key-file", t->key_path});
     },
     -3, "cannot load --decrypt-key-file"},
    {"truncated_data_file",
     [](LocalRestore *t, std::vector<std::string> *a) {
         std::filesystem::resize_file(t->members[0].data_path, 10);
         a->insert(a->end(), {"--decrypt-key-file", t->key_path});
     },
     -7, nullptr},
    {"corrupted_block_index",
     [](LocalRestore *t, std::vector<std::string> *a) {
         flip_byte(t->members[0].meta_path, 131072 + 3);
         a->insert(a->end(), {"--decrypt-key-file", t->key_path});
     },
     -7, nullptr},
    {"corrupted_sealed_block",
     [](LocalRestore *t, std::vector<std::string> *a) {
         flip_byte(t->members.back().data_path, first_stored_offset(t->members.back()));
         a->insert(a->end(), {"--decrypt-key-file", t->key_path});
     },
     -10, "authentication failed"},
    {"missing_parent",
     [](LocalRestore *t, std::vector<std::string> *a) {
         std::filesystem::remove(t->members[0].meta_path);
         a->insert(a->end(), {"--decrypt-key-file", t->key_path});
     },
     -4, nullptr},
    {"data_file_unreadable",
     [](LocalRestore *t, std::vector<std::string> *a) {
         std::filesystem::remove(t->members[0].data_path);
         std::filesystem::create_directory(t->members[0].data_path);
         a->insert(a->end(), {"--decrypt-key-file", t->key_path});
     },
     -1, nullptr},
};

TEST_P(LocalRestoreFailures, FailsWithItsStatusAndRecord) {
    const failure_case &c = GetParam();
    write_encrypted();
    std::vector<std::string> args;
    c.breaker(this, &args);
    run_result r = restore(args);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    char line[128];
    snprintf(line, sizeof line, "restore failed: %s (status=%d)", status_name(c.status), c.status);
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    if (c.record) {
        EXPECT_NE(r.err.find(c.record), std::string::npos) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Broken, LocalRestoreFailures, ::testing::ValuesIn(failure_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(LocalRestore, MissingDataFileFailsBeforeTheTargetIsTouched) {
    chain_tool_options o;
    write_chain({meta_type_full, meta_type_inc}, 1048576, o);
    std::filesystem::remove(members[1].data_path);
    run_result r = restore();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("restore failed: not found (status=-4)"), std::string::npos) << r.err;
    EXPECT_FALSE(fixture_exists(target()));
}

TEST_F(LocalRestore, ParentCycleIsCorrupt) {
    chain_tool_options o;
    write_chain({meta_type_full, meta_type_inc, meta_type_inc}, 300000, o);
    // Point the first INC at the second: INC2 -> INC1 -> INC2.
    chain_entry inc1{}, inc2{};
    ASSERT_EQ(meta_load_backup(members[1].meta_path.c_str(), &inc1), 0);
    ASSERT_EQ(meta_load_backup(members[2].meta_path.c_str(), &inc2), 0);
    inc1.header.parent_uuid = inc2.header.backup_uuid;
    ASSERT_EQ(meta_write_index_file(members[1].meta_path.c_str(), 0644, &inc1.header, inc1.entries,
                                    inc1.header.entry_count),
              0);
    meta_free_entries(&inc1);
    meta_free_entries(&inc2);
    run_result r = restore();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("restore failed: corrupt or inconsistent data (status=-7)"),
              std::string::npos)
        << r.err;
}

TEST_F(LocalRestore, VerifyCatchesAStoredBlockThatDecodesToOtherBytes) {
    chain_tool_options o;
    o.codec = codec_none;  // a flipped raw byte still decodes, only the hash can tell
    write_chain({meta_type_full}, 1048576, o);
    flip_byte(members[0].data_path, first_stored_offset(members[0]));
    run_result plain = restore();
    EXPECT_EQ(plain.exit_code, 0) << plain.err;
    run_result r = restore({"--verify"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("verify failed for block_id="), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("restore failed: corrupt or inconsistent data (status=-7)"),
              std::string::npos)
        << r.err;
}

}  // namespace

namespace {

TEST_F(LocalRestore, UnknownCipherIsRefusedBeforeTheKeyFile) {
    chain_tool_options o;
    o.encryption = 3;  // an all-zero image seals nothing, so any type can be written
    std::vector<uint8_t> zeros(300000, 0);
    ASSERT_EQ(chain_tool_write(dir.path, o, {{meta_type_full, chain_tool_image_of(zeros)}}, &members),
              0);
    run_result r = restore();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("this backup uses an unknown cipher (encryption_type=3); upgrade "
                         "tolvar_restore"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("restore failed: not supported (status=-6)"), std::string::npos) << r.err;
}

TEST_F(LocalRestore, TargetThatCannotBeSizedFailsWithTheSizeStatus) {
    chain_tool_options o;
    write_chain({meta_type_full}, 200000, o);
    run_result r;
    // /dev/null is no block device, so it is taken as a file, and it cannot
    // be truncated.
    run_program(TOLVAR_BIN, {"--meta", newest_meta(), "--target", "/dev/null", "--no-progress"}, &r,
                60000);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("restore failed: invalid argument or request (status=-3)"),
              std::string::npos)
        << r.err;
}

}  // namespace
