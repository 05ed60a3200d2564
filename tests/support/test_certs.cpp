// Throw-away test certificates, made with the openssl command. This file
// starts processes (posix_spawnp) and writes into a temporary directory.
#include "tests/support/test_certs.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

extern char **environ;

namespace {

// Our own configuration, so the system's openssl.cnf cannot add or refuse
// extensions.
const char openssl_config[] = "[req]\n"
                              "distinguished_name = dn\n"
                              "prompt = no\n"
                              "[dn]\n"
                              "CN = unused\n"
                              "[ca_ext]\n"
                              "basicConstraints = critical,CA:TRUE\n"
                              "keyUsage = critical,keyCertSign,cRLSign\n"
                              "subjectKeyIdentifier = hash\n"
                              "[server_ext]\n"
                              "basicConstraints = CA:FALSE\n"
                              "subjectAltName = DNS:localhost,IP:127.0.0.1\n"
                              "[other_ext]\n"
                              "basicConstraints = CA:FALSE\n"
                              "subjectAltName = DNS:other.invalid\n";

// Written by make_all alone, which runs under the call_once in test_certs_get; callers read it
// after that call has returned, so no lock is needed.
test_certs certs;
bool certs_ok = false;

// Runs openssl with args, its output going to log; true when it exits 0.
bool run_openssl(std::vector<std::string> args, const std::string &log) {
    // args is a private copy because argv needs writable strings. The name goes in before any
    // pointer is taken, since an insertion can move the strings.
    args.insert(args.begin(), "openssl");
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Descriptor 1 is opened on the log first and then copied to 2, so both streams land in one
    // file. O_APPEND keeps the output of earlier openssl runs.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid;
    int rc = posix_spawnp(&pid, "openssl", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return false;
    int st = 0;
    while (waitpid(pid, &st, 0) < 0)
        ;
    // A child ended by a signal has no exit status, so it counts as a failure.
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// One self-signed CA, or one leaf signed by ca (with its key) when ca is set.
bool make_cert(const std::string &cnf, const std::string &log, const std::string &cert,
    const std::string &key, const char *subject, const char *ext, const std::string &ca = "",
    const std::string &ca_key = "") {
    // -x509 makes a certificate instead of a request, and -newkey creates its key in the same run.
    // -noenc leaves the key unencrypted, so no passphrase is asked for. -subj takes the place of
    // the CN in the configuration.
    std::vector<std::string> a = {"req", "-config", cnf, "-x509", "-newkey", "ec", "-pkeyopt",
        "ec_paramgen_curve:prime256v1", "-noenc", "-keyout", key, "-out", cert, "-days", "2",
        "-subj", subject, "-extensions", ext};
    if (!ca.empty()) {
        // With -CA the certificate is signed by ca_key; without it, by its own new key.
        a.insert(a.end(), {"-CA", ca, "-CAkey", ca_key});
    }
    return run_openssl(a, log);
}

void remove_dir() {
    std::error_code ec;
    std::filesystem::remove_all(certs.dir, ec);
}

void make_all() {
    const char *base = getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tolvar_certs_XXXXXX";
    // mkdtemp writes the final name into its argument, so it gets a writable, zero-terminated
    // copy.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    char *dir = mkdtemp(buf.data());
    if (!dir) {
        perror("test_certs: mkdtemp");
        return;
    }
    certs.dir = dir;
    // Registered once certs.dir is set, because remove_dir reads it. Exit handlers run in reverse
    // order, so in a call made after static initialisation the directory is removed before certs
    // is destroyed.
    atexit(remove_dir);
    std::string d = certs.dir + "/";
    std::string cnf = d + "openssl.cnf", log = d + "openssl.log";
    // The temporary stream is closed at the end of the statement, so the whole configuration is on
    // disk before openssl reads it.
    std::ofstream(cnf) << openssl_config;
    std::ofstream(d + "not_pem.txt") << "this is not a certificate\n";
    certs.ca_cert = d + "ca.pem";
    certs.server_cert = d + "server.pem";
    certs.server_key = d + "server.key";
    certs.other_cert = d + "other.pem";
    certs.other_key = d + "other.key";
    certs.unrelated_ca = d + "unrelated_ca.pem";
    certs.not_pem = d + "not_pem.txt";
    std::string ca_key = d + "ca.key";
    // The order matters: both server certificates are signed with ca.pem and ca.key, which the
    // first call makes. The chain stops at the first failure, so the end of the log belongs to the
    // command that failed. The unrelated CA gets no signer and signs itself.
    certs_ok = make_cert(cnf, log, certs.ca_cert, ca_key, "/CN=tolvar test CA", "ca_ext") &&
               make_cert(cnf, log, certs.server_cert, certs.server_key, "/CN=localhost",
                   "server_ext", certs.ca_cert, ca_key) &&
               make_cert(cnf, log, certs.other_cert, certs.other_key, "/CN=other.invalid",
                   "other_ext", certs.ca_cert, ca_key) &&
               make_cert(cnf, log, certs.unrelated_ca, d + "unrelated_ca.key", "/CN=unrelated CA",
                   "ca_ext");
    if (!certs_ok) {
        // The log is copied out now because the directory goes away at exit.
        fprintf(stderr, "test_certs: the openssl command failed; its output:\n");
        std::ifstream in(log);
        std::string line;
        while (std::getline(in, line))
            fprintf(stderr, "  %s\n", line.c_str());
    }
}

} // namespace

const test_certs *test_certs_get(void) {
    static std::once_flag once;
    // Callers arriving at the same time wait until make_all has finished. It returns normally on
    // failure too, so a failed attempt is not repeated and later calls get null as well.
    std::call_once(once, make_all);
    return certs_ok ? &certs : nullptr;
}
