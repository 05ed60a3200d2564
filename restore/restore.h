// The restore entry and the records main builds for it.
#pragma once

#include <cstdint>

#include "common/status.h"

// The parameters of one restore or one listing, filled by main. Text fields
// point into the argument vector or into buffers of main and live until main
// returns; nobody frees them. Unset fields are zero or null.
struct restore_options {
    const char *meta_path;        // --meta; null in server mode and for the listing
    const char *search_dir;       // local: derived or --search-dir; server: --search-dir or null
    const char *server_host;      // host part of --server
    uint16_t server_port;         // port part of --server
    const char *server_dir;       // --server-dir
    const char *tls_ca_path;      // --tls-ca
    const char *api_key_ref;      // --api-key, a secret reference, unresolved
    const char *backup_uuid;      // --uuid, unparsed
    const char *backup_name;      // --name
    const char *target_path;      // --target
    uint32_t threads;             // --threads; 0 = one worker per processor
    int32_t verify;               // --verify given
    int32_t assume_zeroed;        // --assume-zeroed given
    int32_t no_progress;          // --no-progress given
    const char *decrypt_key_file; // --decrypt-key-file
};

// The counters a restore reports.
struct restore_result {
    uint64_t total;           // blocks of the image
    uint64_t restored;        // blocks the workers finished, zero blocks included
    uint64_t zero_skipped;    // zero blocks met
    uint64_t verify_failures; // SHA-256 mismatches under --verify
};

// Runs one restore described by opts on the calling (main) thread. Returns
// 0 or the status of the failure that stopped it. *result is filled whenever
// the workers ran, also on failure.
status_code restore_run_with_progress(const restore_options *opts, restore_result *result);
