/*
 * Exercises the loader that walks from a starting backup through parent uuids to its FULL, the
 * directory scan that lists candidate files, and the lookup of the newest backup by name. A
 * typical test builds headers in memory, writes them as small metadata files into a temporary
 * directory, calls the library and compares status and results. Failure tests also capture stderr,
 * since the exact wording and number of records are part of what is checked. A parent header must
 * be set up before its child, which takes its link from it. The fixture's one chain list is
 * released at teardown, so a test may leave it loaded.
 */
#include "backup/chain.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/meta_fixture.h"

namespace fs = std::filesystem;

namespace {

// Headers are large; the fixture keeps them on the heap.
struct hdr {
    // Nothing is filled in here: init_full or init_child must run before the header is written or
    // used as a parent.
    meta_header *h = new meta_header;
    ~hdr() { delete h; }
    hdr() = default;
    // The pointer is owned, so a copy would delete the same header twice. It also means a vector
    // of these has to get its full size at construction.
    hdr(const hdr &) = delete;
    hdr &operator=(const hdr &) = delete;
};

// The string is taken up to the terminator, which uuid_format has to place within uuid_text_size
// bytes.
std::string uuid_text(const hdr &x) {
    char text[uuid_text_size];
    uuid_format(&x.h->backup_uuid, text);
    return text;
}

// The creation time is set after the init call so that comparisons by age run on fixed numbers.
void init_full(hdr &x, const char *name = "vm", int64_t created = 100) {
    meta_header_init_full(x.h, name, 4 * 4096, 4096);
    x.h->created = created;
}

// The parent must already be initialised, because its uuid becomes this header's parent_uuid. The
// default time of 200 is later than a FULL's 100. Tests that want a loop overwrite parent_uuid
// afterwards.
void init_child(hdr &x, const hdr &parent, meta_backup_type type, const char *name = "vm",
    int64_t created = 200) {
    meta_header_init_child(x.h, name, parent.h, type);
    x.h->created = created;
}

// Leaves a Unix socket bound at path (the socket file outlives the
// descriptor); false when it cannot be made.
bool make_socket_file(const std::string &path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Equality is refused too, since the terminator needs a byte: with Linux's 108-byte sun_path
    // the longest usable path has 107 characters.
    if (path.size() >= sizeof a.sun_path)
        return false;
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    bool ok = bind(s, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// GoogleTest builds a new object for every test, so directory and list start fresh each time.
struct Chain : ::testing::Test {
    meta_tmpdir dir{TOLVAR_BUILD_DIR};
    // Zeroed so that TearDown can release it even in tests that never load a chain.
    chain_list chain{};
    // A fatal failure here keeps the test body from running with an empty path, where at() would
    // yield names under the root directory.
    void SetUp() override { ASSERT_FALSE(dir.path.empty()); }
    void TearDown() override { chain_free(&chain); }
    std::string at(const std::string &name) const { return dir.path + "/" + name; }

    // A failed write is recorded but does not stop the test: the fatal ASSERT macros cannot be
    // used in a function that returns a value.
    std::string write(const std::string &name, const meta_header &h,
        const std::vector<bidx_entry> &entries = {}) {
        std::string p = meta_fixture_write(dir.path, name, h, entries);
        EXPECT_FALSE(p.empty()) << name;
        return p;
    }

    // FULL <- DIFF <- INC as a.infb, b.indb, c.inib; returns the INC's path.
    std::string write_three(hdr &full, hdr &diff, hdr &inc, std::vector<bidx_entry> inc_entries) {
        // Each header is derived from the one before, so this order is fixed. The FULL gets two
        // index entries and the DIFF one, while the caller picks the INC's, which may be none.
        init_full(full);
        init_child(diff, full, meta_type_diff);
        init_child(inc, diff, meta_type_inc);
        write("a.infb", *full.h, {meta_fixture_entry(0), meta_fixture_entry(1)});
        write("b.indb", *diff.h, {meta_fixture_entry(1)});
        return write("c.inib", *inc.h, inc_entries);
    }

    // Scan records of dir in directory order, as paths.
    std::vector<std::string> scan_paths() {
        // A failed scan leaves its outputs alone, so the zero count makes the loop below do
        // nothing and the result is empty.
        chain_dir_entry *recs = nullptr;
        uint64_t n = 0;
        EXPECT_EQ(chain_scan_backup_dir(dir.path.c_str(), &recs, &n), status_ok);
        std::vector<std::string> out;
        for (uint64_t i = 0; i < n; ++i)
            out.push_back(recs[i].path);
        // The paths were copied into strings above, so the records can go before the function
        // returns.
        chain_free_dir_entries(recs);
        return out;
    }
};

} // namespace

// A FULL ends the walk at once because it has no parent to look for, hence the search directory
// plays no part.
TEST_F(Chain, FullStartIsOneMemberAndNeverScans) {
    hdr full;
    init_full(full);
    std::string p = write("f.infb", *full.h, {meta_fixture_entry(0)});
    // No such search directory, and a null one: neither is looked at.
    ASSERT_EQ(chain_load_local(p.c_str(), at("nowhere").c_str(), &chain), status_ok);
    ASSERT_EQ(chain.count, 1u);
    EXPECT_EQ(std::string(chain.members[0].meta_path), p);
    // The data file's name comes from the metadata name by changing the extension, here .infb to
    // .csfb.
    EXPECT_EQ(std::string(chain.members[0].data_path), at("f.csfb"));
    ASSERT_NE(chain.members[0].entries, nullptr);
    // Loading does not release what the list already holds, so the first result must be freed
    // before the list is used again.
    chain_free(&chain);
    ASSERT_EQ(chain_load_local(p.c_str(), nullptr, &chain), status_ok);
    EXPECT_EQ(chain.count, 1u);
}

// The walk runs from the INC back to the FULL, but the list comes out the other way round: index 0
// is the FULL and the last index is the starting file.
TEST_F(Chain, IncDiffFullLoadsOldestFirst) {
    hdr full, diff, inc;
    std::string start = write_three(full, diff, inc, {});
    write("unrelated.txt", *full.h); // not a metadata name: never read

    ASSERT_EQ(chain_load_local(start.c_str(), dir.path.c_str(), &chain), status_ok);
    ASSERT_EQ(chain.count, 3u);
    EXPECT_EQ(uuid_equal(&chain.members[0].header.backup_uuid, &full.h->backup_uuid), 1);
    EXPECT_EQ(uuid_equal(&chain.members[1].header.backup_uuid, &diff.h->backup_uuid), 1);
    EXPECT_EQ(uuid_equal(&chain.members[2].header.backup_uuid, &inc.h->backup_uuid), 1);
    EXPECT_EQ(chain.members[0].header.entry_count, 2u);
    // The INC was written without index entries, and an empty index is held as a null pointer
    // rather than an empty allocation.
    EXPECT_EQ(chain.members[2].entries, nullptr);
    EXPECT_EQ(std::string(chain.members[1].data_path), at("b.csdb"));
    chain_free(&chain);
    EXPECT_EQ(chain.members, nullptr);
    EXPECT_EQ(chain.count, 0u);
    chain_free(&chain); // twice is harmless
}

TEST_F(Chain, WalkFailures) {
    hdr full, diff, inc, a, b, self;
    init_full(full);
    init_child(diff, full, meta_type_diff);
    init_child(inc, diff, meta_type_inc);
    // a and b name each other; neither is FULL.
    init_child(a, full, meta_type_diff);
    init_child(b, a, meta_type_inc);
    // b was derived from a above and so already points to it; pointing a back at b closes the
    // loop. Both uuids must exist by now.
    a.h->parent_uuid = b.h->backup_uuid;
    init_child(self, full, meta_type_inc);
    self.h->parent_uuid = self.h->backup_uuid;

    // Holds the DIFF and the INC but not their FULL, so a walk from the INC succeeds for one step
    // and fails on the second.
    meta_tmpdir other{TOLVAR_BUILD_DIR};
    std::string diff_only = meta_fixture_write(other.path, "d.indb", *diff.h, {});
    std::string inc_path = meta_fixture_write(other.path, "i.inib", *inc.h, {});
    std::string a_path = write("a.indb", *a.h);
    write("b.inib", *b.h);
    std::string self_path = write("self.inib", *self.h);
    meta_tmpdir empty{TOLVAR_BUILD_DIR};
    // Opens, and fails its read: this process's first pages are never mapped.
    meta_tmpdir unreadable{TOLVAR_BUILD_DIR};
    std::string mem_path = unreadable.path + "/m.inib";
    std::filesystem::create_symlink("/proc/self/mem", mem_path);

    // The child is the member whose parent was being sought, which need not be the starting file.
    auto missing = [](const hdr &parent, const std::string &child, const std::string &in) {
        return "the parent " + uuid_text(parent) + " of " + child + " is not in " + in;
    };
    // Here the parent is the uuid met for the second time, and the child is the member that led
    // back to it.
    auto loop = [](const hdr &parent, const std::string &child) {
        return "the parent " + uuid_text(parent) + " of " + child +
               " leads back into its own chain";
    };
    struct row {
        const char *what;
        std::string start;
        std::string search;
        status_code expected;
        std::string record;
    };
    // In the INC row the walk starts at i.inib, finds d.indb in the same directory and then misses
    // the FULL, so the record names d.indb. In the loop row it goes from a to b, whose parent a is
    // already in the chain, so the record names b as the child. A missing search directory gives
    // the same status as one that lacks the parent.
    const row rows[] = {
        {"search dir missing", diff_only, at("nowhere"), status_not_found,
            missing(full, diff_only, at("nowhere"))},
        {"search dir without metadata files", diff_only, empty.path, status_not_found,
            missing(full, diff_only, empty.path)},
        {"parent not in the directory", diff_only, dir.path, status_not_found,
            missing(full, diff_only, dir.path)},
        {"INC whose DIFF is there but FULL missing", inc_path, other.path, status_not_found,
            missing(full, other.path + "/d.indb", other.path)},
        {"parents loop", a_path, dir.path, status_corrupt, loop(a, at("b.inib"))},
        {"backup names itself", self_path, dir.path, status_corrupt, loop(self, self_path)},
        {"start missing", at("none.inib"), dir.path, status_not_found,
            "cannot open the backup file " + at("none.inib") + ": No such file or directory"},
        {"start cannot be read", mem_path, dir.path, status_io_error,
            "cannot read the backup file " + mem_path + ": Input/output error"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // The junk pointer also shows that the loader overwrites the list without trying to free
        // it.
        chain.members = (chain_entry *)1; // must be set empty even on failure
        chain.count = 9;
        // Capturing starts right before the call so that the newline count below covers this
        // load's output alone.
        testing::internal::CaptureStderr();
        status_code rc = chain_load_local(r.start.c_str(), r.search.c_str(), &chain);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_STATUS(r.expected, rc);
        EXPECT_EQ(chain.members, nullptr);
        EXPECT_EQ(chain.count, 0u);
        // One record, and it names what was sought.
        EXPECT_NE(err.find("ERROR " + r.record + "\n"), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
}

// Comparing each parent with the starting backup alone would never end here: the walk goes a, b,
// a, b without meeting the start again. Every member already visited has to be compared.
TEST_F(Chain, LoopBehindTheStartIsCorrupt) {
    // start -> a -> b -> a: the cycle does not pass through the start.
    hdr full, a, b, start;
    init_full(full);
    init_child(a, full, meta_type_diff);
    init_child(b, a, meta_type_inc);
    // Only a's parent changes; its own uuid, which start takes over next, stays as it was.
    a.h->parent_uuid = b.h->backup_uuid;
    init_child(start, a, meta_type_inc);
    write("a.indb", *a.h);
    write("b.inib", *b.h);
    std::string s = write("s.inib", *start.h);
    EXPECT_STATUS(status_corrupt, chain_load_local(s.c_str(), dir.path.c_str(), &chain));
}

// Both FULL files carry the same header and thus the same uuid, so only the path tells which one
// was taken.
TEST_F(Chain, DuplicateUuidTakesFirstInDirectoryOrder) {
    hdr full, diff;
    init_full(full);
    init_child(diff, full, meta_type_diff);
    write("one.infb", *full.h, {meta_fixture_entry(1)});
    write("two.infb", *full.h, {meta_fixture_entry(1), meta_fixture_entry(2)});
    std::string start = write("d.indb", *diff.h);
    // Directory order is up to the file system, so the expected winner is read back with a scan
    // instead of being assumed. No file may be added or removed between this scan and the load.
    std::vector<std::string> order = scan_paths();
    std::string first;
    for (const std::string &p : order) {
        // The starting DIFF is listed as well, but it is not a candidate for the FULL.
        if (p != start) {
            first = p;
            break;
        }
    }
    ASSERT_EQ(chain_load_local(start.c_str(), dir.path.c_str(), &chain), status_ok);
    ASSERT_EQ(chain.count, 2u);
    EXPECT_EQ(std::string(chain.members[0].meta_path), first);
}

// The damage lies behind the header, so the walk still finds every parent and the failure comes
// from loading the DIFF itself. No partly loaded chain may be handed out.
TEST_F(Chain, FailedMemberLoadLeavesChainEmpty) {
    hdr full, diff, inc;
    std::string start = write_three(full, diff, inc, {meta_fixture_entry(2)});
    std::string d = at("b.indb");
    // The DIFF's block index no longer matches its hash.
    ASSERT_TRUE(meta_fixture_poke(d, meta_header_image_size + bidx_off_raw_len, 0x55));
    testing::internal::CaptureStderr();
    EXPECT_STATUS(status_corrupt, chain_load_local(start.c_str(), dir.path.c_str(), &chain));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(chain.members, nullptr);
    EXPECT_EQ(chain.count, 0u);
    EXPECT_NE(err.find("ERROR cannot load the backup file " + d +
                       " (corrupt or inconsistent data, status=-7)\n"),
        std::string::npos)
        << err;
}

TEST_F(Chain, ScanPassesOverBadFilesWithWarnings) {
    hdr good, bad, newer;
    init_full(good);
    // Eight different bytes, so a value cut short or put together in the wrong order would show.
    good.h->aux_value = 0x1122334455667788ull;
    snprintf(good.h->backup_name, sizeof good.h->backup_name, "%s", "vm");
    init_full(bad);
    init_full(newer);
    newer.h->format_version = 2;
    std::string g = write("good.infb", *good.h);
    std::string b = write("bad.indb", *bad.h);
    // The file is first written whole and then loses its magic, so the magic is the only thing
    // wrong with it.
    ASSERT_TRUE(meta_fixture_poke(b, meta_off_magic, 'Z'));
    std::string nw = write("newer.inib", *newer.h);
    // A name whose file is gone by the time it is read.
    ASSERT_EQ(symlink(at("gone-target").c_str(), at("gone.infb").c_str()), 0);
    // A header whose name field has no terminator.
    hdr unterminated;
    init_full(unterminated);
    memset(unterminated.h->backup_name, 'u', sizeof unterminated.h->backup_name);
    write("u.infb", *unterminated.h);
    // Streams hold no header: a FIFO (whose open must not wait for a
    // writer) and a socket (which cannot be opened at all).
    ASSERT_EQ(mkfifo(at("fifo.infb").c_str(), 0600), 0);
    ASSERT_TRUE(make_socket_file(at("sock.indb")));

    testing::internal::CaptureStderr();
    chain_dir_entry *recs = nullptr;
    uint64_t n = 0;
    ASSERT_EQ(chain_scan_backup_dir(dir.path.c_str(), &recs, &n), status_ok);
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_NE(err.find("WARN  skipping " + b + ": corrupt or incomplete header\n"),
        std::string::npos)
        << err;
    EXPECT_NE(err.find("WARN  skipping " + nw + ": newer format version\n"), std::string::npos)
        << err;
    for (const char *stream : {"fifo.infb", "sock.indb"})
        EXPECT_NE(err.find("WARN  skipping " + at(stream) + ": corrupt or incomplete header\n"),
            std::string::npos)
            << err;
    EXPECT_EQ(err.find("gone"), std::string::npos) << err;
    // One warning each for the bad magic, the newer version, the FIFO and the socket. The dangling
    // link and the two accepted files add none.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 4) << err;

    // The unterminated name does not disqualify its file: it is listed next to the good one.
    ASSERT_EQ(n, 2u);
    for (uint64_t i = 0; i < n; ++i) {
        const chain_dir_entry &r = recs[i];
        // The two records may come in either order, so each is recognised by its path.
        if (std::string(r.path) == g) {
            EXPECT_EQ(uuid_equal(&r.backup_uuid, &good.h->backup_uuid), 1);
            EXPECT_EQ(r.backup_type, meta_type_full);
            EXPECT_STREQ(r.backup_name, "vm");
            EXPECT_EQ(r.created, 100);
            EXPECT_EQ(r.aux_value, 0x1122334455667788ull);
        } else {
            EXPECT_EQ(std::string(r.path), at("u.infb"));
            // The field was filled to the end with 'u', and the record keeps 63 of them, with the
            // terminator supplied by the scan.
            EXPECT_EQ(std::string(r.backup_name), std::string(63, 'u'));
        }
    }
    chain_free_dir_entries(recs);
}

// A missing directory, a plain file in place of a directory and a directory without metadata names
// all count as empty listings, not errors.
TEST_F(Chain, ScanOfNothing) {
    std::string file = at("plain");
    ASSERT_TRUE(meta_fixture_put_file(file, "x", 1));
    for (const std::string &d : {at("nowhere"), file, dir.path}) {
        SCOPED_TRACE(d);
        chain_dir_entry *recs = nullptr;
        // Starts at 7 so that the zero expected below must have been written by the scan.
        uint64_t n = 7;
        ASSERT_EQ(chain_scan_backup_dir(d.c_str(), &recs, &n), status_ok);
        EXPECT_EQ(n, 0u);
        chain_free_dir_entries(recs);
    }
}

// All forty files share one uuid, so this also shows that the scan itself does not drop
// duplicates; choosing among them is left to the chain walk.
TEST_F(Chain, ScanManyFilesGrowsAndKeepsAll) {
    hdr full;
    init_full(full);
    for (int i = 0; i < 40; ++i)
        write("m" + std::to_string(i) + ".infb", *full.h);
    EXPECT_EQ(scan_paths().size(), 40u);
}

TEST_F(Chain, UnreadableMetadataNameEndsTheScan) {
    // A directory that looks like a metadata file: it opens, but reading it
    // fails with an I/O error rather than a skippable status.
    ASSERT_TRUE(fs::create_directory(at("sub.infb")));
    std::string path = at("sub.infb");
    testing::internal::CaptureStderr();
    // The marker values show that a failed scan writes neither output. The pointer is not a real
    // allocation and must not be released.
    chain_dir_entry *recs = (chain_dir_entry *)1;
    uint64_t n = 7;
    status_code rc = chain_scan_backup_dir(dir.path.c_str(), &recs, &n);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_STATUS(status_io_error, rc);
    EXPECT_EQ(recs, (chain_dir_entry *)1);
    EXPECT_EQ(n, 7u);
    EXPECT_NE(err.find("ERROR cannot read backup header " + path + " (I/O error, status=-1)\n"),
        std::string::npos)
        << err;
}

// The lookup compares names with case, filters by type and then takes the latest creation time.
// The "VM" backup at 900 would win every "vm" query if case were ignored.
TEST_F(Chain, FindNewestByName) {
    hdr f100, d200, i200, other, upper;
    init_full(f100, "vm", 100);
    init_child(d200, f100, meta_type_diff, "vm", 200);
    init_child(i200, d200, meta_type_inc, "vm", 200);
    init_full(other, "other", 500);
    init_full(upper, "VM", 900);
    std::string pf = write("f.infb", *f100.h);
    std::string pd = write("d.indb", *d200.h);
    std::string pi = write("i.inib", *i200.h);
    write("o.infb", *other.h);
    write("u.infb", *upper.h);
    // Equal times: the first of the two in directory order.
    std::string first200;
    // The DIFF and the INC share the time 200, so the expected winner of the untyped query depends
    // on the listing.
    for (const std::string &p : scan_paths()) {
        if (p == pd || p == pi) {
            first200 = p;
            break;
        }
    }

    struct row {
        const char *name;
        int type;
        std::string expected;
    };
    // A negative type means any type, as -1 and -5 show. Otherwise the low byte counts: 0x100 has
    // a low byte of 0 and selects the FULL from time 100, although newer "vm" backups exist.
    const row rows[] = {
        {"vm", -1, first200},
        {"vm", 0, pf},
        {"vm", 1, pd},
        {"vm", 2, pi},
        {"vm", 0x100, pf},
        {"VM", -5, at("u.infb")},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.name) + " type " + std::to_string(r.type));
        char out[1024] = "";
        ASSERT_EQ(chain_find_newest_by_name(dir.path.c_str(), r.name, r.type, out, sizeof out),
            status_ok);
        EXPECT_EQ(std::string(out), r.expected);
    }

    // The text must survive the three failing calls that follow, proving that the buffer is
    // written on success only.
    char out[1024] = "untouched";
    EXPECT_STATUS(status_not_found,
        chain_find_newest_by_name(dir.path.c_str(), "nope", -1, out, sizeof out));
    EXPECT_STATUS(status_not_found,
        chain_find_newest_by_name(dir.path.c_str(), "other", 1, out, sizeof out));
    // One byte short: the path's characters fit but the terminator does not. The same query with
    // one byte more succeeds below.
    EXPECT_STATUS(status_invalid,
        chain_find_newest_by_name(dir.path.c_str(), "vm", 0, out, pf.size()));
    EXPECT_STREQ(out, "untouched");
    EXPECT_STATUS(status_ok,
        chain_find_newest_by_name(dir.path.c_str(), "vm", 0, out, pf.size() + 1));
    // The scan treats a missing directory as empty, so the lookup finds no match rather than
    // reporting an I/O error.
    EXPECT_STATUS(status_not_found,
        chain_find_newest_by_name(at("nowhere").c_str(), "vm", -1, out, sizeof out));
}

TEST_F(Chain, PathsBeyondTheRecordLimit) {
    // A directory of exactly 1,010 characters: "a.infb" still fits a record
    // path of 1,023 characters, a 21-character name does not and is passed
    // over rather than read under a cut name.
    std::string deep = dir.path;
    // Components stay at 100 characters because a single file name has its own limit. From a
    // 30-character directory the loop adds nine parts of 101 and stops at 939; the last part then
    // takes a slash and 70 characters to reach 1,010.
    while (deep.size() + 101 < 1010)
        deep += "/" + std::string(100, 'd');
    deep += "/" + std::string(1010 - deep.size() - 1, 'e');
    ASSERT_EQ(deep.size(), 1010u);
    ASSERT_TRUE(fs::create_directories(deep));
    hdr full, diff;
    init_full(full);
    init_child(diff, full, meta_type_diff);
    // With the slash this path has 1,010 + 1 + 6 = 1,017 characters, while the longer name below
    // gives 1,032 and passes the limit of 1,023.
    std::string fits = meta_fixture_write(deep, "a.infb", *full.h, {});
    std::string too_long = meta_fixture_write(deep, "abcdefghijklmnop.infb", *full.h, {});
    ASSERT_FALSE(fits.empty());
    ASSERT_FALSE(too_long.empty());
    chain_dir_entry *recs = nullptr;
    uint64_t n = 0;
    ASSERT_EQ(chain_scan_backup_dir(deep.c_str(), &recs, &n), status_ok);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(std::string(recs[0].path), fits);
    chain_free_dir_entries(recs);

    // A starting path of 1,024 characters or more is refused, not cut.
    std::string start = meta_fixture_write(deep, "start-of-a-long-chain.indb", *diff.h, {});
    ASSERT_GE(start.size(), 1024u);
    EXPECT_STATUS(status_invalid, chain_load_local(start.c_str(), deep.c_str(), &chain));
}

TEST_F(Chain, DirectoryThatCannotBeOpenedIsAnError) {
    // A name longer than any file name may be (ENAMETOOLONG): neither "not
    // found" nor a listing.
    std::string bad = at(std::string(300, 'x'));
    testing::internal::CaptureStderr();
    chain_dir_entry *recs = nullptr;
    uint64_t n = 0;
    status_code rc = chain_scan_backup_dir(bad.c_str(), &recs, &n);
    char out[64];
    // The lookup passes the scan's I/O error on; turning it into "not found" would hide that the
    // directory was never listed.
    status_code find_rc = chain_find_newest_by_name(bad.c_str(), "vm", -1, out, sizeof out);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_STATUS(status_io_error, rc);
    EXPECT_STATUS(status_io_error, find_rc);
    EXPECT_NE(err.find("ERROR cannot open backup directory " + bad + " (error " +
                       std::to_string(ENAMETOOLONG) + ")\n"),
        std::string::npos)
        << err;
}

TEST_F(Chain, LongChainOutgrowsThePathList) {
    // Twelve members: more than the path list's first room of eight.
    std::vector<hdr> h(12);
    init_full(h[0]);
    write("m00.infb", *h[0].h);
    std::string start;
    // Each INC is the child of the one before, and start ends up as the path of the last,
    // m111.inib, so the load has to follow eleven parent links.
    for (size_t i = 1; i < h.size(); ++i) {
        init_child(h[i], h[i - 1], meta_type_inc);
        start = write("m" + std::to_string(100 + i) + ".inib", *h[i].h, {meta_fixture_entry(i)});
    }
    ASSERT_EQ(chain_load_local(start.c_str(), dir.path.c_str(), &chain), status_ok);
    ASSERT_EQ(chain.count, h.size());
    // Checks every position, since a fault while the list grows could lose or reorder members
    // without changing the count.
    for (size_t i = 0; i < h.size(); ++i)
        EXPECT_EQ(uuid_equal(&chain.members[i].header.backup_uuid, &h[i].h->backup_uuid), 1) << i;
}
