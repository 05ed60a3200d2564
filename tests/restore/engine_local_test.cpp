// End-to-end local restores: chains written by the test chain writer,
// restored by the program, compared byte for byte with the expected image.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "platform/dev_int.h"
#include "platform/plat_posix_int.h"
#include "backup/meta.h"
#include "restore/restore.h"
#include "restore/restore_int.h"
#include "tests/support/chain_tool.h"
#include "tests/support/fs_fixture.h"
#include "tests/support/loop_device.h"
#include "tests/support/restore_fixture.h"
#include "tests/support/run_program.h"

namespace {

const uint8_t test_key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
    21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// One chain of a restore case: the types of its members, oldest first.
struct chain_shape {
    const char *name;
    std::vector<meta_backup_type> types;
};

class LocalRestore : public ::testing::Test {
public:
    scratch_dir dir{TOLVAR_BUILD_DIR "/test-tmp"};
    std::vector<std::vector<uint8_t>> images; // one per member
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

    // The restore of meta (default: the newest member) into tgt in this
    // process, for a test seam to act in; its log records go to *err.
    status_code restore_in_process(const std::string &tgt, std::string *err, uint32_t threads = 0,
        const std::string &meta = "") {
        std::string m = meta.empty() ? newest_meta() : meta;
        restore_options opts{};
        opts.meta_path = m.c_str();
        opts.search_dir = dir.path.c_str();
        opts.target_path = tgt.c_str();
        opts.threads = threads;
        opts.no_progress = 1;
        restore_result res{};
        testing::internal::CaptureStderr();
        status_code s = restore_run(&opts, &res, nullptr);
        *err = testing::internal::GetCapturedStderr();
        return s;
    }

    const std::vector<uint8_t> &expected() const { return images.back(); }
    std::string newest_meta() const { return members.back().meta_path; }
    std::string target() const { return dir.file("target.img"); }

    run_result restore(std::vector<std::string> extra = {}, const std::string &meta = "") {
        return restore_into(target(), extra, meta);
    }

    run_result restore_into(const std::string &tgt, std::vector<std::string> extra = {},
        const std::string &meta = "") {
        std::vector<std::string> args = {"--meta", meta.empty() ? newest_meta() : meta, "--target",
            tgt, "--no-progress"};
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
    if (c.mixed_codecs)
        o.codec_for_block = [](uint64_t b) { return codec_id(b % 3); };
    o.encryption = c.encryption;
    write_chain(c.types, c.size, o);
    std::vector<std::string> args = c.args;
    if (c.encryption)
        args.insert(args.end(), {"--decrypt-key-file", key_path});
    run_result r = restore(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(fixture_read(target()), expected());
    uint64_t blocks = (c.size + c.block_size - 1) / c.block_size;
    uint64_t zeros = fixture_zero_blocks(expected(), c.block_size);
    EXPECT_NE(r.err.find(fixture_done_record(blocks, blocks, zeros)), std::string::npos) << r.err;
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

// A file target reads as zeros once sized, so --assume-zeroed holds for it
// whatever the file held before: zero blocks are not written, and the old
// bytes do not show through.
TEST_F(LocalRestore, AssumeZeroedIntoAnOldFileGivesTheImage) {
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
        std::vector<uint8_t> want(expected().begin() + off,
            expected().begin() + off + o.block_size);
        std::vector<uint8_t> have(got.begin() + off, got.begin() + off + o.block_size);
        if (want == std::vector<uint8_t>(o.block_size, 0)) {
            zero_blocks++;
        }
        EXPECT_EQ(have, want) << "block at " << off;
    }
    EXPECT_GT(zero_blocks, 0u);
    uint64_t blocks = got.size() / o.block_size;
    EXPECT_NE(r.err.find(fixture_done_record(blocks, blocks, zero_blocks)), std::string::npos)
        << r.err;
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
    run_program(TOLVAR_BIN, {"--meta", newest_meta(), "--target", dev, "--no-progress"}, &r,
        120000);
    run_result detach;
    run_program("/sbin/losetup", {"-d", dev}, &detach, 20000);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(fixture_read(backing), expected());
}

// ---- failures: exit 1, the record, and "restore failed: ..." ----

// The closing record of a failed restore.
std::string status_line(status_code s) {
    char line[128];
    snprintf(line, sizeof line, "restore failed: %s (status=%d)", status_name(s), s);
    return line;
}

struct failure_case {
    const char *name;
    // Breaks the written chain (or the command line) for the case.
    void (*breaker)(LocalRestore *t, std::vector<std::string> *args);
    int status;
    const char *record; // a text the log must hold, or null
    // The one record that names the file at fault, made from the chain before
    // it is broken; null when the case has none.
    std::string (*file_record)(const LocalRestore *t) = nullptr;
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
        if (!(e.flags & bidx_flag_zero))
            return e.offset + e.stored_len / 2;
    return 0;
}

// The records of a file that cannot be opened and of the INC's missing FULL.
std::string open_record(const std::string &path, const char *why) {
    return "cannot open the backup file " + path + ": " + why;
}
std::string read_record(const std::string &path) {
    return "cannot read the backup file " + path + ": Input/output error";
}
std::string ends_record(const std::string &path, const bidx_entry &e, uint64_t holds) {
    return "the backup file " + path + " ends before block_id=" + std::to_string(e.block_id) +
           " (its stored bytes are at " + std::to_string(e.offset) + "+" +
           std::to_string(e.stored_len) + ", the file holds " + std::to_string(holds) + ")";
}

// The record of member m's data file cut to cut bytes, as one worker meets
// it going through the image in order: at the first block whose newest
// entry is m's and lies past the cut.
std::string cut_record(const LocalRestore *t, size_t m, uint64_t cut) {
    std::map<uint64_t, std::pair<size_t, bidx_entry>> newest;
    for (size_t i = 0; i < t->members.size(); i++)
        for (const bidx_entry &e : t->members[i].entries)
            newest[e.block_id] = {i, e};
    for (const auto &[block, owner] : newest) {
        const bidx_entry &e = owner.second;
        if (owner.first == m && !(e.flags & bidx_flag_zero) && e.offset + e.stored_len > cut)
            return ends_record(t->members[m].data_path, e, cut);
    }
    return "";
}

// A file that opens and whose every read fails: a link to the reading
// process's memory, whose first pages are never mapped.
void make_unreadable(const std::string &path) {
    std::filesystem::remove(path);
    std::filesystem::create_symlink("/proc/self/mem", path);
}

std::string parent_record(const LocalRestore *t, const std::string &dir) {
    return "the parent " + chain_tool_uuid_text(t->members[0]) + " of " + t->members[1].meta_path +
           " is not in " + dir;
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
    // One worker, so that the block the record names is known.
    {"truncated_data_file",
        [](LocalRestore *t, std::vector<std::string> *a) {
            std::filesystem::resize_file(t->members[0].data_path, 10);
            a->insert(a->end(), {"--decrypt-key-file", t->key_path, "--threads", "1"});
        },
        -7, nullptr, [](const LocalRestore *t) { return cut_record(t, 0, 10); }},
    {"data_file_read_fails",
        [](LocalRestore *t, std::vector<std::string> *a) {
            make_unreadable(t->members[0].data_path);
            a->insert(a->end(), {"--decrypt-key-file", t->key_path});
        },
        -1, nullptr, [](const LocalRestore *t) { return read_record(t->members[0].data_path); }},
    {"meta_file_read_fails",
        [](LocalRestore *t, std::vector<std::string> *a) {
            make_unreadable(t->members[1].meta_path);
            a->insert(a->end(), {"--decrypt-key-file", t->key_path});
        },
        -1, nullptr, [](const LocalRestore *t) { return read_record(t->members[1].meta_path); }},
    {"corrupted_block_index",
        [](LocalRestore *t, std::vector<std::string> *a) {
            flip_byte(t->members[0].meta_path, 131072 + 3);
            a->insert(a->end(), {"--decrypt-key-file", t->key_path});
        },
        -7, nullptr,
        [](const LocalRestore *t) {
            return "cannot load the backup file " + t->members[0].meta_path +
                   " (corrupt or inconsistent data, status=-7)";
        }},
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
        -4, nullptr, [](const LocalRestore *t) { return parent_record(t, t->dir.path); }},
    {"data_file_missing",
        [](LocalRestore *t, std::vector<std::string> *a) {
            std::filesystem::remove(t->members[1].data_path);
            a->insert(a->end(), {"--decrypt-key-file", t->key_path});
        },
        -4, nullptr,
        [](const LocalRestore *t) {
            return open_record(t->members[1].data_path, "No such file or directory");
        }},
    {"data_file_unreadable",
        [](LocalRestore *t, std::vector<std::string> *a) {
            std::filesystem::remove(t->members[0].data_path);
            std::filesystem::create_directory(t->members[0].data_path);
            a->insert(a->end(), {"--decrypt-key-file", t->key_path});
        },
        -1, nullptr,
        [](const LocalRestore *t) {
            return open_record(t->members[0].data_path, "Is a directory");
        }},
    {"search_dir_missing",
        [](LocalRestore *t, std::vector<std::string> *a) {
            a->insert(a->end(),
                {"--decrypt-key-file", t->key_path, "--search-dir", t->dir.file("nowhere")});
        },
        -4, nullptr,
        [](const LocalRestore *t) { return parent_record(t, t->dir.file("nowhere")); }},
    {"meta_file_missing",
        [](LocalRestore *t, std::vector<std::string> *a) {
            std::filesystem::remove(t->members[1].meta_path);
            a->insert(a->end(), {"--decrypt-key-file", t->key_path});
        },
        -4, nullptr,
        [](const LocalRestore *t) {
            return open_record(t->members[1].meta_path, "No such file or directory");
        }},
    // A FIFO opens without waiting for a writer and cannot be read at an
    // offset: a failure, never a hang.
    {"data_file_fifo",
        [](LocalRestore *t, std::vector<std::string> *a) {
            std::filesystem::remove(t->members[0].data_path);
            ASSERT_EQ(mkfifo(t->members[0].data_path.c_str(), 0600), 0);
            a->insert(a->end(), {"--decrypt-key-file", t->key_path});
        },
        -1, nullptr},
    {"key_file_fifo",
        [](LocalRestore *t, std::vector<std::string> *a) {
            std::filesystem::remove(t->key_path);
            ASSERT_EQ(mkfifo(t->key_path.c_str(), 0600), 0);
            a->insert(a->end(), {"--decrypt-key-file", t->key_path});
        },
        -3, "cannot load --decrypt-key-file"},
};

TEST_P(LocalRestoreFailures, FailsWithItsStatusAndRecord) {
    const failure_case &c = GetParam();
    write_encrypted();
    std::string file_record = c.file_record ? c.file_record(this) : "";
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
    if (c.file_record) {
        // Its record, then the closing line, and no other ERROR record.
        EXPECT_NE(r.err.find("ERROR " + file_record + "\n"), std::string::npos) << r.err;
        EXPECT_EQ(fixture_count(r.err, "ERROR "), 2u) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Broken, LocalRestoreFailures, ::testing::ValuesIn(failure_cases),
    [](const auto &info) { return std::string(info.param.name); });

// A FULL whose data file ends too soon or cannot be read: the file and the
// block are named once, whether the key check meets it before the target is
// opened or any of eight workers does, and the others stop quietly.
TEST_F(LocalRestore, ADamagedDataFileIsNamedOnce) {
    struct row {
        const char *name;
        uint8_t encryption; // the key check reads the first stored block
        bool cut;           // else unreadable
        status_code status;
    } rows[] = {
        {"cut to half, workers", encryption_none, true, status_corrupt},
        {"cut inside the first stored block, key check", encryption_aes_256_gcm, true,
            status_corrupt},
        {"unreadable, workers", encryption_none, false, status_io_error},
        {"unreadable, key check", encryption_chacha20_poly1305, false, status_io_error},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        chain_tool_options o;
        o.encryption = r.encryption;
        write_chain({meta_type_full}, 64 * 65536, o);
        std::filesystem::remove(target());
        const std::string &data = members[0].data_path;
        const bidx_entry *first = nullptr;
        for (const bidx_entry &e : members[0].entries)
            if (!first && !(e.flags & bidx_flag_zero))
                first = &e;
        ASSERT_NE(first, nullptr);
        uint64_t cut = 0;
        if (r.cut) {
            cut = r.encryption ? first->offset + first->stored_len / 2
                               : std::filesystem::file_size(data) / 2;
            std::filesystem::resize_file(data, cut);
        } else {
            make_unreadable(data);
        }
        std::vector<std::string> args = {"--threads", "8"};
        if (r.encryption)
            args.insert(args.end(), {"--decrypt-key-file", key_path});
        run_result res = restore(args);
        EXPECT_EQ(res.exit_code, 1) << res.err;
        EXPECT_NE(res.err.find(status_line(r.status)), std::string::npos) << res.err;
        EXPECT_EQ(fixture_count(res.err, "ERROR "), 2u) << res.err;
        std::string want = read_record(data);
        if (r.cut) {
            // Which block a worker meets first is the scheduler's choice:
            // the record must name one the cut really took, as it lies.
            std::smatch m;
            const bidx_entry *named = nullptr;
            if (std::regex_search(res.err, m, std::regex("ends before block_id=([0-9]+) ")))
                for (const bidx_entry &e : members[0].entries)
                    if (e.block_id == std::stoull(m[1]))
                        named = &e;
            if (named) {
                EXPECT_GT(named->offset + named->stored_len, cut);
                EXPECT_FALSE(named->flags & bidx_flag_zero);
                if (r.encryption) {
                    EXPECT_EQ(named, first);
                }
                want = ends_record(data, *named, cut);
            } else {
                ADD_FAILURE() << "no block of the chain named: " << res.err;
            }
        }
        EXPECT_NE(res.err.find("ERROR " + want + "\n"), std::string::npos) << res.err;
        if (r.encryption) {
            EXPECT_FALSE(fixture_exists(target())) << "the key check let the target open";
        }
        std::filesystem::remove(data); // the next chain is never written through a link
    }
}

TEST_F(LocalRestore, FifoWithAMetadataNameInTheSearchDirectoryIsPassedOver) {
    chain_tool_options o;
    write_chain({meta_type_full, meta_type_inc}, 1048576, o);
    // Its open used to wait for a writer that never comes.
    std::string fifo = dir.file("x.infb");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    run_result r = restore();
    ASSERT_FALSE(r.timed_out) << r.err;
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("WARN  skipping " + fifo + ": corrupt or incomplete header"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(fixture_read(target()), expected());
}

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
    std::string inc2_uuid = chain_tool_uuid_text(members[2]);
    meta_free_entries(&inc1);
    meta_free_entries(&inc2);
    run_result r = restore();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("ERROR the parent " + inc2_uuid + " of " + members[1].meta_path +
                         " leads back into its own chain\n"),
        std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("restore failed: corrupt or inconsistent data (status=-7)"),
        std::string::npos)
        << r.err;
}

TEST_F(LocalRestore, VerifyCatchesAStoredBlockThatDecodesToOtherBytes) {
    chain_tool_options o;
    o.codec = codec_none; // a flipped raw byte still decodes, only the hash can tell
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

} // namespace

namespace {

TEST_F(LocalRestore, UnknownCipherIsRefusedBeforeTheKeyFile) {
    chain_tool_options o;
    o.encryption = 3; // an all-zero image seals nothing, so any type can be written
    std::vector<uint8_t> zeros(300000, 0);
    ASSERT_EQ(
        chain_tool_write(dir.path, o, {{meta_type_full, chain_tool_image_of(zeros)}}, &members), 0);
    run_result r = restore();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("this backup uses an unknown cipher (encryption_type=3); upgrade "
                         "tolvar_restore"),
        std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("restore failed: not supported (status=-6)"), std::string::npos) << r.err;
}

TEST_F(LocalRestore, CharacterDeviceTargetTakesAVerifiedRestore) {
    chain_tool_options o;
    write_chain({meta_type_full, meta_type_inc}, 200000, o);
    run_result r;
    // /dev/null keeps its size and has nothing to flush: the chain is
    // checked in full and nothing is kept.
    run_program(TOLVAR_BIN,
        {"--meta", newest_meta(), "--target", "/dev/null", "--verify", "--no-progress"}, &r, 60000);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    uint64_t blocks = (200000 + o.block_size - 1) / o.block_size;
    EXPECT_NE(r.err.find(fixture_done_record(blocks, blocks,
                  fixture_zero_blocks(expected(), o.block_size))),
        std::string::npos)
        << r.err;
}

} // namespace

// ---- the target: what is refused before the first write, and why ----

namespace {

// Runs a command, true when it exits 0; its output is dropped.
bool sh(const std::string &cmd) { return system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A failed restore: exit 1, the ERROR record, then the usual closing line.
void expect_refused(const run_result &r, const std::string &record, status_code s) {
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("ERROR " + record), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(status_line(s)), std::string::npos) << r.err;
}

TEST_F(LocalRestore, TargetThatIsAFileOfTheBackupIsRefusedUntouched) {
    chain_tool_options o;
    o.encryption = encryption_aes_256_gcm;
    write_chain({meta_type_full, meta_type_inc}, 1048576, o);
    std::string hard = dir.file("hard.img"), sym = dir.file("sym.img");
    ASSERT_EQ(link(members[0].data_path.c_str(), hard.c_str()), 0);
    ASSERT_EQ(symlink(members[1].meta_path.c_str(), sym.c_str()), 0);
    std::vector<std::string> files = {members[0].meta_path, members[0].data_path,
        members[1].meta_path, members[1].data_path, key_path};
    std::vector<std::vector<uint8_t>> before;
    for (const std::string &f : files)
        before.push_back(fixture_read(f));
    const std::string backup_file = " is a file of the backup being restored; nothing was written";
    struct row {
        const char *name;
        std::string target;
        std::string record; // after "the restore target <target>"
    } rows[] = {{"data file", members[1].data_path, backup_file},
        {"metadata file", members[0].meta_path, backup_file},
        {"key file", key_path,
            " is an input of this restore (--decrypt-key-file); nothing was written"},
        {"hard link to a data file", hard, backup_file},
        {"symbolic link to a metadata file", sym, backup_file}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        expect_refused(restore_into(r.target, {"--decrypt-key-file", key_path}),
            "the restore target " + r.target + r.record, status_invalid);
        for (size_t i = 0; i < files.size(); i++)
            EXPECT_TRUE(fixture_read(files[i]) == before[i]) << files[i] << " changed";
    }
    run_result ok = restore({"--decrypt-key-file", key_path});
    ASSERT_EQ(ok.exit_code, 0) << ok.err;
    EXPECT_EQ(fixture_read(target()), expected());
}

TEST_F(LocalRestore, TargetFailuresNameTheTargetAndTheReason) {
    chain_tool_options o;
    write_chain({meta_type_full}, 300000, o);
    std::string adir = dir.file("adir"), fifo = dir.file("fifo");
    ASSERT_EQ(mkdir(adir.c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    struct row {
        std::string target;
        status_code status;
        std::string record;
    } rows[] = {
        {adir, status_io_error, "cannot open the restore target " + adir + ": Is a directory"},
        {fifo, status_invalid, "cannot size the restore target " + fifo + ": Invalid argument"},
        {"/dev/tolvar-no-such-disk", status_not_found,
            "cannot open the restore target /dev/tolvar-no-such-disk: No such file or directory"},
        {"/dev/full", status_io_error,
            "cannot write the restore target /dev/full: No space left on device"},
        {"", status_not_found, "cannot open the restore target : No such file or directory"},
    };
    fs_fixture_unlink_guard made_by_mistake("/dev/tolvar-no-such-disk");
    for (const row &r : rows) {
        SCOPED_TRACE(r.target);
        run_result res = restore_into(r.target, {"--threads", "4"});
        expect_refused(res, r.record, r.status);
        EXPECT_EQ(res.err.find("the restore target", res.err.find(r.record) + r.record.size()),
            std::string::npos)
            << "logged more than once: " << res.err;
    }
    struct stat st;
    EXPECT_NE(stat("/dev/tolvar-no-such-disk", &st), 0) << "a device path must never be created";
}

// The test holds the lock a first restore would hold.
TEST_F(LocalRestore, TargetLockedByAnotherProgramIsRefusedUntouched) {
    chain_tool_options o;
    write_chain({meta_type_full}, 300000, o);
    std::vector<uint8_t> old(1000, 0x5a);
    fixture_write(target(), old);
    int fd = open(target().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    run_result r = restore();
    close(fd);
    expect_refused(r,
        "the restore target " + target() +
            " is being written by another program; nothing was written",
        status_io_error);
    EXPECT_EQ(fixture_read(target()), old);
    // Once the lock is gone the same target takes the restore.
    run_result again = restore();
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(fixture_read(target()), expected());
}

TEST_F(LocalRestore, NewFileUnderDevShmIsAFileTarget) {
    struct stat dev, shm;
    if (stat("/dev", &dev) != 0 || stat("/dev/shm", &shm) != 0 || dev.st_dev == shm.st_dev)
        GTEST_SKIP() << "no filesystem of its own is mounted at /dev/shm";
    chain_tool_options o;
    write_chain({meta_type_full, meta_type_inc}, 300000, o);
    std::string p = "/dev/shm/tolvar-restore-" + std::to_string(getpid()) + ".img";
    run_result r = restore_into(p);
    std::vector<uint8_t> got = fixture_read(p);
    remove(p.c_str());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(got, expected());
}

// An image of 64 blocks of 64 KiB, nearly all zeros.
std::vector<uint8_t> mostly_zero_image() {
    std::vector<uint8_t> img(64 * 65536, 0);
    for (size_t i = 0; i < 20000; i++)
        img[3 * 65536 + i] = static_cast<uint8_t>(i * 7 + 1);
    for (size_t i = 0; i < 100; i++)
        img[40 * 65536 + 65536 - 100 + i] = 0xee;
    return img;
}

// A new file gets the image, its zeros left out as holes. (An existing
// file is AnExistingFileComesOutAsANewOne's.)
TEST_F(LocalRestore, ANewFileGetsTheImageWithItsZerosLeftOut) {
    std::vector<uint8_t> img = mostly_zero_image();
    chain_tool_options o;
    ASSERT_EQ(chain_tool_write(dir.path, o, {{meta_type_full, chain_tool_image_of(img)}}, &members),
        0);
    run_result r = restore();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(fixture_read(target()), img);
    // A filesystem that keeps no holes is told by a file of the test's own,
    // never by the restore's output.
    if (fs_fixture_keeps_holes(dir.path)) {
        struct stat st;
        ASSERT_EQ(stat(target().c_str(), &st), 0);
        EXPECT_LE(uint64_t(st.st_blocks) * 512, 256u * 1024) << "zeros were written";
    }
}

// Unmounts dir when the object goes away, should a check end the test early.
struct mount_guard {
    std::string dir;
    ~mount_guard() { umount(dir.c_str()); }
};

// Makes dir and mounts a tmpfs of size ("1m") on it; false when none can be
// mounted here.
bool mount_tmpfs(const std::string &dir, const char *size) {
    std::string opts = std::string("size=") + size;
    return mkdir(dir.c_str(), 0755) == 0 &&
           mount("tolvar-test", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0;
}

// A FULL of size bytes without one zero byte, stored raw in blocks of
// block_size: every block is one write of its whole length.
std::vector<uint8_t> write_dense_full(LocalRestore *t, uint64_t size, uint32_t block_size) {
    chain_tool_options o;
    o.codec = codec_none;
    o.block_size = block_size;
    std::vector<uint8_t> img(size);
    for (size_t i = 0; i < img.size(); i++)
        img[i] = static_cast<uint8_t>(i * 2654435761u >> 13) | 1;
    EXPECT_EQ(
        chain_tool_write(t->dir.path, o, {{meta_type_full, chain_tool_image_of(img)}}, &t->members),
        0);
    return img;
}

TEST_F(LocalRestore, LoopDeviceSmallerThanTheImageIsRefusedUntouched) {
    chain_tool_options o;
    write_chain({meta_type_full}, 2 * 1048576, o);
    loop_device loop(dir.file("small.img"), 1048576);
    if (loop.dev.empty())
        GTEST_SKIP() << "no loop device can be made here";
    expect_refused(restore_into(loop.dev),
        "the restore target " + loop.dev +
            " holds 1048576 bytes and the image needs 2097152; nothing was written",
        status_invalid);
    EXPECT_EQ(loop.detach(), std::vector<uint8_t>(1048576, 0x11));
}

// On a kernel that lets a mounted block device be written, only the refusal
// at the open keeps the filesystem: the record must come from the open.
TEST_F(LocalRestore, LoopDeviceWithAMountedFilesystemIsRefused) {
    chain_tool_options o;
    write_chain({meta_type_full, meta_type_inc}, 2 * 1048576, o);
    loop_device loop(dir.file("fs.img"), 16 * 1048576);
    if (loop.dev.empty())
        GTEST_SKIP() << "no loop device can be made here";
    mount_guard mnt{dir.file("mnt")};
    ASSERT_EQ(mkdir(mnt.dir.c_str(), 0755), 0);
    if (!sh("mkfs.ext4 -q -F '" + loop.dev + "'") ||
        !sh("mount '" + loop.dev + "' '" + mnt.dir + "'"))
        GTEST_SKIP() << "no ext4 filesystem can be made and mounted here";
    std::vector<uint8_t> note(5000, 'n');
    fixture_write(mnt.dir + "/note.txt", note);
    sh("sync");
    expect_refused(restore_into(loop.dev),
        "the restore target " + loop.dev +
            " is in use (mounted, or held by another program); nothing was written",
        status_io_error);
    ASSERT_TRUE(sh("umount '" + mnt.dir + "'"));
    EXPECT_TRUE(sh("fsck.ext4 -n -f '" + loop.dev + "'")) << "the filesystem was damaged";
    ASSERT_TRUE(sh("mount -o ro '" + loop.dev + "' '" + mnt.dir + "'"));
    EXPECT_EQ(fixture_read(mnt.dir + "/note.txt"), note);
    ASSERT_TRUE(sh("umount '" + mnt.dir + "'"));

    // Unmounted, the same device takes the restore.
    run_result ok = restore_into(loop.dev);
    ASSERT_EQ(ok.exit_code, 0) << ok.err;
    std::vector<uint8_t> got = loop.detach();
    got.resize(expected().size());
    EXPECT_EQ(got, expected());
}

TEST_F(LocalRestore, FullFilesystemNamesTheTargetAndTheReason) {
    write_dense_full(this, 4 * 1048576, 65536);
    std::string mnt = dir.file("small-tmpfs");
    if (!mount_tmpfs(mnt, "1m"))
        GTEST_SKIP() << "no tmpfs can be mounted here";
    mount_guard guard{mnt};
    std::string p = mnt + "/target.img";
    run_result r = restore_into(p);
    std::string record = "cannot write the restore target " + p + ": No space left on device";
    expect_refused(r, record, status_io_error);
    EXPECT_EQ(r.err.find("cannot write", r.err.find(record) + record.size()), std::string::npos)
        << "logged twice: " << r.err;
}

// ---- a filesystem that answers reads in part ----

// What the reads of this process meet: every pread answers at most cap
// bytes, and one of the file failing_ino from offset fail_from on fails
// with EIO, the bytes before it readable, as a disk with a bad stretch.
struct partial_reads {
    uint64_t cap = UINT64_MAX;
    ino_t failing_ino = 0;
    uint64_t fail_from = UINT64_MAX;
};
partial_reads partial;

ssize_t partial_pread(int fd, void *buf, size_t n, off_t off) {
    n = std::min<uint64_t>(n, partial.cap);
    struct stat st;
    uint64_t at = static_cast<uint64_t>(off);
    if (partial.failing_ino != 0 && fstat(fd, &st) == 0 && st.st_ino == partial.failing_ino &&
        at + n > partial.fail_from) {
        if (at >= partial.fail_from) {
            errno = EIO;
            return -1;
        }
        n = partial.fail_from - at;
    }
    return pread(fd, buf, n, off);
}

// Puts partial_pread in the system's place for one scope.
struct partial_reads_scope {
    explicit partial_reads_scope(const partial_reads &p) {
        partial = p;
        plat_test_hooks.pread = partial_pread;
    }
    ~partial_reads_scope() {
        plat_test_hooks.pread = pread;
        partial = {};
    }
};

ino_t inode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Reads answered in part go on from where they stopped: the metadata header
// and index and the data files' runs of back-to-back blocks restore exactly.
TEST_F(LocalRestore, ReadsAnsweredInPartRestoreExactly) {
    struct row {
        const char *name;
        uint32_t block_size;
        uint64_t size;
        codec_id codec;
        uint64_t cap;
        uint32_t threads;
        std::vector<meta_backup_type> types;
    } rows[] = {
        // A FULL alone: every claim's run is one read of 64 blocks.
        {"64 KiB a read, a run of 4 KiB blocks", 4096, 4 * 1048576, codec_none, 65536, 1,
            {meta_type_full}},
        {"64 KiB a read, 2 MiB blocks", 2097152, 5 * 1048576 + 999, codec_zstd, 65536, 3,
            {meta_type_full, meta_type_inc}},
        {"200,000 bytes a read, 4 KiB blocks", 4096, 4 * 1048576, codec_none, 200000, 4,
            {meta_type_full, meta_type_inc}},
        {"one byte a read, a small chain", 4096, 40000, codec_lz4, 1, 2,
            {meta_type_full, meta_type_inc}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        chain_tool_options o;
        o.block_size = r.block_size;
        o.codec = r.codec;
        write_chain(r.types, r.size, o);
        std::string err;
        status_code s;
        {
            partial_reads_scope scope({.cap = r.cap});
            s = restore_in_process(target(), &err, r.threads);
        }
        ASSERT_EQ(s, status_ok) << err;
        EXPECT_EQ(fixture_read(target()), expected());
        remove(target().c_str());
    }
}

// A read that fails after part of a piece came is that failure, told as
// one; a data file that really ends inside a run still names the block it
// cuts, with the file's size.
TEST_F(LocalRestore, AReadFailingAfterPartOfAPieceIsAFailureNotAnEnd) {
    write_dense_full(this, 4 * 1048576, 4096);
    const chain_tool_member &full = members[0];
    // Inside the first worker's first run of 64 blocks: block 5, 100 bytes in.
    const uint64_t bad = full.entries[5].offset + 100;
    {
        partial_reads_scope scope(
            {.cap = 65536, .failing_ino = inode_of(full.data_path), .fail_from = bad});
        std::string err;
        EXPECT_EQ(restore_in_process(target(), &err, 1), status_io_error) << err;
        EXPECT_NE(err.find(read_record(full.data_path)), std::string::npos) << err;
        EXPECT_EQ(err.find("ends before"), std::string::npos) << err;
    }
    remove(target().c_str());
    const uint64_t cut = full.entries[300].offset + 10;
    std::filesystem::resize_file(full.data_path, cut);
    partial_reads_scope scope({.cap = 65536});
    std::string err;
    EXPECT_EQ(restore_in_process(target(), &err, 1), status_corrupt) << err;
    EXPECT_NE(err.find(ends_record(full.data_path, full.entries[300], cut)), std::string::npos)
        << err;
    EXPECT_EQ(err.find("cannot read"), std::string::npos) << err;
}

// ---- a refusal, or a failure before the first write, leaves no trace ----

// A name under /dev for this process, gone before the test and, through the
// guard, on every way out of it.
struct dev_name_guard {
    std::string path;
    fs_fixture_unlink_guard guard;
    explicit dev_name_guard(const std::string &name)
        : path("/dev/" + name + "-" + std::to_string(getpid())), guard(path) {
        unlink(path.c_str());
    }
};

// Whether /dev is a filesystem of its own, as it is on a running system
// (not in a bare chroot, where it is a plain directory).
bool dev_is_own_filesystem() {
    struct stat dev, root;
    return stat("/dev", &dev) == 0 && stat("/", &root) == 0 && dev.st_dev != root.st_dev;
}

// The relative path from the absolute directory from to the absolute path to.
std::string relative_to(const std::string &from, const std::string &to) {
    return std::filesystem::path(to).lexically_relative(from).string();
}

TEST_F(LocalRestore, LinksToAMissingDevNameAreRefusedAndCreateNothing) {
    if (!dev_is_own_filesystem())
        GTEST_SKIP() << "/dev is no filesystem of its own here";
    chain_tool_options o;
    write_chain({meta_type_full}, 300000, o);
    dev_name_guard missing("tolvar-sdz");
    std::string direct = dir.file("disk"), twice = dir.file("disk2"), rel = dir.file("disk3");
    std::string here = std::filesystem::canonical(dir.path).string();
    ASSERT_EQ(symlink(missing.path.c_str(), direct.c_str()), 0);
    ASSERT_EQ(symlink("disk", twice.c_str()), 0);
    ASSERT_EQ(symlink(relative_to(here, missing.path).c_str(), rel.c_str()), 0);
    for (const std::string &link : {direct, twice, rel}) {
        SCOPED_TRACE(link);
        expect_refused(restore_into(link),
            "cannot open the restore target " + link + ": No such file or directory",
            status_not_found);
        struct stat st;
        EXPECT_NE(lstat(missing.path.c_str(), &st), 0) << "a file was made in /dev";
    }
}

TEST_F(LocalRestore, LinkToALoopDeviceRestoresOntoIt) {
    chain_tool_options o;
    write_chain({meta_type_full, meta_type_inc}, 1048576, o);
    loop_device loop(dir.file("linked.img"), 2 * 1048576);
    if (loop.dev.empty())
        GTEST_SKIP() << "no loop device can be made here";
    std::string link = dir.file("disk");
    ASSERT_EQ(symlink(loop.dev.c_str(), link.c_str()), 0);
    run_result r = restore_into(link);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<uint8_t> got = loop.detach();
    std::vector<uint8_t> want = expected();
    want.resize(2 * 1048576, 0x11); // a device keeps its bytes past the image
    EXPECT_EQ(got, want);
}

// A regular file on /dev's own filesystem is refused untouched, however it
// is named; one on a filesystem mounted below /dev is a file like any other.
TEST_F(LocalRestore, RegularFileInDevIsRefusedAndOneInDevShmRestored) {
    if (!dev_is_own_filesystem())
        GTEST_SKIP() << "/dev is no filesystem of its own here";
    chain_tool_options o;
    write_chain({meta_type_full}, 300000, o);
    std::vector<uint8_t> old(400000, 0x77); // longer than the image
    dev_name_guard stray("tolvar-stray");
    fixture_write(stray.path, old);
    std::string link = dir.file("stray");
    ASSERT_EQ(symlink(stray.path.c_str(), link.c_str()), 0);
    for (const std::string &name : {stray.path, link}) {
        SCOPED_TRACE(name);
        expect_refused(restore_into(name),
            "the restore target " + name +
                " is a regular file under /dev, not a device; nothing was written",
            status_not_found);
        EXPECT_EQ(fixture_read(stray.path), old);
    }

    struct stat dev, shm;
    if (stat("/dev", &dev) != 0 || stat("/dev/shm", &shm) != 0 || dev.st_dev == shm.st_dev)
        return; // no filesystem of its own at /dev/shm
    std::string p = "/dev/shm/tolvar-old-" + std::to_string(getpid()) + ".img";
    fixture_write(p, old);
    run_result r = restore_into(p);
    std::vector<uint8_t> got = fixture_read(p);
    remove(p.c_str());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(got, expected());
}

// A file in /dev is judged on what was opened: a chain of links whose names,
// spelled out one after the other, pass PATH_MAX cannot be followed by name
// but is by the kernel, and must not lead a restore into /dev either.
TEST_F(LocalRestore, RegularFileInDevThroughALinkChainPastPathMaxIsRefused) {
    if (!dev_is_own_filesystem())
        GTEST_SKIP() << "/dev is no filesystem of its own here";
    chain_tool_options o;
    write_chain({meta_type_full}, 300000, o);
    std::vector<uint8_t> old(400000, 0x6b);
    dev_name_guard stray("tolvar-far");
    fixture_write(stray.path, old);
    // Each link names the next through its own long directory: the kernel
    // takes 21 short steps, a name put together takes more than 4,096 bytes.
    std::string dname(200, 'd');
    std::string d = dir.file(dname);
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    const int links = 21;
    for (int i = 0; i < links; i++) {
        std::string to = i == links - 1 ? stray.path : "../" + dname + "/l" + std::to_string(i + 1);
        ASSERT_EQ(symlink(to.c_str(), (d + "/l" + std::to_string(i)).c_str()), 0);
    }
    std::string first = d + "/l0";
    char spelled[PATH_MAX];
    ASSERT_EQ(dev_final_name(first.c_str(), spelled, sizeof spelled), 0)
        << "the chain fits a spelled-out name";
    ASSERT_EQ(fixture_read(first), old) << "the kernel does not follow the chain";
    expect_refused(restore_into(first),
        "the restore target " + first +
            " is a regular file under /dev, not a device; nothing was written",
        status_not_found);
    EXPECT_EQ(fixture_read(stray.path), old);
}

// Where the test's link points once the target's path class was decided.
std::string flip_link, flip_to;
void flip_the_link(const char *) {
    unlink(flip_link.c_str());
    EXPECT_EQ(symlink(flip_to.c_str(), flip_link.c_str()), 0);
}

// A link changed between the test of the path class and the open cannot
// put a file into /dev, nor lead a restore onto a regular file there.
TEST_F(LocalRestore, LinkChangedToDevBeforeTheOpenIsRefused) {
    if (!dev_is_own_filesystem())
        GTEST_SKIP() << "/dev is no filesystem of its own here";
    chain_tool_options o;
    write_chain({meta_type_full}, 300000, o);
    std::vector<uint8_t> old(400000, 0x2d);
    dev_name_guard stray("tolvar-flip"), missing("tolvar-flip-sdz");
    fixture_write(stray.path, old);
    std::string plain = dir.file("plain.img");
    fixture_write(plain, {1, 2, 3});
    struct row {
        const char *name;
        std::string first; // what the link names while its class is tested
        std::string then;  // what it names at the open
        std::string record;
    } rows[] = {
        {"a missing file, then a missing /dev name", dir.file("absent.img"), missing.path,
            ": No such file or directory"},
        {"a file, then a regular file in /dev", plain, stray.path,
            " is a regular file under /dev, not a device; nothing was written"},
    };
    flip_link = dir.file("flipping");
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        unlink(flip_link.c_str());
        ASSERT_EQ(symlink(r.first.c_str(), flip_link.c_str()), 0);
        flip_to = r.then;
        plat_test_hooks.target_before_open = flip_the_link;
        std::string err;
        status_code s = restore_in_process(flip_link, &err);
        plat_test_hooks.target_before_open = nullptr;
        EXPECT_EQ(s, status_not_found) << err;
        EXPECT_NE(err.find(" the restore target " + flip_link), std::string::npos) << err;
        EXPECT_NE(err.find(r.record), std::string::npos) << err;
        EXPECT_FALSE(fixture_exists(missing.path)) << "a file was made in /dev";
        EXPECT_EQ(fixture_read(stray.path), old);
    }
}

// /dev/stdout redirected into a file is that file, as the shell made it.
TEST_F(LocalRestore, DevStdoutRedirectedIntoAFileIsThatFile) {
    chain_tool_options o;
    write_chain({meta_type_full, meta_type_inc}, 1048576 + 5, o);
    std::string out = dir.file("out.img");
    run_result r;
    ASSERT_TRUE(run_program("/bin/sh",
        {"-c", "exec \"$0\" --meta \"$1\" --target /dev/stdout --no-progress > \"$2\"", TOLVAR_BIN,
            newest_meta(), out},
        &r, 120000));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(fixture_read(out), expected());
}

// A link in /dev to a file elsewhere leads the restore there: into the file
// when it exists, and to a new one made by the name the link ends in.
TEST_F(LocalRestore, LinkInDevToAFileElsewhereRestoresIntoThatFile) {
    if (!dev_is_own_filesystem())
        GTEST_SKIP() << "/dev is no filesystem of its own here";
    chain_tool_options o;
    write_chain({meta_type_full}, 300000, o);
    dev_name_guard in_dev("tolvar-link");
    std::string here = std::filesystem::canonical(dir.path).string();
    // The probe: /dev takes no link from a process without the right to it.
    if (symlink((here + "/probe").c_str(), in_dev.path.c_str()) != 0)
        GTEST_SKIP() << "/dev takes no link here: " << strerror(errno);
    struct row {
        const char *name;
        bool exists;
    } rows[] = {{"an existing file", true}, {"a missing file", false}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string file = here + "/linked.img";
        remove(file.c_str());
        if (r.exists)
            fixture_write(file, std::vector<uint8_t>(500000, 0x5a));
        unlink(in_dev.path.c_str());
        ASSERT_EQ(symlink(file.c_str(), in_dev.path.c_str()), 0);
        run_result res = restore_into(in_dev.path);
        ASSERT_EQ(res.exit_code, 0) << res.err;
        EXPECT_EQ(fixture_read(file), expected());
        struct stat st;
        ASSERT_EQ(lstat(in_dev.path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link in /dev was replaced";
    }
}

// Data blocks of zeros whose writes the sparse writer leaves out put no byte
// into a new file: a restore that then fails removes it as it would after
// any failure before the first write.
TEST_F(LocalRestore, StoredZeroBlocksThenAFailureLeaveNoNewFile) {
    std::vector<uint8_t> img(40 * 4096, 0);
    for (size_t i = 30 * 4096; i < img.size(); i++)
        img[i] = static_cast<uint8_t>(i * 7 + 1);
    chain_tool_options o;
    o.block_size = 4096;
    o.store_zero_blocks = true;
    // Block 30's digest is not its bytes': --verify stops the restore there.
    o.tamper = [](uint32_t, bidx_entry &e) {
        if (e.block_id == 30)
            e.sha256[0] ^= 1;
    };
    ASSERT_EQ(chain_tool_write(dir.path, o, {{meta_type_full, chain_tool_image_of(img)}}, &members),
        0);
    ASSERT_FALSE(members[0].entries[0].flags & bidx_flag_zero) << "the zeros are not stored";
    run_result r = restore({"--verify", "--threads", "1"});
    expect_refused(r, "verify failed for block_id=30", status_corrupt);
    EXPECT_FALSE(fixture_exists(target())) << "the file the restore made stayed behind";
}

int refuse_lock_no_lock_manager(int, int) {
    errno = ENOLCK;
    return -1;
}

// A share without a lock manager takes the restore as it did before there
// was a lock, with a warning.
TEST_F(LocalRestore, LockTheFilesystemCannotTakeOnlyWarns) {
    chain_tool_options o;
    write_chain({meta_type_full, meta_type_inc}, 300000, o);
    std::string meta = newest_meta(), tgt = target();
    restore_options opts{};
    opts.meta_path = meta.c_str();
    opts.search_dir = dir.path.c_str();
    opts.target_path = tgt.c_str();
    opts.no_progress = 1;
    restore_result res{};
    plat_test_hooks.flock = refuse_lock_no_lock_manager;
    testing::internal::CaptureStderr();
    status_code s = restore_run_with_progress(&opts, &res);
    std::string err = testing::internal::GetCapturedStderr();
    plat_test_hooks.flock = flock;
    EXPECT_EQ(s, status_ok) << err;
    EXPECT_NE(err.find("WARN  cannot lock the restore target " + tgt +
                       " (No locks available); restoring without the lock"),
        std::string::npos)
        << err;
    EXPECT_EQ(fixture_read(tgt), expected());
}

// The restore fails before any block reached the target: a file it created
// is gone again, a file that was there stays.
TEST_F(LocalRestore, FailureBeforeTheFirstWriteRemovesOnlyAFileItCreated) {
    // Blocks larger than the tmpfs below: no block fits.
    std::vector<uint8_t> img = write_dense_full(this, 3 * 1048576, 2097152);
    std::string mnt = dir.file("tiny-tmpfs");
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    bool have_tmpfs = mount("tolvar-test", mnt.c_str(), "tmpfs", 0, "size=1m") == 0;
    mount_guard guard{have_tmpfs ? mnt : ""};
    struct row {
        const char *name;
        std::string dir; // where the target goes; empty: no such row here
        std::vector<std::string> args;
        std::string record;
        status_code status;
        bool small_address_space; // run under a 1 GiB RLIMIT_AS
        bool sized;               // the failure comes after the target was sized
    } rows[] = {
        {"first write fails on a full disk", have_tmpfs ? mnt : "", {}, "No space left on device",
            status_io_error, false, true},
    // The thread count the machine refuses comes from an address space too
    // small for the threads' stacks: a hundred or so start before one fails
    // (a limit of the system's own would take every process id it has). The
    // sanitizers' shadow memory needs more room than the limit leaves.
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
        {"more threads than the machine starts", dir.path, {"--threads", "99999"}, "restore failed",
            status_io_error, true, false},
#endif
    };
    int ran = 0;
    for (const row &r : rows) {
        if (r.dir.empty())
            continue;
        SCOPED_TRACE(r.name);
        ran++;
        std::string made = r.dir + "/new.img", kept = r.dir + "/old.img";
        fixture_write(kept, {1, 2, 3});
        for (const std::string &p : {made, kept}) {
            run_result res;
            if (r.small_address_space) {
                std::vector<std::string> args = {"--as=1073741824", "--", TOLVAR_BIN, "--meta",
                    newest_meta(), "--target", p, "--no-progress"};
                args.insert(args.end(), r.args.begin(), r.args.end());
                EXPECT_TRUE(run_program("/usr/bin/prlimit", args, &res, 120000));
            } else {
                res = restore_into(p, r.args);
            }
            EXPECT_EQ(res.exit_code, 1) << res.err;
            EXPECT_NE(res.err.find(r.record), std::string::npos) << res.err;
            EXPECT_NE(res.err.find(status_line(r.status)), std::string::npos) << res.err;
        }
        EXPECT_FALSE(fixture_exists(made)) << "the file the restore made stayed behind";
        ASSERT_TRUE(fixture_exists(kept)) << "a file that was there is gone";
        // Sized, the old file was emptied and then written in part, as dd
        // leaves it; refused before the sizing, it keeps its bytes.
        std::vector<uint8_t> got = fixture_read(kept);
        if (r.sized) {
            ASSERT_EQ(got.size(), img.size());
            for (size_t k = 0; k < got.size(); k++)
                ASSERT_TRUE(got[k] == 0 || got[k] == img[k]) << "an old byte at " << k;
        } else {
            EXPECT_TRUE(got == std::vector<uint8_t>({1, 2, 3})) << "the old file changed";
        }
        remove(kept.c_str());
    }
    EXPECT_GT(ran, 0);
}

// 4 GiB-1 workers: the per-thread arrays alone would take 32 GiB.
const char threads_minus_one[] = "-1";

// Fails the third thread the engine starts, as a system out of threads does.
std::atomic<int> thread_starts{0};
int refuse_third_thread(pthread_t *id, const pthread_attr_t *attr, void *(*routine)(void *),
    void *arg) {
    if (++thread_starts == 3)
        return EAGAIN;
    return pthread_create(id, attr, routine, arg);
}

// Every refusal whose cause is known before any data moves comes before the
// target changes: an old file keeps its bytes and its length, and a new one
// is not left behind.
TEST_F(LocalRestore, RefusalsKnownBeforeDataMovesLeaveTheTargetAsItWas) {
    write_dense_full(this, 4 * 1048576, 65536);
    chain_tool_options o;
    o.codec = codec_none;
    // A FULL of its own whose header claims an image larger than the largest
    // file this filesystem holds (ext4: 16 TiB); its blocks past the stored
    // one are blocks no member stored. Large blocks keep its index small.
    const uint64_t huge = 17ull << 40;
    std::string huge_dir = dir.file("huge");
    ASSERT_EQ(mkdir(huge_dir.c_str(), 0755), 0);
    std::vector<chain_tool_member> huge_members;
    chain_tool_options ho = o;
    ho.block_size = 64 << 20;
    std::vector<uint8_t> small(100000, 0x5a);
    ASSERT_EQ(chain_tool_write(huge_dir, ho, {{meta_type_full, chain_tool_image_of(small)}},
                  &huge_members),
        0);
    meta_header h{};
    std::string huge_meta = huge_members[0].meta_path;
    ASSERT_EQ(meta_read_header(huge_meta.c_str(), &h), status_ok);
    h.source_size = huge;
    ASSERT_EQ(meta_write_index_file(huge_meta.c_str(), 0644, &h, huge_members[0].entries.data(),
                  huge_members[0].entries.size()),
        status_ok);
    std::string probe = dir.file("size-probe");
    fixture_write(probe, {});
    bool fs_refuses_huge = truncate(probe.c_str(), off_t(huge)) != 0 && errno == EFBIG;
    struct row {
        const char *name;
        std::vector<std::string> limit; // prlimit's options; empty: none
        std::vector<std::string> args;
        bool huge_image;
        bool refuse_thread; // in process, the engine's third thread refused
        std::string record; // %T stands for the target's path
        status_code status;
    } rows[] = {
        {"a thread the engine cannot start", {}, {"--threads", "4"}, false, true,
            "ERROR cannot start worker thread 3 of 4: Resource temporarily unavailable",
            status_io_error},
    // The address-space limit takes the system's own refusals; the
    // sanitizers' shadow memory needs more room than the limit leaves.
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
        {"more threads than the address space holds", {"--as=1073741824"}, {"--threads", "99999"},
            false, false, "ERROR cannot start worker thread ", status_io_error},
        {"per-thread arrays that cannot be had", {"--as=1073741824"},
            {"--threads", threads_minus_one}, false, false, "restore failed: out of memory",
            status_no_memory},
#endif
        {"a file-size limit below the image", {"--fsize=2000000"}, {}, false, false,
            "ERROR cannot size the restore target %T: File too large", status_io_error},
        {"an image larger than the filesystem's largest file", {}, {}, true, false,
            "ERROR cannot size the restore target %T: File too large", status_io_error},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        if (r.huge_image && !fs_refuses_huge) {
            ADD_FAILURE() << "the probe found no size this filesystem refuses";
            continue;
        }
        std::vector<uint8_t> old(3000000);
        for (size_t i = 0; i < old.size(); i++)
            old[i] = static_cast<uint8_t>(i * 40503u >> 7);
        std::string kept = dir.file("old.img"), made = dir.file("new.img");
        fixture_write(kept, old);
        for (const std::string &p : {kept, made}) {
            std::string record = r.record;
            if (record.find("%T") != std::string::npos)
                record.replace(record.find("%T"), 2, p);
            std::string meta = r.huge_image ? huge_meta : newest_meta();
            std::string err;
            if (r.refuse_thread) {
                thread_starts = 0;
                plat_test_hooks.pthread_create = refuse_third_thread;
                status_code s = restore_in_process(p, &err, 4, meta);
                plat_test_hooks.pthread_create = pthread_create;
                EXPECT_EQ(s, r.status) << err;
            } else {
                std::vector<std::string> args = r.limit;
                args.insert(args.end(),
                    {"--", TOLVAR_BIN, "--meta", meta, "--target", p, "--no-progress"});
                args.insert(args.end(), r.args.begin(), r.args.end());
                run_result res;
                ASSERT_TRUE(run_program("/usr/bin/prlimit", args, &res, 120000));
                EXPECT_EQ(res.exit_code, 1) << "not a refusal with exit 1: " << res.err;
                EXPECT_NE(res.err.find(status_line(r.status)), std::string::npos) << res.err;
                err = res.err;
            }
            EXPECT_NE(err.find(record), std::string::npos) << record << "\n" << err;
        }
        EXPECT_TRUE(fixture_read(kept) == old) << "the old file changed";
        EXPECT_FALSE(fixture_exists(made)) << "the file the restore made stayed behind";
        remove(kept.c_str());
    }
}

// Once a block has reached a file the restore created, a later failure
// leaves the file: here the third block of a new file finds the tmpfs, sized
// for two, full. One worker, so the blocks go in order.
TEST_F(LocalRestore, ANewFileStaysWithItsBlocksWhenALaterWriteFails) {
    constexpr uint32_t bs = 1048576;
    std::vector<uint8_t> img = write_dense_full(this, 4 * bs, bs);
    std::string mnt = dir.file("two-block-tmpfs");
    if (!mount_tmpfs(mnt, "2m"))
        GTEST_SKIP() << "no tmpfs can be mounted here";
    mount_guard guard{mnt};
    std::string p = mnt + "/new.img";
    expect_refused(restore_into(p, {"--threads", "1"}),
        "cannot write the restore target " + p + ": No space left on device", status_io_error);
    ASSERT_TRUE(fixture_exists(p)) << "the file with two blocks written was removed";
    std::vector<uint8_t> got = fixture_read(p);
    EXPECT_EQ(got.size(), img.size());
    got.resize(std::min(got.size(), size_t{2} * bs));
    EXPECT_TRUE(got == std::vector<uint8_t>(img.begin(), img.begin() + 2 * bs))
        << "the two blocks written are not the image's";
}

// A wrong key is found before the target is opened: an old file and a disk
// keep every byte, and the failure is told once.
TEST_F(LocalRestore, WrongKeyLeavesTheTargetAsItWas) {
    chain_tool_options o;
    o.encryption = encryption_chacha20_poly1305;
    write_chain({meta_type_full, meta_type_inc}, 1048576, o);
    uint8_t wrong[32] = {0x42};
    std::string bad_key = dir.file("wrong.hex");
    fixture_write_key(bad_key, wrong);
    std::vector<uint8_t> old(1500000, 0x3c); // longer than the image
    fixture_write(target(), old);
    loop_device loop(dir.file("keyed.img"), 2 * 1048576);
    for (const std::string &t : loop_device_targets(target(), loop)) {
        SCOPED_TRACE(t);
        run_result r = restore_into(t, {"--decrypt-key-file", bad_key});
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE(r.err.find(status_line(status_decrypt_failed)), std::string::npos) << r.err;
        std::string record =
            "ChaCha20-Poly1305 authentication failed -- wrong --decrypt-key-file, or corrupted data";
        EXPECT_NE(r.err.find(record), std::string::npos) << r.err;
        EXPECT_EQ(fixture_count(r.err, "authentication failed"), 1u) << r.err;
    }
    EXPECT_EQ(fixture_read(target()), old);
    if (!loop.dev.empty()) {
        EXPECT_EQ(loop.detach(), std::vector<uint8_t>(2 * 1048576, 0x11));
    }
}

// A file target is restored as a new one, whatever it held: the bytes are
// the image's, and where the filesystem keeps holes only the data takes room
// (a rerun into the restore's own output, a reused file).
TEST_F(LocalRestore, AnExistingFileComesOutAsANewOne) {
    std::vector<uint8_t> img = mostly_zero_image();
    chain_tool_options o;
    ASSERT_EQ(chain_tool_write(dir.path, o, {{meta_type_full, chain_tool_image_of(img)}}, &members),
        0);
    bool holes = fs_fixture_keeps_holes(dir.path);
    struct row {
        const char *name;
        std::vector<uint8_t> before; // empty: the restore's own output
    } rows[] = {
        {"its own earlier output", {}},
        {"old bytes everywhere, longer than the image",
            std::vector<uint8_t>(img.size() * 3 / 2, 0xff)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        if (r.before.empty()) {
            ASSERT_EQ(restore().exit_code, 0);
        } else {
            fixture_write(target(), r.before);
        }
        struct stat before, after;
        ASSERT_EQ(stat(target().c_str(), &before), 0);
        run_result res = restore();
        ASSERT_EQ(res.exit_code, 0) << res.err;
        EXPECT_EQ(fixture_read(target()), img);
        ASSERT_EQ(stat(target().c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
        if (holes) {
            // 20,100 bytes of data in two blocks: a few pages.
            EXPECT_LE(uint64_t(after.st_blocks) * 512, 128u * 1024) << "zeros were written";
        }
    }
}

// An image of zeros into a new file writes no block at all, and a restore
// that succeeds keeps its file all the same.
TEST_F(LocalRestore, ImageOfZerosIntoANewFileIsKept) {
    std::vector<uint8_t> img(5 * 65536 + 100, 0);
    chain_tool_options o;
    ASSERT_EQ(chain_tool_write(dir.path, o, {{meta_type_full, chain_tool_image_of(img)}}, &members),
        0);
    run_result r = restore();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find(fixture_done_record(6, 6, 6)), std::string::npos) << r.err;
    EXPECT_EQ(fixture_read(target()), img);
}

} // namespace
