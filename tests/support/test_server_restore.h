// Handlers that make the test storage server (test_server.h) answer the
// restore-side requests from a root folder of backup chains: find parent
// (12), chain (14), range (18) and list (20). Server directory D is the
// folder <root>/D, holding metadata and data files as the test chain writer
// (chain_tool.h) or meta_write_index_file make them.
//
// Normal answers:
// - find parent: the newest backup of the name (and type, unless 255) as
//   chain_find_newest_by_name picks it; found 0 with a zero header when none.
// - chain: the members oldest first, each as a header (15) followed by its
//   entries in messages 16 whose entry counts cycle through entry_split
//   (an empty message included), then 17. An unknown UUID is rejected.
// - range: member and offset index the chain this session fetched last;
//   the reply echoes the request and carries the data file's bytes. A range
//   past the data file's end, or without a fetched chain, is rejected.
//   Replies go out in request order; before answering, the handler reads
//   every further range request already waiting on the connection, and
//   records the most requests it held unanswered at once. A frame of
//   another type met there is served after those replies (rejected when it
//   is none of the four requests above).
// - list: the backups of the directory (only those of the name, when one is
//   given), newest first; with list_limit set at most that many, with the
//   more flag set when more matched. stored_size is the size of the metadata
//   file plus that of the data file.
//
// Threads: handlers run on the server's session threads; the state is
// guarded by its own lock, so the test may read it and change faults at any
// time. Every session keeps its own chain and counters.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_server.h"

// What a handler answers in place of its normal reply.
enum test_restore_fault : int {
    test_restore_normal = 0,
    test_restore_reject,        // a rejection of 260 bytes carrying reject_text
    test_restore_reject_silent, // a rejection of 259 bytes: no text
    test_restore_wrong_type,    // a frame of type 10, which no request accepts
    test_restore_wrong_size,    // the reply one byte short of its size: a find reply
                                // of 131,072 bytes, a chain header of 131,071, a range
                                // reply of length + 15, a list reply of 8 + n x 129 - 1
    test_restore_oversize,      // a frame over the client's receive room: a find reply of
                                // 131,138 bytes; for the others a header announcing
                                // 8 MiB + 1 bytes, then the session ends
    test_restore_truncated,     // the reply's header and half its payload, then the end
    test_restore_flip_byte,     // the reply's last payload byte flipped after its CRC-32C
                                // was computed (for the chain: in its first header)
    test_restore_close,         // no answer: the session ends (as close_after_replies does)
    // Range only: the echo carries another member, length or offset.
    test_restore_echo_member,
    test_restore_echo_length,
    test_restore_echo_offset,
    // Chain only.
    test_restore_reject_late,     // the first member's header and entries, then a rejection
    test_restore_entries_first,   // a message 16 before any header
    test_restore_entries_ragged,  // a message 16 one byte past whole entries
    test_restore_extra_entry,     // the last member gets one entry more than its count
    test_restore_short_member,    // the last header claims one entry more than is sent
    test_restore_block_size_zero, // the first header with block size 0
    test_restore_count_overflow,  // the first header's entry count x 58 does not fit 64 bits
    test_restore_count_huge,      // the first header claims 2^40 entries; the real ones follow
};

struct test_restore_config {
    std::string root; // folder of the server directories
    std::string reject_text = "request refused by the test server";
    std::vector<uint32_t> entry_split = {1, 0, 5, 2, 64, 1000}; // entries per message 16, cycled
    uint32_t list_limit = 0; // most records per list reply; 0: all
    // No range request of a session is answered until this many are waiting
    // unanswered (0 or 1: answer as they come). A client that waits for each
    // reply before sending the next then stalls until the socket timeout.
    uint32_t range_gate = 0;
    // A session ends instead of sending its (n + 1)th reply frame of these
    // handlers (hello not counted); 0: never. Ending a session shuts the
    // server's sending side, so the client reads every frame sent before it
    // and then the end of the stream, and closes once the client has.
    uint32_t close_after_replies = 0;
    // The reply frame at this place in a session (1 = the first, hello not
    // counted, rejections counted) goes out as frame_fault makes it:
    // test_restore_truncated, test_restore_flip_byte or test_restore_oversize,
    // whatever request it answers (a chain's entries and end included). A
    // truncated frame without payload is cut in its header. 0: none.
    uint32_t fault_frame = 0;
    test_restore_fault frame_fault = test_restore_normal;
    // A session answers this many range requests and then falls silent
    // (0: never): it answers nothing more and reads away whatever comes,
    // without a time limit, until the client hangs up or the server stops.
    // on_silent, when set, is called on the session's thread as it falls
    // silent, before that wait.
    uint32_t silent_after_ranges = 0;
    std::function<void()> on_silent;
};

// One request frame a restore handler received.
struct test_restore_frame {
    uint16_t type;
    std::vector<uint8_t> payload;
};

struct test_restore_state;

// A server config over TLS with the test certificates (test_certs.h) and
// api_key as the key the hello must carry; without certificates (the
// openssl command failed) the files stay empty and the server is plain.
test_server_config test_restore_tls_config(const std::string &api_key);

// Registers the restore handlers in server_config, before test_server_start.
// The returned state is shared with the handlers and lives as long as the
// last of them and the caller's copy.
std::shared_ptr<test_restore_state> test_restore_install(test_server_config &server_config,
    const test_restore_config &config);

// Answers requests of request_type with fault, from the from_nth request of
// that type on a session (1 = the first) on; test_restore_normal restores the
// normal answers.
void test_restore_set_fault(test_restore_state *state, uint16_t request_type,
    test_restore_fault fault, uint32_t from_nth = 1);

// Every request the restore handlers received so far, in order (all
// sessions).
std::vector<test_restore_frame> test_restore_received(test_restore_state *state);

// The most range requests one session held unanswered at once, over all
// sessions so far (0 before the first range request).
uint32_t test_restore_max_outstanding(test_restore_state *state);

// Range requests answered so far (all sessions), rejections included.
uint64_t test_restore_ranges_served(test_restore_state *state);
