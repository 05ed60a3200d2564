// A hostile storage server, run end to end through the program: every reply
// the restore and the listing read (hello reply, find reply, chain headers,
// entries and end, range replies, list reply) arrives a byte short, cut off,
// over its room, of another type, with a CRC error, with a wrong echo or as
// a rejection, and the connection closes at every point of the chain and of
// the range stream. Each row ends with its exit code and its final record,
// with no crash, no hang (a time limit on every run) and, in a sanitizer
// build of the program, no sanitizer report (LeakSanitizer included).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "backup/chain.h"
#include "backup/crc32c.h"
#include "backup/meta.h"
#include "common/uuid.h"
#include "net/tls.h"
#include "net/wire.h"
#include "tests/support/chain_tool.h"
#include "tests/support/restore_fixture.h"
#include "tests/support/run_program.h"
#include "tests/support/test_certs.h"
#include "tests/support/test_server.h"
#include "tests/support/test_server_restore.h"

namespace {

// The server is configured with this exact text. ServerChain writes it to the key file with a
// trailing newline, while LyingChain and RefusingPort write it without one, so the program has to
// accept both forms.
const char api_key[] = "hostile-server-test-key";
const char server_dir[] = "vault";
// The rows find_rejected and list_rejected spell this text out again in their records, so a change
// here must be made there too.
const char reject_text[] = "request refused by the test server";
// The limit holds for one run of the program. A row that first counts the range replies makes two
// runs, each with its own limit.
constexpr int program_limit_ms = 90000;

// How the program is driven.
enum road { by_uuid, by_name, listing };

// What the server does with the hello.
enum hello_kind {
    // The order of this enum matters: start() installs hello_handler() for the unbroken range
    // hello_reject_silent to hello_empty. A kind played by that handler belongs inside the range,
    // one set up through certificates or keys outside it.
    hello_normal,
    hello_wrong_key,     // the server expects another API key: rejected with a text
    hello_reject_silent, // a rejection of 259 bytes, no text
    hello_over_room,     // a hello reply of 513 bytes
    hello_other_type,    // a find reply (13) in place of the hello reply
    hello_truncated,     // the header and half the payload, then the end
    hello_crc_error,     // a payload byte flipped after its CRC-32C was computed
    hello_closed,        // no answer: the connection closes
    hello_empty,         // a hello reply without payload: accepted, capabilities 0
    // Before the hello: the TLS session cannot be made.
    tls_not_spoken,   // a server without TLS
    tls_other_name,   // a certificate of the CA, for another name only
    tls_unrelated_ca, // the client trusts another CA
    tls_ca_not_pem,   // the client's CA file holds no certificate
};

// A reply frame of a session, counted as the server counts them (hello not
// counted, rejections counted): base + k, where the base is 0 for at_start,
// the frame before the first range reply for at_ranges, the frame before the
// middle range reply for at_mid_range and the one before the last for
// at_last_range.
enum anchor { at_none, at_start, at_ranges, at_mid_range, at_last_range };
// A frame number that cannot be written into the table, because the number of range replies is
// known only after a normal run. The test turns it into a number with its frame() lambda.
struct place {
    anchor a = at_none;
    // With at_start a k of 0 gives frame 0, the same as at_none, so first(0) cannot ask for a
    // close before the first reply. Rows that need that put test_restore_close on the request
    // instead.
    uint32_t k = 0;
};

// One row of the table. A fault can be placed in three independent ways: on the answer to a
// request type (request, fault, fault_at), as a close after a number of replies (close_after), or
// on a frame by its number (frame_at, frame_fault). The rows are initialised by position, so the
// order of the fields is part of the table.
struct hostile_case {
    const char *name;
    road how;
    hello_kind hello;
    uint16_t request; // request type whose answer is faulted; 0: none
    test_restore_fault fault;
    // A row with tgt_msg_range_request needs one of the range anchors here, since the test
    // subtracts the frames before the ranges from the result.
    place fault_at;    // range requests: which one (the others: from the first)
    place close_after; // close_after_replies
    place frame_at;    // fault_frame, with frame_fault
    test_restore_fault frame_fault;
    // With 0 the test compares the target with the image, unless the row is a listing, and
    // returns; the fields below are then not looked at.
    int exit_code;
    status_code status;                // of the final record (exit 1)
    // A record that ends in "(" is completed by the test with the text and number of status. The
    // other records must stand in the log as written, and an empty string is not allowed because
    // the test reads the last character.
    std::vector<const char *> records; // also in the log; "%PORT%" stands for the port
    bool silent;                       // no line naming tolvar_target at all
    bool untouched;                    // the target is never created
};

// Shown by GoogleTest in place of the record's raw bytes.
void PrintTo(const hostile_case &c, std::ostream *os) { *os << c.name; }

// Short names for the columns a row does not use, to keep the table readable.
constexpr test_restore_fault none = test_restore_normal;
constexpr place nowhere{};

// As close_after, k replies still arrive; as frame_at, the k-th frame is the spoilt one. The road
// shifts the meaning: frame 4 is the second entries message by UUID, but the second header by
// name, where the find reply is frame 1.
place first(uint32_t k) { return {at_start, k}; }
// ranges(1) is the first range reply itself: frame 6 by UUID, frame 7 by name.
place ranges(uint32_t k) { return {at_ranges, k}; }
// With 8 range replies by UUID, mid_range(1) is 5 + 8 / 2 - 1 + 1 = 9, the fourth range reply.
place mid_range(uint32_t k) { return {at_mid_range, k}; }
// With 8 range replies by UUID, last_range(0) is frame 12, so a close after it withholds the last
// reply, and last_range(1) is frame 13, the last reply itself.
place last_range(uint32_t k) { return {at_last_range, k}; }

// Left open at the parenthesis so that one text serves rows of different status; the test appends,
// for example, "I/O error, status=-1)".
const char connect_failed[] = "failed to connect to 127.0.0.1:%PORT% (";
// Rows that list this record and connect_failed expect the same status in both, since both are
// completed from the row's one status field.
const char tls_failed[] = "TLS handshake with 127.0.0.1:%PORT% failed (";
// The fetch records carry their status in full and are not completed by the test, so a row that
// uses one must name the same number in its status field.
const char fetch_io[] = "failed to fetch the backup chain from the server (I/O error, status=-1)";
const char fetch_protocol[] =
    "failed to fetch the backup chain from the server (protocol error, status=-8)";
const char fetch_corrupt[] =
    "failed to fetch the backup chain from the server (corrupt or inconsistent data, status=-7)";
// A rejected chain request ends as not found (-4), unlike a rejected find or list request (-3) or
// a rejected range request (-1).
const char fetch_not_found[] =
    "failed to fetch the backup chain from the server (not found, status=-4)";

// The chain below has two members with one entries message each: header,
// entries, header, entries, end.
constexpr uint32_t chain_frames = 5;

// The status follows the kind of damage: a frame cut off or a connection closed too early gives
// -1, a CRC error -7, another message type -8. A reply too large for its buffer gives -3 for the
// hello and find replies, but -8 for the chain, range and list frames over 8 MiB. The names become
// part of the test names, so they must be unique and made of letters, digits and underscores.
const hostile_case hostile_cases[] = {
    // ---- the hello ----
    {"hello_wrong_api_key", by_uuid, hello_wrong_key, 0, none, nowhere, nowhere, nowhere, none, 1,
        -3, {"tolvar_target (hello): invalid API key", connect_failed}, false, true},
    {"hello_wrong_api_key_list", listing, hello_wrong_key, 0, none, nowhere, nowhere, nowhere, none,
        1, -3, {"tolvar_target (hello): invalid API key", connect_failed}, false, true},
    {"hello_rejected_without_text", by_name, hello_reject_silent, 0, none, nowhere, nowhere,
        nowhere, none, 1, -3,
        {"tolvar_target (hello) rejected the request (no message sent)", connect_failed}, false,
        true},
    {"hello_reply_over_its_room", by_uuid, hello_over_room, 0, none, nowhere, nowhere, nowhere,
        none, 1, -3, {connect_failed}, true, true},
    {"hello_answered_with_another_type", by_uuid, hello_other_type, 0, none, nowhere, nowhere,
        nowhere, none, 1, -8, {connect_failed}, true, true},
    {"hello_reply_truncated", by_uuid, hello_truncated, 0, none, nowhere, nowhere, nowhere, none, 1,
        -1, {connect_failed}, true, true},
    {"hello_reply_crc_error", listing, hello_crc_error, 0, none, nowhere, nowhere, nowhere, none, 1,
        -7, {connect_failed}, true, true},
    {"hello_unanswered_connection_closed", by_uuid, hello_closed, 0, none, nowhere, nowhere,
        nowhere, none, 1, -1, {connect_failed}, true, true},
    {"hello_unanswered_connection_closed_list", listing, hello_closed, 0, none, nowhere, nowhere,
        nowhere, none, 1, -1, {connect_failed}, true, true},
    {"tls_not_spoken_by_the_server", by_uuid, tls_not_spoken, 0, none, nowhere, nowhere, nowhere,
        none, 1, -8, {tls_failed, connect_failed}, false, true},
    {"tls_certificate_for_another_name", listing, tls_other_name, 0, none, nowhere, nowhere,
        nowhere, none, 1, -8, {tls_failed, connect_failed}, false, true},
    {"tls_certificate_of_an_unrelated_ca", by_name, tls_unrelated_ca, 0, none, nowhere, nowhere,
        nowhere, none, 1, -8, {tls_failed, connect_failed}, false, true},
    {"tls_ca_file_without_a_certificate", by_uuid, tls_ca_not_pem, 0, none, nowhere, nowhere,
        nowhere, none, 1, -3, {"cannot set up TLS with CA file '", connect_failed}, true, true},
    // Shorter than 166 bytes is no fault: the capabilities are then 0.
    {"hello_reply_empty_is_accepted", by_uuid, hello_empty, 0, none, nowhere, nowhere, nowhere,
        none, 0, 0, {}, true, false},

    // ---- find parent ----
    {"closed_after_hello_before_find_reply", by_name, hello_normal, tgt_msg_find_parent,
        test_restore_close, nowhere, nowhere, nowhere, none, 1, -1, {}, true, true},
    {"find_reply_one_byte_short", by_name, hello_normal, tgt_msg_find_parent,
        test_restore_wrong_size, nowhere, nowhere, nowhere, none, 1, -8, {}, true, true},
    {"find_reply_truncated", by_name, hello_normal, tgt_msg_find_parent, test_restore_truncated,
        nowhere, nowhere, nowhere, none, 1, -1, {}, true, true},
    {"find_reply_crc_error", by_name, hello_normal, tgt_msg_find_parent, test_restore_flip_byte,
        nowhere, nowhere, nowhere, none, 1, -7, {}, true, true},
    {"find_reply_over_its_room", by_name, hello_normal, tgt_msg_find_parent, test_restore_oversize,
        nowhere, nowhere, nowhere, none, 1, -3, {}, true, true},
    {"find_answered_with_another_type", by_name, hello_normal, tgt_msg_find_parent,
        test_restore_wrong_type, nowhere, nowhere, nowhere, none, 1, -8, {}, true, true},
    {"find_rejected", by_name, hello_normal, tgt_msg_find_parent, test_restore_reject, nowhere,
        nowhere, nowhere, none, 1, -3,
        {"tolvar_target (find parent): request refused by the test server"}, false, true},
    {"find_rejected_without_text", by_name, hello_normal, tgt_msg_find_parent,
        test_restore_reject_silent, nowhere, nowhere, nowhere, none, 1, -3,
        {"tolvar_target (find parent) rejected the request (no message sent)"}, false, true},

    // ---- the chain: the connection closed at each point ----
    {"closed_after_hello_before_chain", by_uuid, hello_normal, tgt_msg_chain_request,
        test_restore_close, nowhere, nowhere, nowhere, none, 1, -1, {fetch_io}, true, true},
    {"closed_after_find_reply", by_name, hello_normal, 0, none, nowhere, first(1), nowhere, none, 1,
        -1, {fetch_io}, true, true},
    {"closed_after_first_header", by_uuid, hello_normal, 0, none, nowhere, first(1), nowhere, none,
        1, -1, {fetch_io}, true, true},
    {"closed_after_first_entries", by_uuid, hello_normal, 0, none, nowhere, first(2), nowhere, none,
        1, -1, {fetch_io}, true, true},
    {"closed_after_second_header", by_name, hello_normal, 0, none, nowhere, first(4), nowhere, none,
        1, -1, {fetch_io}, true, true},
    {"closed_after_second_entries", by_uuid, hello_normal, 0, none, nowhere, first(4), nowhere,
        none, 1, -1, {fetch_io}, true, true},
    // The chain is whole; the first range reply never comes.
    {"closed_after_chain_end", by_uuid, hello_normal, 0, none, nowhere, first(chain_frames),
        nowhere, none, 1, -1, {"chain: 2 backup(s) on the server"}, true, false},

    // ---- the chain: every message spoilt ----
    {"chain_header_one_byte_short", by_uuid, hello_normal, tgt_msg_chain_request,
        test_restore_wrong_size, nowhere, nowhere, nowhere, none, 1, -8, {fetch_protocol}, true,
        true},
    {"chain_header_truncated", by_uuid, hello_normal, tgt_msg_chain_request, test_restore_truncated,
        nowhere, nowhere, nowhere, none, 1, -1, {fetch_io}, true, true},
    {"chain_header_over_8_mib", by_uuid, hello_normal, tgt_msg_chain_request, test_restore_oversize,
        nowhere, nowhere, nowhere, none, 1, -8, {fetch_protocol}, true, true},
    {"chain_answered_with_another_type", by_name, hello_normal, tgt_msg_chain_request,
        test_restore_wrong_type, nowhere, nowhere, nowhere, none, 1, -8, {fetch_protocol}, true,
        true},
    {"chain_rejected_without_text", by_uuid, hello_normal, tgt_msg_chain_request,
        test_restore_reject_silent, nowhere, nowhere, nowhere, none, 1, -4, {fetch_not_found}, true,
        true},
    {"chain_rejected_after_first_member", by_uuid, hello_normal, tgt_msg_chain_request,
        test_restore_reject_late, nowhere, nowhere, nowhere, none, 1, -4, {fetch_not_found}, true,
        true},
    {"chain_entries_before_any_header", by_uuid, hello_normal, tgt_msg_chain_request,
        test_restore_entries_first, nowhere, nowhere, nowhere, none, 1, -8, {fetch_protocol}, true,
        true},
    {"chain_entries_not_whole", by_uuid, hello_normal, tgt_msg_chain_request,
        test_restore_entries_ragged, nowhere, nowhere, nowhere, none, 1, -8, {fetch_protocol}, true,
        true},
    {"chain_entry_beyond_the_count", by_uuid, hello_normal, tgt_msg_chain_request,
        test_restore_extra_entry, nowhere, nowhere, nowhere, none, 1, -8, {fetch_protocol}, true,
        true},
    {"chain_member_short_of_its_count", by_uuid, hello_normal, tgt_msg_chain_request,
        test_restore_short_member, nowhere, nowhere, nowhere, none, 1, -8, {fetch_protocol}, true,
        true},
    {"chain_header_block_size_zero", by_uuid, hello_normal, tgt_msg_chain_request,
        test_restore_block_size_zero, nowhere, nowhere, nowhere, none, 1, -7, {fetch_corrupt}, true,
        true},
    {"chain_entry_count_overflows", by_uuid, hello_normal, tgt_msg_chain_request,
        test_restore_count_overflow, nowhere, nowhere, nowhere, none, 1, -8, {fetch_protocol}, true,
        true},
    {"chain_entry_count_huge", by_uuid, hello_normal, tgt_msg_chain_request,
        test_restore_count_huge, nowhere, nowhere, nowhere, none, 1, -8, {fetch_protocol}, true,
        true},
    {"chain_entries_crc_error", by_uuid, hello_normal, 0, none, nowhere, nowhere, first(2),
        test_restore_flip_byte, 1, -7, {fetch_corrupt}, true, true},
    {"chain_entries_truncated", by_uuid, hello_normal, 0, none, nowhere, nowhere, first(2),
        test_restore_truncated, 1, -1, {fetch_io}, true, true},
    {"chain_entries_over_8_mib", by_uuid, hello_normal, 0, none, nowhere, nowhere, first(4),
        test_restore_oversize, 1, -8, {fetch_protocol}, true, true},
    {"chain_second_header_crc_error", by_name, hello_normal, 0, none, nowhere, nowhere, first(4),
        test_restore_flip_byte, 1, -7, {fetch_corrupt}, true, true},
    {"chain_end_truncated", by_uuid, hello_normal, 0, none, nowhere, nowhere, first(chain_frames),
        test_restore_truncated, 1, -1, {fetch_io}, true, true},
    {"chain_end_over_8_mib", by_uuid, hello_normal, 0, none, nowhere, nowhere, first(chain_frames),
        test_restore_oversize, 1, -8, {fetch_protocol}, true, true},

    // ---- the range stream: the connection closed at each point ----
    {"closed_after_first_range_reply", by_uuid, hello_normal, 0, none, nowhere, ranges(1), nowhere,
        none, 1, -1, {}, true, false},
    {"closed_after_middle_range_reply", by_name, hello_normal, 0, none, nowhere, mid_range(1),
        nowhere, none, 1, -1, {}, true, false},
    {"closed_before_last_range_reply", by_uuid, hello_normal, 0, none, nowhere, last_range(0),
        nowhere, none, 1, -1, {}, true, false},
    // Everything has arrived: a close after it is no failure.
    {"closed_after_last_range_reply", by_uuid, hello_normal, 0, none, nowhere, last_range(1),
        nowhere, none, 0, 0, {}, true, false},

    // ---- the range stream: replies spoilt ----
    {"first_range_reply_truncated", by_uuid, hello_normal, 0, none, nowhere, nowhere, ranges(1),
        test_restore_truncated, 1, -1, {}, true, false},
    {"middle_range_reply_truncated", by_uuid, hello_normal, 0, none, nowhere, nowhere, mid_range(1),
        test_restore_truncated, 1, -1, {}, true, false},
    {"last_range_reply_truncated", by_name, hello_normal, 0, none, nowhere, nowhere, last_range(1),
        test_restore_truncated, 1, -1, {}, true, false},
    {"last_range_reply_crc_error", by_uuid, hello_normal, 0, none, nowhere, nowhere, last_range(1),
        test_restore_flip_byte, 1, -7, {}, true, false},
    {"middle_range_reply_over_8_mib", by_uuid, hello_normal, 0, none, nowhere, nowhere,
        mid_range(1), test_restore_oversize, 1, -8, {}, true, false},
    {"middle_range_reply_one_byte_short", by_uuid, hello_normal, tgt_msg_range_request,
        test_restore_wrong_size, mid_range(1), nowhere, nowhere, none, 1, -8, {}, true, false},
    {"middle_range_echo_length_differs", by_uuid, hello_normal, tgt_msg_range_request,
        test_restore_echo_length, mid_range(1), nowhere, nowhere, none, 1, -8, {}, true, false},
    {"last_range_echo_offset_differs", by_uuid, hello_normal, tgt_msg_range_request,
        test_restore_echo_offset, last_range(1), nowhere, nowhere, none, 1, -8, {}, true, false},
    {"last_range_answered_with_another_type", by_uuid, hello_normal, tgt_msg_range_request,
        test_restore_wrong_type, last_range(1), nowhere, nowhere, none, 1, -8, {}, true, false},
    {"middle_range_rejected_without_text", by_uuid, hello_normal, tgt_msg_range_request,
        test_restore_reject_silent, mid_range(1), nowhere, nowhere, none, 1, -1, {}, true, false},

    // ---- the list ----
    {"list_reply_one_byte_short", listing, hello_normal, tgt_msg_list_request,
        test_restore_wrong_size, nowhere, nowhere, nowhere, none, 1, -8, {}, true, true},
    {"list_reply_truncated", listing, hello_normal, tgt_msg_list_request, test_restore_truncated,
        nowhere, nowhere, nowhere, none, 1, -1, {}, true, true},
    {"list_reply_crc_error", listing, hello_normal, tgt_msg_list_request, test_restore_flip_byte,
        nowhere, nowhere, nowhere, none, 1, -7, {}, true, true},
    {"list_reply_over_8_mib", listing, hello_normal, tgt_msg_list_request, test_restore_oversize,
        nowhere, nowhere, nowhere, none, 1, -8, {}, true, true},
    {"list_rejected", listing, hello_normal, tgt_msg_list_request, test_restore_reject, nowhere,
        nowhere, nowhere, none, 1, -3, {"tolvar_target: request refused by the test server"}, false,
        true},
    {"list_rejected_without_text", listing, hello_normal, tgt_msg_list_request,
        test_restore_reject_silent, nowhere, nowhere, nowhere, none, 1, -3, {}, true, true},
    {"list_unanswered_connection_closed", listing, hello_normal, tgt_msg_list_request,
        test_restore_close, nowhere, nowhere, nowhere, none, 1, -1, {}, true, true},
};

// The program's wording for the status codes these tables expect, kept here as literals so that a
// changed text or number in the program shows up as a failed test.
const char *status_text(status_code s) {
    switch (s) {
    case -1:
        return "I/O error";
    case -3:
        return "invalid argument or request";
    case -4:
        return "not found";
    case -6:
        return "not supported";
    case -7:
        return "corrupt or inconsistent data";
    case -8:
        return "protocol error";
    // A row with a status not listed above expects "?" in the log and so fails until its text is
    // added here.
    default:
        return "?";
    }
}

// The search text must not be empty, because an empty one matches at every position and the loop
// would not end when something is inserted.
std::string replace_all(std::string s, const std::string &from, const std::string &to) {
    // The search goes on behind the inserted text, so a replacement that contained the search text
    // would not be replaced again. In connect_failed "%PORT%" stands at 31; with port 40123 the
    // next search starts at 36.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// Writes a frame header that may lie about its length or CRC, then n bytes,
// over the session's TLS.
bool send_raw(test_server_session &s, uint16_t type, uint32_t length, uint32_t crc,
    const uint8_t *p, uint32_t n) {
    // wire_send() takes neither a length nor a CRC from its caller, so a frame that lies about
    // them has to be put together by hand. Length may be larger than n, which is how a cut-off
    // frame is made.
    tgt_frame_header h = {wire_magic, wire_version, type, length, crc};
    uint8_t head[wire_header_size];
    wire_header_encode(&h, head);
    // The payload is written only if the header went out whole; the result is false if either
    // write failed.
    return tls_write_all(s.conn.tls, head, sizeof head) == 0 &&
           tls_write_all(s.conn.tls, p, n) == 0;
}

// The hello handler for the kinds the built-in check cannot play.
test_server_handler hello_handler(hello_kind kind) {
    // The kind is captured by value because the handler is stored in the server's configuration
    // and runs after this function has returned.
    return [kind](test_server_session &s, const tgt_frame_header &, const uint8_t *) {
        std::vector<uint8_t> reply(tgt_hello_size, 0);
        // Taken over the full, unchanged payload, before the switch. The truncated frame therefore
        // carries the CRC of the bytes it should have had, and the flipped byte below no longer
        // matches it.
        uint32_t crc = crc32c_update(0, reply.data(), reply.size());
        switch (kind) {
        case hello_reject_silent:
            // One byte less than a full rejection and with an empty text; the row expects the
            // program to report "(no message sent)" rather than an empty message.
            test_server_reject(s, "", tgt_reject_size - 1);
            return test_server_continue;
        case hello_over_room:
            // The frame goes through wire_send() and is well formed, so its size is the one thing
            // wrong with it.
            reply.resize(513);
            wire_send(&s.conn, tgt_msg_hello_reply, reply.data(), (uint32_t)reply.size());
            return test_server_continue;
        case hello_other_type:
            // The payload keeps the size of a hello reply, so that the type is what tells this
            // frame from a good answer.
            wire_send(&s.conn, tgt_msg_find_reply, reply.data(), (uint32_t)reply.size());
            return test_server_continue;
        case hello_truncated:
            send_raw(s, tgt_msg_hello_reply, (uint32_t)reply.size(), crc, reply.data(),
                (uint32_t)reply.size() / 2);
            // The close is what ends the program's wait: the header announced twice as many bytes
            // as were sent, and on an open connection the program would wait for the rest until a
            // time limit.
            return test_server_close;
        case hello_crc_error:
            // A single flipped bit, which a CRC-32C is certain to detect.
            reply[100] ^= 0x40;
            send_raw(s, tgt_msg_hello_reply, (uint32_t)reply.size(), crc, reply.data(),
                (uint32_t)reply.size());
            // The connection stays open, so the failure must come from the CRC check (-7) and
            // cannot be a closed connection (-1).
            return test_server_continue;
        case hello_empty:
            wire_send(&s.conn, tgt_msg_hello_reply, nullptr, 0);
            return test_server_continue;
        default:
            // Reached by hello_closed: the request has been read, nothing is sent back.
            return test_server_close;
        }
    };
}

// The sample chain in the server's root, the server and the program's runs.
class ServerChain : public ::testing::Test {
public:
    // Must stay the first member: root and api_key_path are initialised from it, and members are
    // initialised in the order of their declaration.
    scratch_dir dir{TOLVAR_BUILD_DIR "/test-tmp"};
    std::string root = dir.file("root");
    std::string api_key_path = dir.file("api.key");
    // The content of the INC, the newest member, and so what a successful restore must leave in
    // the target.
    std::vector<uint8_t> image;
    std::vector<chain_tool_member> members;
    const test_certs *certs = nullptr;
    test_server *srv = nullptr;
    // Shared with the handlers of the running server. Through it the test sets a fault after the
    // start and reads how many ranges were served.
    std::shared_ptr<test_restore_state> st;
    std::string ca; // the --tls-ca of the runs

    // Prepares the files only. No server runs yet, because each test needs its own configuration
    // and starts the server itself.
    void SetUp() override {
        // The program may drop the connection while the server thread is still writing; an
        // unhandled SIGPIPE would then end the whole test process.
        test_ignore_sigpipe();
        certs = test_certs_get();
        ASSERT_NE(certs, nullptr);
        ca = certs->ca_cert;
        ASSERT_FALSE(dir.path.empty());
        std::string vault = root + "/" + server_dir;
        std::filesystem::create_directories(vault);
        // The newline makes it an ordinary one-line text file. The server compares against the key
        // without it, so the rows that succeed also show that the program strips it.
        std::string k = std::string(api_key) + "\n";
        fixture_write(api_key_path, std::vector<uint8_t>(k.begin(), k.end()));
        // A FULL and an INC, AES-sealed; the INC's changed blocks split the
        // FULL's data into several ranges.
        chain_tool_options o;
        // The image of 2097252 bytes makes 64 whole blocks of 32768 and a last one of 100 bytes,
        // so the restore also has a short block to write.
        o.block_size = 32768;
        o.encryption = encryption_aes_256_gcm;
        std::vector<uint8_t> full = fixture_image(2 * 1048576 + 100, o.block_size, 5);
        image = fixture_changed(full, o.block_size, 77);
        ASSERT_EQ(chain_tool_write(vault, o,
                      {{meta_type_full, chain_tool_image_of(full)},
                          {meta_type_inc, chain_tool_image_of(image)}},
                      &members),
            0);
        // chain_frames and the frame numbers in the table count on two members: 2 headers, 2
        // entries messages and the end make 5.
        ASSERT_EQ(members.size(), 2u);
        for (const chain_tool_member &m : members)
            ASSERT_FALSE(m.entries.empty()); // one entries message per member
        // The key the chain was sealed with just above, so that the runs can decrypt it.
        fixture_write_key(dir.file("key.hex"), o.key);
    }
    void TearDown() override { test_server_stop(srv); }

    // Replaces the running server by one that plays the given faults and hello. It may be called
    // more than once in a test. A failed ASSERT here leaves only this function, so callers wrap
    // the call in ASSERT_NO_FATAL_FAILURE.
    void start(const test_restore_config &rc, hello_kind hello) {
        test_server_stop(srv);
        // If the start below fails, TearDown must not stop the old server a second time.
        srv = nullptr;
        test_restore_config c = rc;
        c.root = root;
        c.reject_text = reject_text;
        // Far more than the 65 entries a member of this image can need, so a member's entries go
        // out in one message, as chain_frames assumes.
        c.entry_split = {1000000};
        // The wrong key is made on the server's side; the program's key file stays the same in
        // every row.
        test_server_config cfg = test_restore_tls_config(
            hello == hello_wrong_key ? "another-key" : api_key);
        if (hello == tls_not_spoken)
            cfg.cert_file = cfg.key_file = "";
        if (hello == tls_other_name) {
            cfg.cert_file = certs->other_cert;
            cfg.key_file = certs->other_key;
        }
        // Set again on each start, since count_ranges() runs against a normal server before the
        // faulted one is started.
        ca = hello == tls_unrelated_ca ? certs->unrelated_ca
           : hello == tls_ca_not_pem   ? certs->not_pem
                                       : certs->ca_cert;
        // The handlers are placed in cfg, so this has to come before test_server_start(); the
        // hello handler below is added after it to take over that message.
        st = test_restore_install(cfg, c);
        if (hello >= hello_reject_silent && hello <= hello_empty)
            test_server_on(cfg, tgt_msg_hello, hello_handler(hello));
        ASSERT_EQ(test_server_start(cfg, &srv), 0);
    }

    std::string uuid_of_newest() const { return chain_tool_uuid_text(members.back()); }
    std::string target() const { return dir.file("target.img"); }
    std::string port() const { return std::to_string(test_server_port(srv)); }

    // Runs the program against the current server, whose port is known only after start(). A
    // listing gets no target and no decryption key.
    run_result run(road how) {
        std::vector<std::string> args = {"--server", "127.0.0.1:" + port(), "--server-dir",
            server_dir, "--tls-ca", ca, "--api-key", "file:" + api_key_path};
        if (how == listing)
            args.push_back("--list");
        else
            args.insert(args.end(), {"--target", target(), "--decrypt-key-file",
                                        dir.file("key.hex"), "--no-progress", "--threads", "3"});
        if (how == by_uuid)
            args.insert(args.end(), {"--uuid", uuid_of_newest()});
        // By name the program first asks the server for the newest backup, which costs one more
        // reply frame than --uuid and shifts the later frame numbers by one.
        if (how == by_name)
            args.insert(args.end(), {"--name", "test"});
        run_result r;
        // EXPECT and not ASSERT, because the fatal macros cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(run_program(TOLVAR_BIN, args, &r, program_limit_ms));
        return r;
    }

    // Range replies of a whole restore: a normal run against a normal
    // server.
    uint32_t count_ranges() {
        // An empty configuration, so nothing is faulted and the count is that of a complete
        // restore.
        start({}, hello_normal);
        run_result r = run(by_uuid);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(fixture_read(target()), image);
        // Without this the row closed_after_last_range_reply, which compares the target with the
        // image, could pass on the file left by this run.
        std::filesystem::remove(target());
        // Must be read before the next start(), which replaces st with the state of a new server.
        return (uint32_t)test_restore_ranges_served(st.get());
    }
};

// Uses WithParamInterface and not TestWithParam, because ServerChain already derives from
// ::testing::Test and a second copy of that base would be ambiguous.
class HostileServer : public ServerChain, public ::testing::WithParamInterface<hostile_case> {};

// Nothing of the program may have crashed, hung or drawn a sanitizer report.
void expect_clean_end(const run_result &r) {
    EXPECT_FALSE(r.timed_out) << r.err;
    // A crash ends the program by a signal, which an exit code alone might not tell apart from a
    // reported failure.
    EXPECT_EQ(r.term_signal, 0) << r.err;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    // UndefinedBehaviorSanitizer prints this text and by default lets the program go on, so a
    // report can stand in the log beside the expected exit code.
    EXPECT_EQ(r.err.find("runtime error:"), std::string::npos) << r.err;
}

TEST_P(HostileServer, EndsWithItsExitCodeAndRecord) {
    const hostile_case &c = GetParam();
    // The extra run that counts the range replies is made only for rows with a place in the range
    // stream; it would slow down the others for nothing.
    bool need_ranges = false;
    // The comparison relies on the order of anchor: at_none and at_start come before the three
    // range anchors.
    for (place p : {c.fault_at, c.close_after, c.frame_at})
        need_ranges |= p.a >= at_ranges;
    uint32_t ranges = 0;
    if (need_ranges) {
        ASSERT_NO_FATAL_FAILURE(ranges = count_ranges());
        // With 3 replies the middle base, ranges / 2 - 1, is 0, so it does not fall before the
        // first range reply.
        ASSERT_GE(ranges, 3u) << "the table needs a first, a middle and a last range";
    }
    // 5 frames by UUID, 6 by name, where the find reply is counted too.
    uint32_t before_ranges = (c.how == by_name ? 1 : 0) + chain_frames;
    // With 9 range replies by UUID, mid_range(1) becomes 5 + 4 - 1 + 1 = 9, the fourth range
    // reply, and last_range(1) becomes 5 + 9 - 1 + 1 = 14, the ninth.
    auto frame = [&](place p) -> uint32_t {
        switch (p.a) {
        case at_start:
            return p.k;
        case at_ranges:
            return before_ranges + p.k;
        case at_mid_range:
            return before_ranges + ranges / 2 - 1 + p.k;
        case at_last_range:
            return before_ranges + ranges - 1 + p.k;
        // at_none: 0 leaves the close or the frame fault switched off.
        default:
            return 0;
        }
    };
    test_restore_config rc;
    rc.close_after_replies = frame(c.close_after);
    rc.fault_frame = frame(c.frame_at);
    rc.frame_fault = c.frame_fault;
    ASSERT_NO_FATAL_FAILURE(start(rc, c.hello));
    // Set after the start, because start() creates the state, and before the run, because the
    // server reads it while answering.
    if (c.request) {
        // Range requests are counted from 1 among themselves, so the frames before them are taken
        // off again: with 9 replies by UUID, last_range(1) is frame 14 and the request number 14 -
        // 5 = 9. For other request types the first answer is faulted.
        uint32_t nth = c.request == tgt_msg_range_request ? frame(c.fault_at) - before_ranges : 1;
        test_restore_set_fault(st.get(), c.request, c.fault, nth);
    }

    run_result r = run(c.how);
    expect_clean_end(r);
    // Fatal, since with another exit code the comparisons of the log below would only add noise;
    // the log is printed with the failure.
    ASSERT_EQ(r.exit_code, c.exit_code) << r.err;
    if (c.exit_code == 0) {
        if (c.how != listing) {
            EXPECT_EQ(fixture_read(target()), image);
        }
        return;
    }
    char last[160];
    snprintf(last, sizeof last, "%s failed: %s (status=%d)",
        c.how == listing ? "listing" : "restore", status_text(c.status), c.status);
    EXPECT_NE(r.err.find(last), std::string::npos) << last << "\n" << r.err;
    for (const char *rec : c.records) {
        std::string want = replace_all(rec, "%PORT%", port());
        if (want.back() == '(') { // the status closes the parenthesis
            char tail[96];
            snprintf(tail, sizeof tail, "%s, status=%d)", status_text(c.status), c.status);
            want += tail;
        }
        EXPECT_NE(r.err.find(want), std::string::npos) << want << "\n" << r.err;
    }
    // In these rows the log must not name the server program, so a fault found by the client is
    // not passed off as a message from the server.
    if (c.silent) {
        EXPECT_EQ(r.err.find("tolvar_target"), std::string::npos) << r.err;
    }
    // Holds for the listing too: a failed one must not have printed a part of the list.
    EXPECT_EQ(r.out, "");
    // Set for rows that fail before the chain has arrived whole, and for listings: the target must
    // not be created until the chain is complete, so that a failed fetch leaves nothing behind.
    if (c.untouched) {
        EXPECT_FALSE(fixture_exists(target()));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, HostileServer, ::testing::ValuesIn(hostile_cases),
    [](const auto &info) { return std::string(info.param.name); });

// A chain that is well formed but lies: the server sends an entry of the
// INC whose fields do not fit its stored bytes (the server's block index is
// taken as it comes). Each ends with its record; nothing reads or writes past
// a buffer.
struct lying_case {
    const char *name;
    // Codec and encryption apply to the whole chain, not only to the entry that lies.
    codec_id codec;
    uint8_t encryption;
    // Changes one entry in place while the chain is being written; block_size is that of the
    // chain, so a lie can be stated relative to it.
    std::function<void(bidx_entry &e, uint32_t block_size)> lie;
    status_code status;
    // Compared as written: neither "%PORT%" nor an open parenthesis is filled in here, unlike in
    // hostile_case.
    std::vector<const char *> records;
};

// Shown by GoogleTest in place of the record's raw bytes.
void PrintTo(const lying_case &c, std::ostream *os) { *os << c.name; }

// With blocks of 32768, bs + 4096 is a stored length of 36864 and bs + 1 a raw length of 32769. An
// offset of UINT64_MAX - 100 makes offset plus length wrap around to a small number as soon as the
// length exceeds 100, which a bounds check must not accept. A length of 5000000 is over 4 MiB and
// fails as a read past the file (-1); 8388545, 63 bytes under 8 MiB, ends with -3 and a record of
// its own.
const lying_case lying_cases[] = {
    {"stored_length_zero", codec_zstd, encryption_none,
        [](bidx_entry &e, uint32_t) { e.stored_len = 0; }, -7, {}},
    {"stored_length_past_the_block", codec_none, encryption_none,
        [](bidx_entry &e, uint32_t bs) { e.stored_len = bs + 4096; }, -3, {}},
    {"stored_length_longer_sealed", codec_zstd, encryption_aes_256_gcm,
        [](bidx_entry &e, uint32_t bs) { e.stored_len = bs + 4096; }, -3, {}},
    {"raw_length_past_the_block", codec_none, encryption_none,
        [](bidx_entry &e, uint32_t bs) { e.raw_len = bs + 1; }, -7, {}},
    {"unknown_codec", codec_zstd, encryption_none,
        [](bidx_entry &e, uint32_t) { e.codec = codec_id(9); }, -3, {}},
    {"offset_past_the_data_file", codec_zstd, encryption_none,
        [](bidx_entry &e, uint32_t) { e.offset = 1ULL << 40; }, -1, {}},
    {"offset_at_the_top_of_the_range", codec_zstd, encryption_none,
        [](bidx_entry &e, uint32_t) { e.offset = UINT64_MAX - 100; }, -1, {}},
    {"block_over_4_mib_past_the_data_file", codec_zstd, encryption_none,
        [](bidx_entry &e, uint32_t) { e.stored_len = 5000000; }, -1, {}},
    {"block_too_large_to_fetch", codec_zstd, encryption_none,
        [](bidx_entry &e, uint32_t) { e.stored_len = 8388545; }, -3,
        {"is too large to fetch over the network (8388545 bytes)"}},
};

// Does not use ServerChain: codec, encryption and the false entry differ from case to case, so the
// chain has to be written inside the test.
class LyingChain : public ::testing::TestWithParam<lying_case> {};

TEST_P(LyingChain, EndsWithItsRecord) {
    const lying_case &c = GetParam();
    test_ignore_sigpipe();
    const test_certs *certs = test_certs_get();
    ASSERT_NE(certs, nullptr);
    scratch_dir dir{TOLVAR_BUILD_DIR "/test-tmp"};
    std::string vault = dir.file("root") + "/" + server_dir;
    std::filesystem::create_directories(vault);
    chain_tool_options o;
    o.block_size = 32768;
    o.codec = c.codec;
    o.encryption = c.encryption;
    // The same o.key seals the chain and goes into the key file below. The file is passed to the
    // program even when the chain is not encrypted.
    o.key[0] = 1;
    bool lied = false;
    o.tamper = [&](uint32_t member, bidx_entry &e) {
        // Member 1 is the INC. One entry is changed, the first that is not flagged as zero, so
        // that the lie concerns a block with stored bytes.
        if (member == 1 && !lied && !(e.flags & bidx_flag_zero)) {
            c.lie(e, o.block_size);
            lied = true;
        }
    };
    std::vector<uint8_t> full = fixture_image(1048576, o.block_size, 9);
    std::vector<uint8_t> image = fixture_changed(full, o.block_size, 31);
    std::vector<chain_tool_member> members;
    ASSERT_EQ(chain_tool_write(vault, o,
                  {{meta_type_full, chain_tool_image_of(full)},
                      {meta_type_inc, chain_tool_image_of(image)}},
                  &members),
        0);
    // If no entry qualified, the chain would be honest and the case would test nothing.
    ASSERT_TRUE(lied);
    fixture_write_key(dir.file("key.hex"), o.key);
    std::string key = dir.file("api.key");
    fixture_write(key, std::vector<uint8_t>(api_key, api_key + strlen(api_key)));

    // No fault is set: the server plays by the rules and passes on the false entry it finds on
    // disk.
    test_restore_config rc;
    rc.root = dir.file("root");
    test_server_config cfg = test_restore_tls_config(api_key);
    std::shared_ptr<test_restore_state> st = test_restore_install(cfg, rc);
    test_server *srv = nullptr;
    ASSERT_EQ(test_server_start(cfg, &srv), 0);
    // Stops the server also when an ASSERT below leaves the test early. Declared after dir and st,
    // so it is destroyed before them and the server is gone before its files are.
    std::unique_ptr<test_server, void (*)(test_server *)> stop(srv, test_server_stop);

    run_result r;
    ASSERT_TRUE(run_program(TOLVAR_BIN,
        {"--server", "127.0.0.1:" + std::to_string(test_server_port(srv)), "--server-dir",
            server_dir, "--tls-ca", certs->ca_cert, "--api-key", "file:" + key, "--name", "test",
            "--target", dir.file("target.img"), "--decrypt-key-file", dir.file("key.hex"),
            "--no-progress"},
        &r, program_limit_ms));
    expect_clean_end(r);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    char last[160];
    snprintf(last, sizeof last, "restore failed: %s (status=%d)", status_text(c.status), c.status);
    EXPECT_NE(r.err.find(last), std::string::npos) << last << "\n" << r.err;
    for (const char *rec : c.records)
        EXPECT_NE(r.err.find(rec), std::string::npos) << rec << "\n" << r.err;
}

INSTANTIATE_TEST_SUITE_P(Entries, LyingChain, ::testing::ValuesIn(lying_cases),
    [](const auto &info) { return std::string(info.param.name); });

// Chain headers that lie, sent by a chain handler of this test: the real
// chain with its headers changed after the server has loaded it.
struct header_case {
    const char *name;
    // When false, the handler loads no chain and lie is not called, which is why it may be null in
    // that row.
    bool members; // false: the end of the chain alone
    // Called for each member's header in turn, with newest true for the last one.
    std::function<void(meta_header &h, bool newest)> lie;
    status_code status;
    const char *record; // also in the log; may be empty
};

// Shown by GoogleTest in place of the record's raw bytes.
void PrintTo(const header_case &c, std::ostream *os) { *os << c.name; }

// An image size of UINT64_MAX breaks the usual rounding up: adding 32767 wraps around to 32766,
// and divided by 32768 that is 0 blocks. The error must be noticed (-7) although the false size is
// in the older member and not in the one being restored.
const header_case header_cases[] = {
    {"chain_without_members", false, nullptr, -7, ""},
    {"newest_member_of_an_unknown_cipher", true,
        [](meta_header &h, bool newest) {
            if (newest)
                h.encryption_type = 7;
        },
        -6, "this backup uses an unknown cipher (encryption_type=7); upgrade tolvar_restore"},
    {"image_size_whose_block_count_overflows", true,
        [](meta_header &h, bool newest) {
            if (!newest)
                h.source_size = UINT64_MAX;
        },
        -7, ""},
};

class LyingHeaders : public ServerChain, public ::testing::WithParamInterface<header_case> {};

TEST_P(LyingHeaders, EndWithTheirRecord) {
    const header_case &c = GetParam();
    std::string meta = members.back().meta_path;
    std::string vault = root + "/" + server_dir;
    // Repeats a part of start() instead of calling it, because the chain handler has to be added
    // after test_restore_install() and before test_server_start().
    test_server_config cfg = test_restore_tls_config(api_key);
    test_restore_config rc;
    rc.root = root;
    st = test_restore_install(cfg, rc);
    // The paths are captured by value, because the server runs until TearDown, when the locals of
    // this test are gone. The case itself is a test parameter and outlives the test, so a
    // reference is enough.
    test_server_on(cfg, tgt_msg_chain_request,
        [&c, meta, vault](test_server_session &s, const tgt_frame_header &, const uint8_t *) {
            // Stays empty when the row has no members; the loop then sends nothing and the end of
            // the chain goes out alone.
            chain_list chain = {nullptr, 0};
            if (c.members && chain_load_local(meta.c_str(), vault.c_str(), &chain) != 0)
                return test_server_close;
            bool ok = true;
            for (uint64_t i = 0; ok && i < chain.count; i++) {
                // The lie goes into a copy; the loaded chain keeps its true values.
                std::unique_ptr<meta_header> h(new meta_header(chain.members[i].header));
                c.lie(*h, i + 1 == chain.count);
                // The header goes before its entries, as the program demands. The size of the
                // entries message comes from the changed header, so a new case must not raise
                // entry_count: the send would read past the loaded entries.
                ok = wire_send(&s.conn, tgt_msg_chain_header, h.get(), sizeof *h) == 0 &&
                     wire_send(&s.conn, tgt_msg_chain_entries, chain.members[i].entries,
                         uint32_t(h->entry_count * sizeof(bidx_entry))) == 0;
            }
            chain_free(&chain);
            if (ok)
                ok = wire_send(&s.conn, tgt_msg_chain_end, nullptr, 0) == 0;
            // After a failed send the stream is in an unknown state, so the session is closed.
            return ok ? test_server_continue : test_server_close;
        });
    ASSERT_EQ(test_server_start(cfg, &srv), 0);
    // By UUID, so that the chain request directly follows the hello.
    run_result r = run(by_uuid);
    expect_clean_end(r);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    char last[160];
    snprintf(last, sizeof last, "restore failed: %s (status=%d)", status_text(c.status), c.status);
    EXPECT_NE(r.err.find(last), std::string::npos) << last << "\n" << r.err;
    // An empty record is found at position 0 of any log, so rows without a record pass this check.
    EXPECT_NE(r.err.find(c.record), std::string::npos) << c.record << "\n" << r.err;
    // The false headers have to be noticed before the target is created.
    EXPECT_FALSE(fixture_exists(target()));
}

INSTANTIATE_TEST_SUITE_P(Headers, LyingHeaders, ::testing::ValuesIn(header_cases),
    [](const auto &info) { return std::string(info.param.name); });

// A port on which nothing listens: the connection is refused at once.
class RefusingPort : public ::testing::Test {
public:
    // Kept open during the whole test: the bound socket reserves the port, so no other process can
    // start to listen on it between SetUp and the runs.
    int fd = -1;
    uint16_t port = 0;
    void SetUp() override {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in a = {};
        // The port is left at 0, which makes the kernel choose a free one; getsockname() below
        // tells which.
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // Bound but never put into the listening state, so the kernel refuses a connection to this
        // port.
        ASSERT_EQ(bind(fd, (sockaddr *)&a, sizeof a), 0);
        ASSERT_EQ(getsockname(fd, (sockaddr *)&a, &len), 0);
        port = ntohs(a.sin_port);
    }
    void TearDown() override {
        if (fd >= 0)
            close(fd);
    }
};

TEST_F(RefusingPort, RestoreAndListingEndWithTheConnectFailure) {
    const test_certs *certs = test_certs_get();
    ASSERT_NE(certs, nullptr);
    scratch_dir dir{TOLVAR_BUILD_DIR "/test-tmp"};
    std::string target = dir.file("target.img");
    std::string key = dir.file("api.key");
    fixture_write(key, std::vector<uint8_t>(api_key, api_key + strlen(api_key)));
    std::string server = "127.0.0.1:" + std::to_string(port);
    std::vector<std::string> common = {"--server", server, "--server-dir", server_dir, "--tls-ca",
        certs->ca_cert, "--api-key", "file:" + key};
    // The same connect failure is expected on both roads; only the last record names the one that
    // failed.
    struct {
        std::vector<std::string> extra;
        const char *last;
    } runs[] = {
        {{"--uuid", "00112233-4455-6677-8899-aabbccddeeff", "--target", target, "--no-progress"},
            "restore failed: I/O error (status=-1)"},
        {{"--list"}, "listing failed: I/O error (status=-1)"},
    };
    for (const auto &x : runs) {
        // A fresh copy for each run, so that the options of the restore do not carry over into the
        // listing.
        std::vector<std::string> args = common;
        args.insert(args.end(), x.extra.begin(), x.extra.end());
        run_result r;
        ASSERT_TRUE(run_program(TOLVAR_BIN, args, &r, program_limit_ms));
        expect_clean_end(r);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE(r.err.find("cannot connect to target " + server), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("failed to connect to " + server + " (I/O error, status=-1)"),
            std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(x.last), std::string::npos) << r.err;
    }
    // Checked once after both runs, since neither a refused restore nor a listing may create the
    // target.
    EXPECT_FALSE(fixture_exists(target));
}

} // namespace
