// The program started with standard input, output or error closed, as some
// cron jobs and daemons start it: a local restore, a server restore and the
// listing must each still succeed. A descriptor the program makes must never
// land on a closed stream's number, where a log line or the listing would be
// written into a socket, a key file or the scanned directory.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/chain_tool.h"
#include "tests/support/restore_fixture.h"
#include "tests/support/run_program.h"
#include "tests/support/test_certs.h"
#include "tests/support/test_server.h"
#include "tests/support/test_server_restore.h"

namespace {

const uint8_t test_key[32] = {4, 8, 15, 16, 23, 42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,
    15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26};
const char api_key[] = "closed-streams-test-key";
const char server_dir[] = "vault";
constexpr int program_limit_ms = 90000;

enum road { road_local, road_server, road_list };

struct closed_case {
    road how;
    std::vector<int> closed;
    const char *name;
};

// Shown by GoogleTest in place of the record's raw bytes.
void PrintTo(const closed_case &c, std::ostream *os) { *os << c.name; }

bool is_closed(const closed_case &c, int fd) {
    for (int f : c.closed)
        if (f == fd)
            return true;
    return false;
}

const closed_case closed_cases[] = {
    {road_local, {0}, "local_stdin"},
    {road_local, {1}, "local_stdout"},
    {road_local, {2}, "local_stderr"},
    {road_local, {0, 1, 2}, "local_all"},
    {road_server, {0}, "server_stdin"},
    {road_server, {1}, "server_stdout"},
    {road_server, {2}, "server_stderr"},
    {road_server, {0, 1, 2}, "server_all"},
    {road_list, {0}, "list_stdin"},
    {road_list, {1}, "list_stdout"},
    {road_list, {2}, "list_stderr"},
    {road_list, {0, 1, 2}, "list_all"},
};

class ClosedStreams : public ::testing::TestWithParam<closed_case> {
public:
    scratch_dir dir{TOLVAR_BUILD_DIR "/test-tmp"};
    std::string root = dir.file("root");
    std::string vault = root + "/" + server_dir;
    std::string key_path = dir.file("key.hex");
    std::string api_key_path = dir.file("api.key");
    std::vector<uint8_t> image;
    std::vector<chain_tool_member> members;
    test_server *srv = nullptr;
    std::shared_ptr<test_restore_state> st;

    // An encrypted FULL and INC of one image in the server's directory, so
    // every road opens the key or API key file, and the local one also scans
    // the directory for the INC's parent.
    void SetUp() override {
        test_ignore_sigpipe();
        const test_certs *certs = test_certs_get();
        ASSERT_NE(certs, nullptr);
        std::filesystem::create_directories(vault);
        fixture_write_key(key_path, test_key);
        std::string k = std::string(api_key) + "\n";
        fixture_write(api_key_path, std::vector<uint8_t>(k.begin(), k.end()));
        chain_tool_options o;
        o.encryption = encryption_aes_256_gcm;
        memcpy(o.key, test_key, sizeof o.key);
        std::vector<uint8_t> full = fixture_image(1048576 + 999, o.block_size, 5);
        image = fixture_changed(full, o.block_size, 6);
        ASSERT_EQ(chain_tool_write(vault, o,
                      {{meta_type_full, chain_tool_image_of(full)},
                          {meta_type_inc, chain_tool_image_of(image)}},
                      &members),
            0);
        test_server_config cfg = test_restore_tls_config(api_key);
        test_restore_config rc;
        rc.root = root;
        st = test_restore_install(cfg, rc);
        ASSERT_EQ(test_server_start(cfg, &srv), 0);
    }
    void TearDown() override { test_server_stop(srv); }

    std::string newest_uuid() const { return chain_tool_uuid_text(members.back()); }
    std::string target() const { return dir.file("target.img"); }

    std::vector<std::string> args(road how) const {
        if (how == road_local)
            return {"--meta", members.back().meta_path, "--target", target(), "--no-progress",
                "--decrypt-key-file", key_path};
        std::vector<std::string> a = {"--server",
            "127.0.0.1:" + std::to_string(test_server_port(srv)), "--server-dir", server_dir,
            "--tls-ca", test_certs_get()->ca_cert, "--api-key", "file:" + api_key_path};
        if (how == road_list) {
            a.insert(a.begin(), "--list");
            return a;
        }
        a.insert(a.end(), {"--uuid", newest_uuid(), "--target", target(), "--no-progress",
                              "--decrypt-key-file", key_path});
        return a;
    }
};

TEST_P(ClosedStreams, TheRunSucceedsAndWritesWhereItsStreamsAreOpen) {
    const closed_case &c = GetParam();
    run_result r;
    ASSERT_TRUE(run_program_closed(TOLVAR_BIN, args(c.how), c.closed, &r, program_limit_ms));
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (c.how == road_list) {
        if (!is_closed(c, 1)) {
            EXPECT_EQ(r.out.rfind("UUID ", 0), 0u) << r.out;
            EXPECT_NE(r.out.find(newest_uuid()), std::string::npos) << r.out;
        }
        return;
    }
    EXPECT_EQ(fixture_read(target()), image);
    EXPECT_EQ(r.out, "");
    if (!is_closed(c, 2)) {
        uint64_t blocks = (image.size() + 65535) / 65536;
        EXPECT_NE(
            r.err.find(fixture_done_record(blocks, blocks, fixture_zero_blocks(image, 65536))),
            std::string::npos)
            << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, ClosedStreams, ::testing::ValuesIn(closed_cases),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
