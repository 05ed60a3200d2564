// The --list report: exact table text from crafted list replies (sizes,
// types, parents, times, wide names, the "more" note), the empty-directory
// lines from the test storage server's real directories, the failures with
// their statuses and lines, and the program's exit codes and final line.
//
// Time limits: the server's sockets time out after 30 s; the program runs
// under run_program's limit.
#include "restore/listing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "backup/meta.h"
#include "net/tgt_restore.h"
#include "tests/support/chain_tool.h"
#include "tests/support/meta_fixture.h"
#include "tests/support/run_program.h"
#include "tests/support/test_certs.h"
#include "tests/support/test_server.h"
#include "tests/support/test_server_restore.h"

namespace {

// Starts a TLS test server inside the test process, points restore_print_backup_list at it and
// compares what it prints with exact text. The server either plays back one fixed frame, which
// allows replies with odd sizes, times or lengths, or lists backup directories written to disk for
// the test. Options are built only after the server is running, because they take its port, and
// both output streams are captured around the call. The last test sends the same kind of replies
// to the built program instead, to check exit codes and its closing line.
const char api_key[] = "listing-test-key";
constexpr int program_limit_ms = 60000;

// Holds values in host form; list_reply puts them in wire order. The time is signed seconds since
// 1970, so it can lie before the epoch.
struct record {
    uint8_t uuid_byte;
    uint8_t parent_byte; // 0: no parent
    uint8_t type;
    int64_t created;
    uint64_t source;
    uint64_t stored;
    std::string name;
};

// Lays out an 8-byte header (record count in bytes 0 to 3, the more flag in byte 4, the rest zero)
// followed by fixed-size records. Record i starts at 8 + i * tgt_list_record_size, and bytes not
// set here stay zero.
std::vector<uint8_t> list_reply(const std::vector<record> &recs, uint8_t more) {
    std::vector<uint8_t> p(8 + recs.size() * tgt_list_record_size, 0);
    wire_put_le32(p.data(), (uint32_t)recs.size());
    p[4] = more;
    for (size_t i = 0; i < recs.size(); i++) {
        uint8_t *r = p.data() + 8 + i * tgt_list_record_size;
        // One byte repeated 16 times makes the printed UUID easy to predict: 0x11 gives
        // 11111111-1111-1111-1111-111111111111.
        memset(r + tgt_list_rec_off_uuid, recs[i].uuid_byte, 16);
        memset(r + tgt_list_rec_off_parent_uuid, recs[i].parent_byte, 16);
        r[tgt_list_rec_off_type] = recs[i].type;
        wire_put_le64(r + tgt_list_rec_off_created, (uint64_t)recs[i].created);
        wire_put_le64(r + tgt_list_rec_off_source_size, recs[i].source);
        wire_put_le64(r + tgt_list_rec_off_stored_size, recs[i].stored);
        // The name field is 64 bytes including its terminator, so a name longer than 63 characters
        // would be cut.
        snprintf((char *)r + tgt_list_rec_off_name, 64, "%s", recs[i].name.c_str());
    }
    return p;
}

// A running test server; stopped on destruction.
struct server {
    test_server *srv = nullptr;
    // Set only when the restore handlers are installed. The destructor body stops the server
    // before this member is released.
    std::shared_ptr<test_restore_state> st;
    ~server() { test_server_stop(srv); }
    uint16_t port() const { return test_server_port(srv); }
};

// SIGPIPE is ignored first, so that a write to a connection the other side has closed returns an
// error instead of ending the test process.
test_server_config base_config() {
    test_ignore_sigpipe();
    return test_restore_tls_config(api_key);
}

// Checks that the certificates exist as well as starting the server; options_for uses them without
// a check, so it must follow a successful start.
bool start(server &s, const test_server_config &cfg) {
    return test_certs_get() && test_server_start(cfg, &s.srv) == 0;
}

// A server whose list handler answers with payload, as it is.
bool start_scripted(server &s, uint16_t type, std::vector<uint8_t> payload) {
    test_server_config cfg = base_config();
    // The handler captures type and payload by value because it runs after this function has
    // returned.
    test_server_on(cfg, tgt_msg_list_request,
        [type, payload](test_server_session &ss, const tgt_frame_header &, const uint8_t *) {
            wire_send(&ss.conn, type, payload.data(), (uint32_t)payload.size());
            return test_server_continue;
        });
    return start(s, cfg);
}

// The result only borrows its strings: dir and name must outlive it. A null name means no filter,
// while an empty name is passed on as a filter.
restore_options options_for(const server &s, const char *dir, const char *name = nullptr) {
    restore_options o = {};
    o.server_host = "127.0.0.1";
    o.server_port = s.port();
    o.server_dir = dir;
    o.tls_ca_path = test_certs_get()->ca_cert.c_str();
    o.api_key_ref = api_key;
    o.backup_name = name;
    return o;
}

struct listing_output {
    status_code rc;
    std::string out, err;
};

listing_output run_listing(const restore_options *o) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    status_code rc = restore_print_backup_list(o);
    // Pushes buffered text out while the capture is still in place.
    fflush(stdout);
    listing_output r{rc, ::testing::internal::GetCapturedStdout(),
        ::testing::internal::GetCapturedStderr()};
    return r;
}

// Its spacing fixes the column widths, so a changed width also changes the expected rows and the
// run of spaces searched for below.
const char heading[] =
    "UUID                                  TYPE  CREATED (UTC)         SOURCE      STORED  "
    "NAME                      PARENT\n";

// The rows sit on edges. 1048575 bytes prints as 1024.0 KiB because the unit is chosen before
// rounding, and PiB is the largest unit, so UINT64_MAX becomes 16384.0 PiB. Type 3 has no name and
// shows a question mark. The 30-character name is not cut to its 24-character column but pushes
// the parent along, and a parent shows only its first four bytes.
TEST(Listing, TableRowsSizesTypesParentsAndTheMoreNote) {
    std::vector<record> recs = {
        {0x11, 0x00, 0, 0, 0, 1023, "vm1"},
        {0x22, 0xab, 1, 1700000000, 1024, 1048575, "vm1"},
        {0x33, 0xcd, 2, 1700000060, 1048576, 1ULL << 60, "a-name-longer-than-twenty-four"},
        {0x44, 0x01, 3, -1, UINT64_MAX, 1536, ""},
    };
    server s;
    ASSERT_TRUE(start_scripted(s, tgt_msg_list_reply, list_reply(recs, 1)));
    restore_options o = options_for(s, "srv");
    listing_output r = run_listing(&o);
    ASSERT_EQ(0, r.rc) << r.err;
    std::string want =
        std::string(heading) +
        "11111111-1111-1111-1111-111111111111  FULL  1970-01-01 00:00         0 B      1023 B  vm1                       -\n"
        "22222222-2222-2222-2222-222222222222  DIFF  2023-11-14 22:13     1.0 KiB  1024.0 KiB  vm1                       abababab\n"
        "33333333-3333-3333-3333-333333333333  INC   2023-11-14 22:14     1.0 MiB  1024.0 PiB  a-name-longer-than-twenty-four  cdcdcdcd\n"
        "44444444-4444-4444-4444-444444444444  ?     1969-12-31 23:59  16384.0 PiB     1.5 KiB                            01010101\n"
        "(more backups exist; only the newest 4 are shown -- narrow it down with --name)\n";
    EXPECT_EQ(want, r.out);
}

// Seconds at either end of the int64 range lie about 292 billion years from 1970, a year that does
// not fit a 32-bit int.
TEST(Listing, TimesThatCannotBeShownPrintAQuestionMark) {
    server s;
    ASSERT_TRUE(start_scripted(s, tgt_msg_list_reply,
        list_reply({{0x55, 0, 0, INT64_MAX, 5, 5, "x"}, {0x66, 0, 0, INT64_MIN, 5, 5, "y"}}, 0)));
    restore_options o = options_for(s, "srv");
    listing_output r = run_listing(&o);
    ASSERT_EQ(0, r.rc);
    // The 24 spaces are 15 that fill the 16-character time column after the question mark, 2
    // between columns and 7 that right-align "5 B" in 10.
    EXPECT_NE(std::string::npos, r.out.find("  FULL  ?" + std::string(24, ' ') + "5 B  ")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("more backups")) << "no note without the flag";
}

// The chain has two members and the server's limit is one, so the filtered listing must show the
// incremental and carry the note.
TEST(Listing, RealDirectoriesEmptyLinesAndTheNameFilter) {
    meta_tmpdir tmp("/tmp");
    ASSERT_EQ(0, mkdir((tmp.path + "/srv").c_str(), 0755));
    ASSERT_EQ(0, mkdir((tmp.path + "/empty").c_str(), 0755));
    std::vector<uint8_t> img(3 * 4096, 0x5A);
    chain_tool_options co;
    co.name = "vm1";
    co.block_size = 4096;
    std::vector<chain_tool_member> members;
    ASSERT_EQ(0,
        chain_tool_write(tmp.path + "/srv", co,
            {{meta_type_full, chain_tool_image_of(img)}, {meta_type_inc, chain_tool_image_of(img)}},
            &members));
    test_server_config cfg = base_config();
    test_restore_config rcfg;
    rcfg.root = tmp.path;
    rcfg.list_limit = 1;
    server s;
    // The handlers go into cfg, so this has to come before the start.
    s.st = test_restore_install(cfg, rcfg);
    ASSERT_TRUE(start(s, cfg));

    // Finding nothing is a success with status 0. The empty name still yields the "named" wording,
    // which tells it apart from null.
    struct {
        const char *dir, *name, *want;
    } cases[] = {
        {"empty", nullptr, "no backups in 'empty'\n"},
        {"empty", "vm1", "no backups in 'empty' named vm1\n"},
        {"empty", "", "no backups in 'empty' named \n"},
        {"srv", "vm9", "no backups in 'srv' named vm9\n"},
    };
    for (const auto &c : cases) {
        restore_options o = options_for(s, c.dir, c.name);
        listing_output r = run_listing(&o);
        EXPECT_EQ(0, r.rc);
        EXPECT_EQ(c.want, r.out);
    }
    restore_options o = options_for(s, "srv", "vm1");
    listing_output r = run_listing(&o);
    ASSERT_EQ(0, r.rc);
    EXPECT_EQ(0u, r.out.find(heading));
    EXPECT_NE(std::string::npos, r.out.find("  INC   ")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("only the newest 1 are shown")) << r.out;
}

TEST(Listing, FailuresAnswerTheirStatusWithTheirLines) {
    server s;
    ASSERT_TRUE(start_scripted(s, tgt_msg_list_reply, std::vector<uint8_t>(7, 0)));
    restore_options o = options_for(s, "srv");
    // Each round clears one required field in a fresh copy. The server would answer with a bad
    // reply, so status_invalid with both streams empty shows that the options were refused without
    // a word.
    for (int missing = 0; missing < 4; missing++) {
        restore_options p = o;
        const char **fields[] = {&p.server_host, &p.server_dir, &p.tls_ca_path, &p.api_key_ref};
        *fields[missing] = nullptr;
        listing_output r = run_listing(&p);
        EXPECT_EQ(status_invalid, r.rc) << missing;
        EXPECT_EQ("", r.out + r.err);
    }
    EXPECT_EQ(status_invalid, restore_print_backup_list(nullptr));

    // Seven bytes is one short of the reply's header.
    listing_output r = run_listing(&o);
    EXPECT_EQ(status_protocol, r.rc) << "a list reply of 7 bytes";
    EXPECT_EQ("", r.out);

    server rejecting;
    // Only the text is filled in; the other reject fields stay zero, and the listing is expected
    // to end with status_invalid.
    std::vector<uint8_t> rej(tgt_reject_size, 0);
    snprintf((char *)rej.data() + tgt_reject_off_text, tgt_reject_text_size, "no such directory");
    ASSERT_TRUE(start_scripted(rejecting, tgt_msg_reject, rej));
    o = options_for(rejecting, "srv");
    r = run_listing(&o);
    EXPECT_EQ(status_invalid, r.rc);
    EXPECT_NE(std::string::npos, r.err.find("ERROR tolvar_target: no such directory")) << r.err;

    // Still aimed at the rejecting server, but the wrong key fails while connecting, so the
    // connection line is expected rather than the reject text.
    o.api_key_ref = "wrong-key";
    r = run_listing(&o);
    EXPECT_EQ(status_invalid, r.rc);
    char line[128];
    snprintf(line, sizeof line,
        "failed to connect to 127.0.0.1:%u (invalid argument or request, status=-3)",
        (unsigned)o.server_port);
    EXPECT_NE(std::string::npos, r.err.find(line)) << r.err;
}

TEST(Listing, ProgramPrintsTheTableOrEndsWithTheListingFailedLine) {
    server ok, bad;
    ASSERT_TRUE(start_scripted(ok, tgt_msg_list_reply,
        list_reply({{0x77, 0, 0, 60, 2048, 4096, "vm"}}, 0)));
    // An answer of type 10 with no payload stands where a list reply is due, and the program must
    // report a protocol error.
    ASSERT_TRUE(start_scripted(bad, 10, {}));
    meta_tmpdir tmp("/tmp");
    // The program gets its key through a file reference, whereas the in-process tests pass the key
    // text itself.
    std::string key = tmp.path + "/key";
    ASSERT_TRUE(meta_fixture_put_file(key, api_key, strlen(api_key)));
    auto args = [&](const server &s) {
        return std::vector<std::string>{"--list", "--server",
            "127.0.0.1:" + std::to_string(s.port()), "--server-dir", "srv", "--tls-ca",
            test_certs_get()->ca_cert, "--api-key", "file:" + key};
    };
    run_result r;
    ASSERT_TRUE(run_program(TOLVAR_BIN, args(ok), &r, program_limit_ms));
    EXPECT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ(
        std::string(heading) +
            "77777777-7777-7777-7777-777777777777  FULL  1970-01-01 00:01     2.0 KiB     4.0 KiB  vm        "
            "                -\n",
        r.out);

    // The program exits with 1 and leaves stdout empty; the status itself, -8, appears only in the
    // line on stderr.
    ASSERT_TRUE(run_program(TOLVAR_BIN, args(bad), &r, program_limit_ms));
    EXPECT_EQ(1, r.exit_code);
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.err.find("listing failed: protocol error (status=-8)")) << r.err;
}

} // namespace
