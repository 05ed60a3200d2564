// Throw-away certificates for the TLS tests, made at test time with the
// openssl command into a private temporary directory (removed at process
// exit). No key material lives in the repository.
#pragma once

#include <string>

struct test_certs {
    std::string dir;         // the temporary directory holding every file
    std::string ca_cert;     // the test CA
    std::string server_cert; // signed by the CA for DNS:localhost and IP:127.0.0.1
    std::string server_key;
    std::string other_cert; // signed by the CA for DNS:other.invalid only
    std::string other_key;
    std::string unrelated_ca; // a second CA that signed nothing we serve
    std::string not_pem;      // a file that holds no certificate
};

// Makes the certificates once per process and returns them; null when the
// openssl command failed (the failure is printed to standard error). Any
// thread; later calls return the same record.
const test_certs *test_certs_get(void);
