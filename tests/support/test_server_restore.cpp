// Restore-side handlers of the test storage server. This file calls poll,
// send, open, pread and stat directly.
#include "tests/support/test_server_restore.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "backup/chain.h"
#include "backup/crc32c.h"
#include "backup/meta.h"
#include "net/tgt_restore.h"
#include "tests/support/test_certs.h"

namespace {

// A type no request accepts as its answer (unassigned in the catalogue).
constexpr uint16_t unassigned_type = 10;
// The entry count the count_huge fault claims.
constexpr uint64_t huge_entry_count = 1ULL << 40;

struct pending_range {
    tgt_range_request req;
    test_restore_fault fault;
};

// What one session keeps between its requests; only its own thread uses it.
struct session_data {
    std::vector<std::string> data_paths; // of the chain fetched last
    uint32_t frames_sent = 0;
    uint32_t ranges_answered = 0;
    std::deque<pending_range> pending;
    std::vector<uint8_t> buf; // receive room for read-ahead frames
    bool gate_open = false;
};

} // namespace

struct test_restore_state {
    test_restore_config cfg;
    std::mutex mu; // guards everything below
    std::vector<test_restore_frame> received;
    std::map<uint16_t, std::pair<test_restore_fault, uint32_t>> faults; // type -> fault, from_nth
    std::map<std::pair<uint32_t, uint16_t>, uint32_t> seen; // (session, type) -> requests
    std::map<uint32_t, session_data> sessions;              // by session index
    uint32_t max_outstanding = 0;
    uint64_t ranges_served = 0;
};

namespace {

using state_ptr = std::shared_ptr<test_restore_state>;

// One call of a handler: the state, the session and the session's data.
struct call {
    test_restore_state &st;
    test_server_session &s;
    session_data &d;
};

test_restore_fault note_request(test_restore_state &st, const test_server_session &s, uint16_t type,
    const uint8_t *payload, uint32_t length) {
    std::lock_guard<std::mutex> lock(st.mu);
    st.received.push_back({type, std::vector<uint8_t>(payload, payload + length)});
    uint32_t nth = ++st.seen[{s.index, type}];
    auto it = st.faults.find(type);
    if (it == st.faults.end() || nth < it->second.second)
        return test_restore_normal;
    return it->second.first;
}

session_data &session_of(test_restore_state &st, const test_server_session &s) {
    std::lock_guard<std::mutex> lock(st.mu);
    return st.sessions[s.index]; // map nodes stay put while others are added
}

std::string text_field(const uint8_t *p) {
    return std::string((const char *)p, strnlen((const char *)p, tgt_request_text_size));
}

bool write_bytes(tgt_conn &c, const uint8_t *p, uint64_t n) {
    if (c.tls)
        return tls_write_all(c.tls, p, n) == 0;
    while (n > 0) {
        ssize_t k = send((int)c.sock, p, n, MSG_NOSIGNAL);
        if (k <= 0)
            return false;
        p += k;
        n -= (uint64_t)k;
    }
    return true;
}

// Writes a frame header that may lie about the length or CRC, then n bytes.
bool send_raw(tgt_conn &c, uint16_t type, uint32_t length, uint32_t crc, const uint8_t *p,
    uint32_t n) {
    tgt_frame_header h = {wire_magic, wire_version, type, length, crc};
    uint8_t head[wire_header_size];
    wire_header_encode(&h, head);
    return write_bytes(c, head, sizeof head) && write_bytes(c, p, n);
}

uint32_t crc_of(const std::vector<uint8_t> &p) {
    return p.empty() ? 0 : crc32c_update(0, p.data(), p.size());
}

// Ends the session from this side: the client sees the end of the stream
// right after what was sent. Closing at once could reset the connection
// while requests wait unread here, and a reset may destroy the replies the
// client has not read yet; so the closing alert goes out, the sending side
// is shut and the rest is read away until the client hangs up. Always false (the session is over).
bool end_session(call &x) {
    int fd = (int)x.s.conn.sock;
    if (x.s.conn.tls)
        SSL_shutdown(x.s.conn.tls); // the closing alert, so the client reads a clean end
    shutdown(fd, SHUT_WR);
    uint8_t sink[16384];
    while (recv(fd, sink, sizeof sink, 0) > 0) {
    }
    return false;
}

// The session answers nothing more: it reads away what the client sends
// until the client hangs up or the server stops (whose shutdown ends the
// wait). poll waits without the socket's timeout, so a client that hangs
// stays hung. Always false (the session is over).
bool fall_silent(call &x) {
    if (x.st.cfg.on_silent)
        x.st.cfg.on_silent();
    int fd = (int)x.s.conn.sock;
    uint8_t sink[16384];
    for (;;) {
        pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, -1) < 0 && errno != EINTR)
            break;
        ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            break;
    }
    return false;
}

// Counts one more reply frame; false once close_after_replies have gone out
// (and the session has ended).
bool count_frame(call &x) {
    uint32_t limit = x.st.cfg.close_after_replies;
    if (limit && x.d.frames_sent >= limit)
        return end_session(x);
    x.d.frames_sent++;
    return true;
}

// Sends one reply frame, or the frame fault makes of it. False: the session
// is to close (a write failed, a fault ends it, or close_after_replies).
bool reply(call &x, uint16_t type, std::vector<uint8_t> p,
    test_restore_fault fault = test_restore_normal) {
    if (!count_frame(x))
        return false;
    if (fault == test_restore_normal && x.st.cfg.fault_frame &&
        x.d.frames_sent == x.st.cfg.fault_frame)
        fault = x.st.cfg.frame_fault;
    uint32_t n = (uint32_t)p.size();
    switch (fault) {
    case test_restore_flip_byte: {
        uint32_t crc = crc_of(p);
        if (!p.empty())
            p.back() ^= 0x01;
        return send_raw(x.s.conn, type, n, crc, p.data(), n);
    }
    case test_restore_truncated:
        if (n == 0) {
            tgt_frame_header h = {wire_magic, wire_version, type, 0, 0};
            uint8_t head[wire_header_size];
            wire_header_encode(&h, head);
            write_bytes(x.s.conn, head, sizeof head / 2);
        } else {
            send_raw(x.s.conn, type, n, crc_of(p), p.data(), n / 2);
        }
        return end_session(x);
    case test_restore_oversize:
        send_raw(x.s.conn, type, wire_max_payload + 1, 0, nullptr, 0);
        return end_session(x);
    default:
        return wire_send(&x.s.conn, type, p.data(), n) == 0;
    }
}

// Sends a rejection (see test_server_reject), counted as a reply frame.
bool reject(call &x, const char *text, uint32_t size = tgt_reject_size) {
    return count_frame(x) && test_server_reject(x.s, text, size) == 0;
}

// The answers every request shares. True when fault was one of them; *ok
// then says whether the session goes on.
bool common_fault(call &x, test_restore_fault fault, bool *ok) {
    switch (fault) {
    case test_restore_reject:
        *ok = reject(x, x.st.cfg.reject_text.c_str());
        return true;
    case test_restore_reject_silent:
        *ok = reject(x, "", tgt_reject_size - 1);
        return true;
    case test_restore_wrong_type:
        *ok = reply(x, unassigned_type, std::vector<uint8_t>(16, 0));
        return true;
    case test_restore_close:
        *ok = end_session(x);
        return true;
    default:
        return false;
    }
}

test_server_next next_of(bool ok) { return ok ? test_server_continue : test_server_close; }

std::string dir_path(const call &x, const std::string &dir) { return x.st.cfg.root + "/" + dir; }

struct listed {
    chain_dir_entry e;
    uint64_t depth; // parent links that lead to other backups of the directory
    uint64_t source_size;
    uint64_t stored_size;
};

uint64_t file_size(const char *path) {
    struct stat sb;
    return stat(path, &sb) == 0 ? (uint64_t)sb.st_size : 0;
}

// Members written within one second share their creation time; the one
// further down its chain is then the newer.
uint64_t chain_depth(const chain_dir_entry *recs, uint64_t n, uint64_t i) {
    uint64_t depth = 0;
    for (bool moved = true; moved && depth < n;) {
        moved = false;
        for (uint64_t k = 0; k < n && !moved; k++)
            if (!uuid_is_nil(&recs[i].parent_uuid) &&
                uuid_equal(&recs[k].backup_uuid, &recs[i].parent_uuid)) {
                i = k;
                moved = true;
                depth++;
            }
    }
    return depth;
}

// The backups of dir named name (any when empty) of the given type (-1:
// any), newest first.
std::vector<listed> newest_first(const std::string &dir, const std::string &name, int type) {
    std::vector<listed> out;
    chain_dir_entry *recs = nullptr;
    uint64_t n = 0;
    if (chain_scan_backup_dir(dir.c_str(), &recs, &n) != 0)
        return out;
    std::vector<uint8_t> image(sizeof(meta_header));
    meta_header *h = (meta_header *)image.data();
    for (uint64_t i = 0; i < n; i++) {
        if ((!name.empty() && name != recs[i].backup_name) ||
            (type >= 0 && recs[i].backup_type != type))
            continue;
        char data[meta_path_size] = "";
        meta_data_path(recs[i].path, data, sizeof data);
        uint64_t source = meta_read_header(recs[i].path, h) == 0 ? h->source_size : 0;
        out.push_back(
            {recs[i], chain_depth(recs, n, i), source, file_size(recs[i].path) + file_size(data)});
    }
    chain_free_dir_entries(recs);
    std::stable_sort(out.begin(), out.end(), [](const listed &a, const listed &b) {
        return a.e.created != b.e.created ? a.e.created > b.e.created : a.depth > b.depth;
    });
    return out;
}

// ---- find parent ----

bool on_find(call &x, const uint8_t *payload, test_restore_fault fault) {
    bool ok;
    if (common_fault(x, fault, &ok))
        return ok;
    std::string dir = dir_path(x, text_field(payload + tgt_find_off_directory));
    std::string name = text_field(payload + tgt_find_off_name);
    uint8_t type = payload[tgt_find_off_type_filter];
    std::vector<uint8_t> p(tgt_find_reply_min_size, 0);
    std::vector<listed> found = newest_first(dir, name, type == 255 ? -1 : type);
    if (!found.empty() &&
        meta_read_header(found[0].e.path, (meta_header *)(p.data() + tgt_find_off_header)) == 0)
        p[tgt_find_off_found] = 1;
    else
        std::fill(p.begin(), p.end(), 0);
    if (fault == test_restore_wrong_size)
        p.resize(meta_header_image_size);
    if (fault == test_restore_oversize) {
        p.resize(tgt_find_reply_capacity + 1);
        fault = test_restore_normal;
    }
    return reply(x, tgt_msg_find_reply, std::move(p), fault);
}

// ---- chain ----

// Finds the metadata file of uuid in dir; empty when there is none.
std::string find_by_uuid(const std::string &dir, const uuid_bytes &uuid) {
    chain_dir_entry *recs = nullptr;
    uint64_t n = 0;
    std::string path;
    if (chain_scan_backup_dir(dir.c_str(), &recs, &n) != 0)
        return path;
    for (uint64_t i = 0; i < n && path.empty(); i++)
        if (uuid_equal(&recs[i].backup_uuid, &uuid))
            path = recs[i].path;
    chain_free_dir_entries(recs);
    return path;
}

std::vector<uint8_t> bytes_of(const void *p, size_t n) {
    return std::vector<uint8_t>((const uint8_t *)p, (const uint8_t *)p + n);
}

// Sends the entries of one member in messages 16 cut by entry_split; *part
// carries the position in the split from member to member.
bool send_entries(call &x, const chain_entry &m, size_t *part) {
    const std::vector<uint32_t> &split = x.st.cfg.entry_split;
    uint64_t done = 0, count = m.header.entry_count;
    uint32_t empties = 0;
    while (done < count) {
        uint64_t n = count - done;
        if (!split.empty() && empties < split.size()) {
            n = std::min<uint64_t>(split[*part % split.size()], n);
            ++*part;
        }
        empties = n == 0 ? empties + 1 : 0; // an all-zero split must still end
        if (!reply(x, tgt_msg_chain_entries, bytes_of(m.entries + done, n * sizeof(bidx_entry))))
            return false;
        done += n;
    }
    return true;
}

// The header frame of member i, with the faults that change a header.
bool send_header(call &x, const chain_list &c, uint64_t i, test_restore_fault fault) {
    std::vector<uint8_t> p = bytes_of(&c.members[i].header, sizeof(meta_header));
    meta_header *h = (meta_header *)p.data();
    bool first = i == 0, last = i + 1 == c.count;
    test_restore_fault frame_fault = test_restore_normal;
    if (first) {
        if (fault == test_restore_block_size_zero)
            h->block_size = 0;
        if (fault == test_restore_count_overflow)
            h->entry_count = UINT64_MAX / bidx_entry_size + 1;
        if (fault == test_restore_count_huge)
            h->entry_count = huge_entry_count;
        if (fault == test_restore_wrong_size)
            p.pop_back();
        if (fault == test_restore_flip_byte || fault == test_restore_truncated ||
            fault == test_restore_oversize)
            frame_fault = fault;
    }
    if (last && fault == test_restore_short_member)
        h->entry_count++;
    return reply(x, tgt_msg_chain_header, std::move(p), frame_fault);
}

bool send_chain(call &x, const chain_list &c, test_restore_fault fault) {
    if (fault == test_restore_entries_first &&
        !reply(x, tgt_msg_chain_entries, std::vector<uint8_t>(58, 0)))
        return false;
    size_t part = 0;
    for (uint64_t i = 0; i < c.count; i++) {
        if (!send_header(x, c, i, fault) || !send_entries(x, c.members[i], &part))
            return false;
        if (i == 0 && fault == test_restore_entries_ragged &&
            !reply(x, tgt_msg_chain_entries, {0x5A}))
            return false;
        if (i == 0 && fault == test_restore_reject_late)
            return reject(x, x.st.cfg.reject_text.c_str());
    }
    if (fault == test_restore_extra_entry &&
        !reply(x, tgt_msg_chain_entries, std::vector<uint8_t>(sizeof(bidx_entry), 0x5A)))
        return false;
    return reply(x, tgt_msg_chain_end, {});
}

bool on_chain(call &x, const uint8_t *payload, test_restore_fault fault) {
    bool ok;
    if (common_fault(x, fault, &ok))
        return ok;
    std::string dir = dir_path(x, text_field(payload + tgt_chain_off_directory));
    uuid_bytes uuid;
    memcpy(uuid.b, payload + tgt_chain_off_uuid, sizeof uuid.b);
    std::string path = find_by_uuid(dir, uuid);
    chain_list c = {nullptr, 0};
    if (path.empty() || chain_load_local(path.c_str(), dir.c_str(), &c) != 0) {
        return reject(x, "no such backup");
    }
    x.d.data_paths.clear();
    for (uint64_t i = 0; i < c.count; i++)
        x.d.data_paths.push_back(c.members[i].data_path);
    ok = send_chain(x, c, fault);
    chain_free(&c);
    return ok;
}

// ---- ranges ----

// Reads the range from the member's data file; false when it is not there
// whole.
bool read_range(const session_data &d, const tgt_range_request &r, uint8_t *out) {
    if (r.member < 0 || (size_t)r.member >= d.data_paths.size())
        return false;
    int fd = open(d.data_paths[(size_t)r.member].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    uint64_t done = 0;
    while (done < r.length) {
        ssize_t k = pread(fd, out + done, r.length - done, (off_t)(r.offset + done));
        if (k <= 0)
            break;
        done += (uint64_t)k;
    }
    close(fd);
    return done == r.length;
}

bool answer_range(call &x, const pending_range &pr) {
    uint32_t silent = x.st.cfg.silent_after_ranges;
    if (silent && x.d.ranges_answered >= silent)
        return fall_silent(x);
    x.d.ranges_answered++;
    {
        std::lock_guard<std::mutex> lock(x.st.mu);
        x.st.ranges_served++;
    }
    bool ok;
    if (common_fault(x, pr.fault, &ok))
        return ok;
    std::vector<uint8_t> p((size_t)pr.req.length + tgt_range_request_size);
    if (!read_range(x.d, pr.req, p.data() + tgt_range_request_size)) {
        return reject(x, "range outside the data file");
    }
    tgt_range_request echo = pr.req;
    if (pr.fault == test_restore_echo_member)
        echo.member++;
    if (pr.fault == test_restore_echo_length)
        echo.length++;
    if (pr.fault == test_restore_echo_offset)
        echo.offset++;
    tgt_range_request_encode(&echo, p.data());
    if (pr.fault == test_restore_wrong_size)
        p.pop_back();
    return reply(x, tgt_msg_range_reply, std::move(p), pr.fault);
}

void note_outstanding(test_restore_state &st, size_t n) {
    std::lock_guard<std::mutex> lock(st.mu);
    st.max_outstanding = std::max(st.max_outstanding, (uint32_t)n);
}

// True when a frame can be read without waiting.
bool frame_waiting(const tgt_conn &c) {
    if (c.tls && SSL_has_pending(c.tls))
        return true;
    pollfd pfd = {(int)c.sock, POLLIN, 0};
    return poll(&pfd, 1, 0) > 0;
}

bool serve_request(call &x, const tgt_frame_header &h, const uint8_t *payload);

// Takes in the range requests that wait behind the first (all of them up to
// the gate, then those already there), answers them in order, and then
// serves a non-range frame that ended the read-ahead.
bool serve_ranges(call &x) {
    if (x.d.buf.empty())
        x.d.buf.resize(wire_max_payload);
    tgt_frame_header h = {};
    bool other = false;
    for (;;) {
        bool gate = !x.d.gate_open && x.d.pending.size() < x.st.cfg.range_gate;
        if (!gate)
            x.d.gate_open = true;
        if (!gate && !frame_waiting(x.s.conn))
            break;
        if (wire_recv(&x.s.conn, &h, x.d.buf.data(), wire_max_payload) != 0)
            return false;
        if (h.type != tgt_msg_range_request || h.length != tgt_range_request_size) {
            other = true;
            break;
        }
        pending_range pr;
        tgt_range_request_decode(x.d.buf.data(), &pr.req);
        pr.fault = note_request(x.st, x.s, h.type, x.d.buf.data(), h.length);
        x.d.pending.push_back(pr);
    }
    note_outstanding(x.st, x.d.pending.size());
    while (!x.d.pending.empty()) {
        pending_range pr = x.d.pending.front();
        x.d.pending.pop_front();
        if (!answer_range(x, pr))
            return false;
    }
    return !other || serve_request(x, h, x.d.buf.data());
}

bool on_range(call &x, const uint8_t *payload, uint32_t length, test_restore_fault fault) {
    if (length != tgt_range_request_size) {
        return reject(x, "malformed range request");
    }
    pending_range pr;
    tgt_range_request_decode(payload, &pr.req);
    pr.fault = fault;
    x.d.pending.push_back(pr);
    return serve_ranges(x);
}

// ---- list ----

void encode_record(const listed &l, uint8_t *p) {
    memcpy(p + tgt_list_rec_off_uuid, l.e.backup_uuid.b, 16);
    memcpy(p + tgt_list_rec_off_parent_uuid, l.e.parent_uuid.b, 16);
    p[tgt_list_rec_off_type] = l.e.backup_type;
    wire_put_le64(p + tgt_list_rec_off_created, (uint64_t)l.e.created);
    wire_put_le64(p + tgt_list_rec_off_source_size, l.source_size);
    wire_put_le64(p + tgt_list_rec_off_stored_size, l.stored_size);
    snprintf((char *)p + tgt_list_rec_off_name, tgt_request_text_size, "%s", l.e.backup_name);
}

bool on_list(call &x, const uint8_t *payload, test_restore_fault fault) {
    bool ok;
    if (common_fault(x, fault, &ok))
        return ok;
    std::vector<listed> all = newest_first(
        dir_path(x, text_field(payload + tgt_list_off_directory)),
        text_field(payload + tgt_list_off_name), -1);
    size_t n = all.size();
    uint32_t limit = x.st.cfg.list_limit;
    if (limit && n > limit)
        n = limit;
    std::vector<uint8_t> p(tgt_list_reply_head_size + n * tgt_list_record_size, 0);
    wire_put_le32(p.data() + tgt_list_off_count, (uint32_t)n);
    p[tgt_list_off_more] = n < all.size() ? 1 : 0;
    for (size_t i = 0; i < n; i++)
        encode_record(all[i], p.data() + tgt_list_reply_head_size + i * tgt_list_record_size);
    if (fault == test_restore_wrong_size)
        p.pop_back();
    return reply(x, tgt_msg_list_reply, std::move(p), fault);
}

// ---- dispatch ----

bool serve_request(call &x, const tgt_frame_header &h, const uint8_t *payload) {
    uint32_t len = h.length;
    auto need = [&](uint32_t size) { return len >= size; };
    switch (h.type) {
    case tgt_msg_find_parent:
        if (need(tgt_find_parent_size))
            return on_find(x, payload, note_request(x.st, x.s, h.type, payload, len));
        break;
    case tgt_msg_chain_request:
        if (need(tgt_chain_request_size))
            return on_chain(x, payload, note_request(x.st, x.s, h.type, payload, len));
        break;
    case tgt_msg_range_request:
        return on_range(x, payload, len, note_request(x.st, x.s, h.type, payload, len));
    case tgt_msg_list_request:
        if (need(tgt_list_request_size))
            return on_list(x, payload, note_request(x.st, x.s, h.type, payload, len));
        break;
    default:
        break;
    }
    return reject(x, "unexpected or malformed request");
}

void install(test_server_config &server_config, const state_ptr &st, uint16_t type) {
    test_server_on(server_config, type,
        [st](test_server_session &s, const tgt_frame_header &h, const uint8_t *payload) {
            call x{*st, s, session_of(*st, s)};
            return next_of(serve_request(x, h, payload));
        });
}

} // namespace

test_server_config test_restore_tls_config(const std::string &api_key) {
    test_server_config cfg;
    if (const test_certs *c = test_certs_get()) {
        cfg.cert_file = c->server_cert;
        cfg.key_file = c->server_key;
    }
    cfg.api_key = api_key;
    return cfg;
}

std::shared_ptr<test_restore_state> test_restore_install(test_server_config &server_config,
    const test_restore_config &config) {
    auto st = std::make_shared<test_restore_state>();
    st->cfg = config;
    for (uint16_t type :
        {tgt_msg_find_parent, tgt_msg_chain_request, tgt_msg_range_request, tgt_msg_list_request})
        install(server_config, st, type);
    return st;
}

void test_restore_set_fault(test_restore_state *state, uint16_t request_type,
    test_restore_fault fault, uint32_t from_nth) {
    std::lock_guard<std::mutex> lock(state->mu);
    state->faults[request_type] = {fault, from_nth};
}

std::vector<test_restore_frame> test_restore_received(test_restore_state *state) {
    std::lock_guard<std::mutex> lock(state->mu);
    return state->received;
}

uint32_t test_restore_max_outstanding(test_restore_state *state) {
    std::lock_guard<std::mutex> lock(state->mu);
    return state->max_outstanding;
}

uint64_t test_restore_ranges_served(test_restore_state *state) {
    std::lock_guard<std::mutex> lock(state->mu);
    return state->ranges_served;
}
