// Backup-side handlers of the test storage server.
#include "tests/support/test_server_backup.h"

#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "net/tgt_backup.h"

namespace {

// A type no request accepts as its answer (unassigned in the catalogue).
constexpr uint16_t unassigned_type = 10;
// Payload sizes of the normal answers that carry nothing the client reads.
constexpr uint32_t begin_ok_size = 16;
constexpr uint32_t uuid_reply_size = 8;
// The smallest count past the limit, so the head sent with it tests the exact boundary.
constexpr uint64_t count_over_limit = tgt_resume_max_entries + 1;

} // namespace

// One state is shared by the handlers of every session and by the test. cfg stands outside the
// lock because it is written once, in test_backup_install, before a handler can run, and only read
// after that. Changing it later would need the lock in every reply function.
struct test_backup_state {
    test_backup_config cfg;
    std::mutex mu; // guards everything below
    std::vector<test_backup_frame> received;
    std::map<uint16_t, std::pair<test_backup_fault, uint32_t>> faults; // type -> fault, from_nth
    // Keyed by session as well as type, so from_nth starts again at 1 on each connection.
    std::map<std::pair<uint32_t, uint16_t>, uint32_t> seen; // (session, type) -> requests
    std::map<uint32_t, uint64_t> acks;                      // session -> acks sent
};

namespace {

using state_ptr = std::shared_ptr<test_backup_state>;

// Records the frame and answers which fault its reply takes.
test_backup_fault note_request(test_backup_state &st, const test_server_session &s,
    const tgt_frame_header &h, const uint8_t *payload) {
    // Recording, counting and choosing the fault happen under one lock, so a concurrent
    // test_backup_set_fault applies to a request entirely or not at all. With from_nth 3, requests
    // 1 and 2 take the normal answer, and request 3 and later ones take the fault.
    std::lock_guard<std::mutex> lock(st.mu);
    st.received.push_back({h.type, std::vector<uint8_t>(payload, payload + h.length)});
    uint32_t nth = ++st.seen[{s.index, h.type}];
    auto it = st.faults.find(h.type);
    if (it == st.faults.end() || nth < it->second.second)
        return test_backup_normal;
    return it->second.first;
}

// Numbers start at 1, since a missing map entry begins at 0. The key is the session alone, so
// blocks and block lists draw from one sequence.
uint64_t next_ack(test_backup_state &st, const test_server_session &s) {
    std::lock_guard<std::mutex> lock(st.mu);
    return ++st.acks[s.index];
}

// A failed write ends the session; the handlers pass this result straight back to the server.
test_server_next send(test_server_session &s, uint16_t type, const std::vector<uint8_t> &payload) {
    return wire_send(&s.conn, type, payload.data(), (uint32_t)payload.size()) == 0
             ? test_server_continue
             : test_server_close;
}

// Writes a value only where all its 8 bytes fit and leaves 0xEE elsewhere. Size 7 carries no
// value, size 15 only a, and size 48 carries both, followed by 32 filler bytes.
test_server_next send_u64s(test_server_session &s, uint16_t type, uint32_t size, uint64_t a,
    uint64_t b) {
    std::vector<uint8_t> p(size, 0xEE);
    if (size >= 8)
        wire_put_le64(p.data(), a);
    if (size >= 16)
        wire_put_le64(p.data() + 8, b);
    return send(s, type, p);
}

// The answers every request type shares. True when fault was one of them and
// *next says how to go on.
bool common_fault(test_backup_state &st, test_server_session &s, test_backup_fault fault,
    uint32_t room, test_server_next *next) {
    // Callers try this before their own reply. Normal and request-specific faults return false and
    // leave *next unset. A rejection that was sent keeps the connection open, so the client can go
    // on to another request.
    switch (fault) {
    case test_backup_reject:
        *next = test_server_reject(s, st.cfg.reject_text.c_str()) == 0 ? test_server_continue
                                                                       : test_server_close;
        return true;
    case test_backup_reject_silent:
        *next = test_server_reject(s, "", tgt_reject_size - 1) == 0 ? test_server_continue
                                                                    : test_server_close;
        return true;
    case test_backup_wrong_type:
        *next = send(s, unassigned_type, std::vector<uint8_t>(16, 0));
        return true;
    // room is the client's receive capacity for this answer. When it already equals
    // wire_max_payload, as for a resume, no larger payload is attempted, and the caller gives its
    // normal answer.
    case test_backup_oversize:
        if (room >= wire_max_payload)
            return false;
        *next = send(s, tgt_msg_ack, std::vector<uint8_t>(room + 1, 0));
        return true;
    default:
        return false;
    }
}

test_server_next on_begin(test_backup_state &st, test_server_session &s, test_backup_fault fault) {
    test_server_next next;
    if (common_fault(st, s, fault, tgt_reply_capacity, &next))
        return next;
    return send(s, tgt_msg_begin_ok, std::vector<uint8_t>(begin_ok_size, 0x44));
}

test_server_next on_upload(test_backup_state &st, test_server_session &s, test_backup_fault fault) {
    test_server_next next;
    if (common_fault(st, s, fault, tgt_ack_capacity, &next))
        return next;
    // Taken after the shared faults, so a rejected upload uses up no number: with ack_base 100,
    // accept, reject, accept yields 101, a rejection, then 102. A short or stale answer does use
    // one up.
    uint64_t n = next_ack(st, s);
    if (fault == test_backup_short)
        return send_u64s(s, tgt_msg_ack, tgt_ack_value_size - 1, 0, 0);
    // A stale value stays at ack_base + 1 while the counter runs on. If uploads 2 and 3 were stale
    // and the fault is then cleared, upload 4 gets ack_base + 4.
    uint64_t value = st.cfg.ack_base + (fault == test_backup_ack_stale ? 1 : n);
    return send_u64s(s, tgt_msg_ack, tgt_ack_value_size, value, 0);
}

test_server_next on_end(test_backup_state &st, test_server_session &s, test_backup_fault fault) {
    test_server_next next;
    if (common_fault(st, s, fault, tgt_reply_capacity, &next))
        return next;
    uint32_t size = fault == test_backup_short ? tgt_end_reply_min_size - 1 : st.cfg.end_reply_size;
    return send_u64s(s, tgt_msg_end_reply, size, st.cfg.end_first, st.cfg.end_second);
}

test_server_next on_query(test_backup_state &st, test_server_session &s, test_backup_fault fault) {
    test_server_next next;
    if (common_fault(st, s, fault, tgt_reply_capacity, &next))
        return next;
    // A copy, because the default fill and the short fault change it while cfg must stay as
    // configured.
    std::vector<uint8_t> info = st.cfg.resume_info;
    if (info.empty())
        for (uint8_t i = 1; i <= tgt_resume_info_size; i++)
            info.push_back(i);
    if (fault == test_backup_short)
        info.resize(tgt_resume_info_size - 1);
    return send(s, tgt_msg_resume_query_reply, info);
}

test_server_next on_uuid_command(test_backup_state &st, test_server_session &s,
    test_backup_fault fault) {
    test_server_next next;
    if (common_fault(st, s, fault, tgt_reply_capacity, &next))
        return next;
    return send(s, tgt_msg_uuid_command_reply, std::vector<uint8_t>(uuid_reply_size, 0x30));
}

// The entries go out as their bytes in memory, so the layout of bidx_entry is the payload layout.
// n may be 0, which gives an empty payload.
std::vector<uint8_t> entry_bytes(const bidx_entry *first, size_t n) {
    const uint8_t *p = (const uint8_t *)first;
    return std::vector<uint8_t>(p, p + n * sizeof(bidx_entry));
}

// The entries as messages 26 cut by resume_split; what the split leaves over
// goes in one last message.
test_server_next send_entries(test_backup_state &st, test_server_session &s) {
    const std::vector<bidx_entry> &all = st.cfg.resume_entries;
    size_t done = 0;
    for (uint32_t part : st.cfg.resume_split) {
        // Clamped to what is left, so a split may ask for more than there is. Ten entries with
        // split {4, 0, 3} go out as 4, 0, 3 and a final 3; with {8, 8} they go out as 8 and 2. A
        // zero part, or one reached after the last entry, sends an empty message.
        size_t n = std::min<size_t>(part, all.size() - done);
        if (send(s, tgt_msg_resume_entries, entry_bytes(all.data() + done, n)) !=
            test_server_continue)
            return test_server_close;
        done += n;
    }
    if (done < all.size())
        return send(s, tgt_msg_resume_entries, entry_bytes(all.data() + done, all.size() - done));
    return test_server_continue;
}

test_server_next on_resume(test_backup_state &st, test_server_session &s, test_backup_fault fault) {
    // Needs its starting value: the count_over case sends no entries and leaves next untouched.
    test_server_next next = test_server_continue;
    if (common_fault(st, s, fault, wire_max_payload, &next))
        return next;
    const std::vector<bidx_entry> &all = st.cfg.resume_entries;
    uint64_t count = fault == test_backup_count_over ? count_over_limit : all.size();
    // The head announces the true count except under count_over, so the entry faults below
    // contradict it. The short head still holds the count but has no room for resume_head_value,
    // and the entries and the end follow it as usual.
    if (send_u64s(s, tgt_msg_resume_head,
            fault == test_backup_short ? tgt_resume_head_min_size - 1 : tgt_resume_head_min_size,
            count, st.cfg.resume_head_value) != test_server_continue)
        return test_server_close;
    switch (fault) {
    case test_backup_count_over:
        break;
    // With 3 entries held, the head says 3 and this message carries 4, the last filled with 0x5A.
    // This and the next two cases ignore resume_split.
    case test_backup_extra_entry: {
        std::vector<uint8_t> p = entry_bytes(all.data(), all.size());
        p.resize(p.size() + sizeof(bidx_entry), 0x5A);
        next = send(s, tgt_msg_resume_entries, p);
        break;
    }
    case test_backup_ragged_entries: {
        std::vector<uint8_t> p = entry_bytes(all.data(), all.size());
        p.push_back(0x5A);
        next = send(s, tgt_msg_resume_entries, p);
        break;
    }
    case test_backup_entries_wrong_type:
        next = send(s, unassigned_type, entry_bytes(all.data(), all.size()));
        break;
    default:
        // Also reached by the short and no_end faults, which alter only the head or the closing
        // frame.
        next = send_entries(st, s);
        if (next == test_server_continue && fault == test_backup_late_entries)
            next = send(s, tgt_msg_resume_entries, {});
        break;
    }
    if (next != test_server_continue)
        return next;
    return send(s, fault == test_backup_no_end ? unassigned_type : (uint16_t)tgt_msg_resume_end,
        {});
}

using reply_fn = test_server_next (*)(test_backup_state &, test_server_session &,
    test_backup_fault);

void install(test_server_config &server_config, const state_ptr &st, uint16_t type,
    reply_fn reply) {
    test_server_on(server_config, type,
        [st, reply](test_server_session &s, const tgt_frame_header &h, const uint8_t *payload) {
            // note_request runs as an argument, so the frame is recorded before its reply goes
            // out, and a test that has read the reply will find the request in the list. Its lock
            // is released before the reply is sent, so a slow client does not block other sessions
            // or the test.
            return reply(*st, s, note_request(*st, s, h, payload));
        });
}

} // namespace

// Each call makes a fresh state and replaces handlers registered earlier for these types in the
// same config.
std::shared_ptr<test_backup_state> test_backup_install(test_server_config &server_config,
    const test_backup_config &config) {
    auto st = std::make_shared<test_backup_state>();
    st->cfg = config;
    install(server_config, st, tgt_msg_begin_backup, on_begin);
    install(server_config, st, tgt_msg_block, on_upload);
    install(server_config, st, tgt_msg_block_list, on_upload);
    install(server_config, st, tgt_msg_end_backup, on_end);
    install(server_config, st, tgt_msg_resume_query, on_query);
    install(server_config, st, tgt_msg_resume, on_resume);
    install(server_config, st, tgt_msg_uuid_command, on_uuid_command);
    return st;
}

void test_backup_set_fault(test_backup_state *state, uint16_t request_type, test_backup_fault fault,
    uint32_t from_nth) {
    std::lock_guard<std::mutex> lock(state->mu);
    // Holds one fault per type, replacing the previous one. Counts are not reset: after 5 requests
    // of the type on a session, from_nth 7 hits the second one from now, and from_nth 1 the very
    // next.
    state->faults[request_type] = {fault, from_nth};
}

std::vector<test_backup_frame> test_backup_received(test_backup_state *state) {
    std::lock_guard<std::mutex> lock(state->mu);
    // Returned as a copy made under the lock, so the caller can examine it while sessions keep
    // adding frames.
    return state->received;
}
