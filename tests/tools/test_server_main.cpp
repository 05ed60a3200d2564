// tolvar_test_server: the test storage server as a program, serving the
// backup chains under a root folder (server directory D is <root>/D) over
// TLS on 127.0.0.1, for the restore benchmark.
//
//   tolvar_test_server --root <dir> --api-key-file <path>
//                      [--silent-after-ranges <n>]
//
// Makes throw-away certificates, starts the server and prints, one line
// each and flushed, "ca <path of the CA certificate>" and "port <n>"; then
// serves until SIGTERM or SIGINT, prints "max_outstanding <n>" (the most
// range requests one connection held unanswered at once) and
// "ranges_served <n>", and exits 0 (1 when it cannot start, 2 for a usage
// error). The certificates are removed at exit.
//
// With --silent-after-ranges a session answers n range requests and then
// nothing more (test_restore_config::silent_after_ranges), printing the line
// "silent" as it falls silent, so a test can kill or stop the server in the
// middle of a restore.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/restore_fixture.h"
#include "tests/support/test_certs.h"
#include "tests/support/test_server.h"
#include "tests/support/test_server_restore.h"

namespace {

int usage(const char *why) {
    fprintf(stderr, "tolvar_test_server: %s\n", why);
    fprintf(stderr, "usage: tolvar_test_server --root <dir> --api-key-file <path> "
                    "[--silent-after-ranges <n>]\n");
    return 2;
}

// The key file's first line, without trailing white space.
std::string read_key(const char *path) {
    std::vector<uint8_t> bytes = fixture_read(path);
    std::string k(bytes.begin(), bytes.end());
    k = k.substr(0, k.find('\n'));
    while (!k.empty() && (k.back() == '\r' || k.back() == ' ' || k.back() == '\t'))
        k.pop_back();
    return k;
}

} // namespace

int main(int argc, char **argv) {
    const char *root = nullptr, *key_file = nullptr;
    uint32_t silent_after = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--root"))
            root = argv[i + 1];
        else if (!strcmp(argv[i], "--api-key-file"))
            key_file = argv[i + 1];
        else if (!strcmp(argv[i], "--silent-after-ranges"))
            silent_after = static_cast<uint32_t>(strtoul(argv[i + 1], nullptr, 10));
        else
            return usage("unexpected argument");
    }
    if (!root || !key_file)
        return usage("--root and --api-key-file are required");
    std::string key = read_key(key_file);
    if (key.empty() || key.size() > 64) {
        fprintf(stderr, "tolvar_test_server: %s holds no API key of 1 to 64 bytes\n", key_file);
        return 1;
    }
    const test_certs *certs = test_certs_get();
    if (!certs)
        return 1;

    // The session threads inherit this mask, so only sigwait below sees the
    // stop signals.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    test_server_config cfg;
    cfg.cert_file = certs->server_cert;
    cfg.key_file = certs->server_key;
    cfg.api_key = key;
    test_restore_config rc;
    rc.root = root;
    rc.silent_after_ranges = silent_after;
    rc.on_silent = [] {
        printf("silent\n");
        fflush(stdout);
    };
    std::shared_ptr<test_restore_state> st = test_restore_install(cfg, rc);
    test_server *srv = nullptr;
    status_code s = test_server_start(cfg, &srv);
    if (s != status_ok) {
        fprintf(stderr, "tolvar_test_server: cannot start (%s, status=%d)\n", status_name(s), s);
        return 1;
    }
    printf("ca %s\nport %u\n", certs->ca_cert.c_str(), unsigned{test_server_port(srv)});
    fflush(stdout);

    int sig = 0;
    sigwait(&stop_signals, &sig);
    test_server_stop(srv);
    printf("max_outstanding %u\nranges_served %llu\n", test_restore_max_outstanding(st.get()),
        static_cast<unsigned long long>(test_restore_ranges_served(st.get())));
    return 0;
}
