// Handlers that make the test storage server (test_server.h) answer the
// backup-side requests: begin backup (3), block upload (5), end backup (7),
// resume query (22), resume (24), value list (28) and the UUID command (29).
// They record every payload they receive, so tests can compare it byte by
// byte, and can answer each request type with a fault instead of the normal
// reply. The retention capability is the server's own switch:
// test_server_config.capabilities = tgt_cap_retention.
//
// Normal answers: begin -> message 4 (16 bytes); upload and value list -> an
// acknowledgement (6) whose u64 value is ack_base + the number of uploads
// acknowledged so far on the session (so the first is ack_base + 1); end ->
// message 8 of end_reply_size bytes carrying end_first and end_second;
// resume query -> message 23 carrying resume_info; resume -> a head (25) with
// the entry count and resume_head_value, the entries in messages 26 of the
// sizes in resume_split, then 27; UUID command -> message 30 (8 bytes).
//
// Threads: handlers run on the server's session threads; the state is
// guarded by its own lock, so the test may read it and change faults at any
// time. A fault set while uploads are still unanswered may or may not reach
// them; use from_nth to aim a fault at one request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backup/meta.h"
#include "tests/support/test_server.h"

// What a handler answers in place of its normal reply.
enum test_backup_fault : int {
    test_backup_normal = 0,
    test_backup_reject,        // a rejection of 260 bytes carrying reject_text
    test_backup_reject_silent, // a rejection of 259 bytes: no text
    test_backup_wrong_type,    // a frame of type 10, which no request accepts
    test_backup_short,         // the normal reply one byte below its minimum
                               // (ack 7 bytes, end 47, query reply 36, resume head 15)
    test_backup_oversize,      // a reply one byte over the client's receive room
    test_backup_ack_stale,     // an acknowledgement whose value is always ack_base + 1
    // Resume only:
    test_backup_count_over,         // a head announcing 0x80000001 entries, then 27 at once
    test_backup_extra_entry,        // one message 26 holding one entry more than announced
    test_backup_ragged_entries,     // a message 26 one byte past a whole number of entries
    test_backup_entries_wrong_type, // type 10 where the first message 26 belongs
    test_backup_late_entries,       // an empty message 26 after the last entry, then 27
    test_backup_no_end,             // type 10 in place of 27
};

struct test_backup_config {
    std::string reject_text = "backup refused by the test server";
    uint64_t ack_base = 0;
    uint64_t end_first = 0x1111111111111111ULL;
    uint64_t end_second = 0x2222222222222222ULL;
    uint32_t end_reply_size = 48;
    std::vector<uint8_t> resume_info; // payload of message 23; empty: bytes 1..37
    uint64_t resume_head_value = 0;
    std::vector<bidx_entry> resume_entries; // what the server holds for a resume
    std::vector<uint32_t> resume_split;     // entries per message 26; empty: one message
};

// One frame a backup handler received.
struct test_backup_frame {
    uint16_t type;
    std::vector<uint8_t> payload;
};

struct test_backup_state;

// Registers the backup handlers in server_config, before test_server_start.
// The returned state is shared with the handlers and lives as long as the
// last of them and the caller's copy.
std::shared_ptr<test_backup_state> test_backup_install(test_server_config &server_config,
    const test_backup_config &config = {});

// Answers requests of request_type with fault, from the from_nth request of
// that type on a session (1 = the first) on; test_backup_normal restores the
// normal answers.
void test_backup_set_fault(test_backup_state *state, uint16_t request_type, test_backup_fault fault,
    uint32_t from_nth = 1);

// Every frame the backup handlers received so far, in order (all sessions).
std::vector<test_backup_frame> test_backup_received(test_backup_state *state);
