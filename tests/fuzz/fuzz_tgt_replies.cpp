// The restore-side reply handlers (find, chain, range, list) fed arbitrary
// message sequences by a fake peer over a socketpair with a plain
// connection. An input is
//   byte 0: the request (% 4: find parent, fetch chain, ranges, list)
//   for ranges, byte 1 (% 4 + 1) requests of 8 bytes each: member i8,
//           length u16, offset u32, capacity byte c (room = length + 15 + c)
//   then messages, each a 4-byte descriptor and its bytes:
//           type u8, flags u8, length u16, then length payload bytes (fewer
//           when the input ends). Flags: bit 0 the payload overlays a
//           header image (behind the found byte for a find reply), bit 1 a
//           wrong CRC, bit 2 the bytes go out raw without a frame, bit 3 a
//           wrong frame version.
// The peer sends everything and closes. The chain and the list are held
// against a decoding of the same stream done here: they must succeed exactly
// when the stream is a valid answer, and then hand back what it carried. The
// other requests may answer any status; what their success hands back is
// checked and touched in full, so ASan sees any record shorter than it
// claims.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "backup/crc32c.h"
#include "backup/chain.h"
#include "backup/meta.h"
#include "net/tgt.h"
#include "net/tgt_restore.h"
#include "net/wire.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

using bytes = std::vector<uint8_t>;

// A plausible header image for the overlays: the fuzzer changes its fields
// by overlaying its first bytes.
meta_header template_header;

struct range_ask {
    int32_t member;
    uint32_t length;
    uint64_t offset;
    uint32_t capacity;
};

void put_frame(bytes &out, uint16_t type, const bytes &payload, uint8_t flags) {
    tgt_frame_header h{wire_magic, wire_version, type, (uint32_t)payload.size(), 0};
    if (!payload.empty())
        h.crc = crc32c_update(0, payload.data(), payload.size());
    if (flags & 2)
        h.crc ^= 0x10;
    if (flags & 8)
        h.version = wire_version + 1;
    uint8_t raw[wire_header_size];
    wire_header_encode(&h, raw);
    out.insert(out.end(), raw, raw + sizeof raw);
    out.insert(out.end(), payload.begin(), payload.end());
}

// Turns the message descriptors from p on into the peer's byte stream.
bytes peer_stream(const uint8_t *p, size_t n) {
    bytes out;
    while (n >= 4) {
        uint16_t type = p[0];
        uint8_t flags = p[1];
        size_t len = (size_t)p[2] | ((size_t)p[3] << 8);
        p += 4;
        n -= 4;
        if (len > n)
            len = n;
        bytes payload(p, p + len);
        p += len;
        n -= len;
        if (flags & 4) {
            out.insert(out.end(), payload.begin(), payload.end());
            continue;
        }
        if (flags & 1) {
            bytes image(sizeof template_header);
            memcpy(image.data(), &template_header, sizeof template_header);
            if (type == tgt_msg_find_reply)
                image.insert(image.begin(), 1);
            if (!payload.empty())
                memcpy(image.data(), payload.data(), std::min(payload.size(), image.size()));
            payload = image;
        }
        put_frame(out, type, payload, flags);
    }
    return out;
}

void peer_send(int fd, const bytes *stream) {
    const uint8_t *p = stream->data();
    size_t n = stream->size();
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0)
            break; // the client is done and has shut its end
        p += w;
        n -= (size_t)w;
    }
    shutdown(fd, SHUT_WR);
}

volatile uint64_t sink;

void touch(const void *p, size_t n) {
    const uint8_t *b = (const uint8_t *)p;
    uint64_t s = 0;
    for (size_t i = 0; i < n; ++i)
        s += b[i];
    sink = s;
}

void check_find(tgt_conn *conn, const bytes &stream) {
    static meta_header header;
    memset(&header, 0x5C, sizeof header);
    int found = -1;
    status_code rc = tgt_find_parent(conn, "dir", "name", tgt_find_any_type, &header, &found);
    if (rc != status_ok)
        return;
    if (found != 0 && found != 1)
        abort();
    // The reply is the first frame of the stream: its found byte at 16,
    // the header image after it.
    if (found && memcmp(&header, stream.data() + wire_header_size + 1, sizeof header) != 0)
        abort();
}

// The chain tgt_fetch_chain must hand back for stream, from the rules of
// net/tgt_restore.h: its members' header images and entry bytes, or
// nothing (ok false) when the exchange must fail.
struct ref_chain {
    bool ok = false;
    std::vector<const uint8_t *> headers;
    std::vector<bytes> entries;
};

ref_chain reference_chain(const bytes &stream) {
    ref_chain c;
    uint64_t want = 0; // entries the open member still lacks
    for (const fuzz_frame &f :
        fuzz_decode_frames(stream.data(), stream.size(), tgt_chain_recv_capacity)) {
        if (f.rc != status_ok)
            return c;
        const uint8_t *p = stream.data() + f.payload_at;
        switch (f.h.type) {
        case tgt_msg_chain_header: {
            if (f.h.length != meta_header_image_size || want != 0)
                return c;
            meta_header h;
            memcpy(&h, p, sizeof h);
            if (h.block_size == 0 || h.entry_count > UINT64_MAX / bidx_entry_size)
                return c;
            c.headers.push_back(p);
            c.entries.emplace_back();
            want = h.entry_count;
            break;
        }
        case tgt_msg_chain_entries:
            if (c.headers.empty() || f.h.length % bidx_entry_size != 0 ||
                f.h.length / bidx_entry_size > want)
                return c;
            c.entries.back().insert(c.entries.back().end(), p, p + f.h.length);
            want -= f.h.length / bidx_entry_size;
            break;
        case tgt_msg_chain_end:
            c.ok = want == 0;
            return c;
        default:
            return c;
        }
    }
    return c;
}

void check_chain(tgt_conn *conn, const bytes &stream) {
    uuid_bytes u{};
    u.b[0] = 1;
    chain_list chain{};
    status_code rc = tgt_fetch_chain(conn, "dir", &u, &chain);
    ref_chain want = reference_chain(stream);
    if ((rc == status_ok) != want.ok)
        abort();
    if (rc != status_ok) {
        if (chain.members != nullptr || chain.count != 0)
            abort();
        return;
    }
    if ((chain.count == 0) != (chain.members == nullptr) || chain.count != want.headers.size())
        abort();
    for (uint64_t i = 0; i < chain.count; ++i) {
        const chain_entry &m = chain.members[i];
        if (memcmp(&m.header, want.headers[i], sizeof m.header) != 0)
            abort();
        if ((m.entries == nullptr) != (m.header.entry_count == 0))
            abort();
        if (m.meta_path[0] != '\0' || m.data_path[0] != '\0')
            abort();
        size_t n = m.header.entry_count * bidx_entry_size;
        if (n != want.entries[i].size() ||
            (n > 0 && memcmp(m.entries, want.entries[i].data(), n) != 0))
            abort();
    }
    chain_free(&chain);
}

void check_ranges(tgt_conn *conn, const std::vector<range_ask> &asks) {
    for (const range_ask &a : asks)
        if (tgt_request_range(conn, a.member, a.offset, a.length) != status_ok)
            return;
    for (const range_ask &a : asks) {
        // Exactly the room asked for, so a write past it is caught.
        uint8_t *buf = (uint8_t *)malloc(a.capacity ? a.capacity : 1);
        status_code rc = tgt_receive_range(conn, a.member, a.offset, a.length, buf, a.capacity);
        if (rc == status_ok) {
            tgt_range_request echo;
            tgt_range_request_decode(buf, &echo);
            if (echo.member != a.member || echo.offset != a.offset || echo.length != a.length)
                abort();
            touch(buf, a.length + tgt_range_request_size);
        }
        free(buf);
        if (rc != status_ok)
            return;
    }
}

void check_list(tgt_conn *conn, const bytes &stream) {
    tgt_list_record *records = (tgt_list_record *)&sink;
    uint64_t count = 7;
    int more = 7;
    status_code rc = tgt_list_backups(conn, "dir", "", &records, &count, &more);

    // The one reply frame the list must come from.
    fuzz_frame f = fuzz_decode_frames(stream.data(), stream.size(), tgt_list_recv_capacity)[0];
    const uint8_t *p = stream.data() + f.payload_at;
    bool ok = f.rc == status_ok && f.h.type == tgt_msg_list_reply &&
              f.h.length >= tgt_list_reply_head_size &&
              f.h.length ==
                  tgt_list_reply_head_size +
                      (uint64_t)wire_get_le32(p + tgt_list_off_count) * tgt_list_record_size;
    if ((rc == status_ok) != ok)
        abort();
    if (rc != status_ok) {
        if (records != nullptr || count != 0 || more != 0)
            abort();
        return;
    }
    if (count != wire_get_le32(p + tgt_list_off_count) || more != (p[tgt_list_off_more] != 0))
        abort();
    if ((count == 0) != (records == nullptr))
        abort();
    for (uint64_t i = 0; i < count; ++i) {
        const tgt_list_record &r = records[i];
        const uint8_t *w = p + tgt_list_reply_head_size + i * tgt_list_record_size;
        char name[tgt_request_text_size];
        memcpy(name, w + tgt_list_rec_off_name, sizeof name);
        name[sizeof name - 1] = '\0';
        if (memcmp(r.uuid.b, w + tgt_list_rec_off_uuid, 16) != 0 ||
            memcmp(r.parent_uuid.b, w + tgt_list_rec_off_parent_uuid, 16) != 0 ||
            r.type != w[tgt_list_rec_off_type] ||
            (uint64_t)r.created != wire_get_le64(w + tgt_list_rec_off_created) ||
            r.source_size != wire_get_le64(w + tgt_list_rec_off_source_size) ||
            r.stored_size != wire_get_le64(w + tgt_list_rec_off_stored_size) ||
            memcmp(r.name, name, sizeof name) != 0)
            abort();
    }
    free(records);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_quiet_log();
    template_header.magic = meta_magic;
    template_header.format_version = meta_format_version;
    template_header.header_size = meta_header_image_size;
    template_header.block_size = 4096;
    template_header.source_size = 4096 * 4;
    template_header.entry_count = 2;
    template_header.backup_uuid.b[0] = 1;
    template_header.full_uuid.b[0] = 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    unsigned request = data[0] % 4;
    size_t at = 1;
    std::vector<range_ask> asks;
    if (request == 2) {
        if (size < 2)
            return 0;
        unsigned k = data[1] % 4 + 1;
        at = 2;
        for (unsigned i = 0; i < k && at + 8 <= size; ++i, at += 8) {
            const uint8_t *r = data + at;
            range_ask a;
            a.member = (int8_t)r[0];
            a.length = (uint32_t)r[1] | ((uint32_t)r[2] << 8);
            a.offset = (uint64_t)r[3] | ((uint64_t)r[4] << 8) | ((uint64_t)r[5] << 16) |
                       ((uint64_t)r[6] << 24);
            a.capacity = a.length + tgt_range_request_size + r[7] - 1;
            asks.push_back(a);
        }
    }
    bytes stream = peer_stream(data + at, size - at);

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        abort();
    std::thread peer(peer_send, sv[1], &stream);
    tgt_conn conn;
    conn.sock = sv[0];
    switch (request) {
    case 0:
        check_find(&conn, stream);
        break;
    case 1:
        check_chain(&conn, stream);
        break;
    case 2:
        check_ranges(&conn, asks);
        break;
    default:
        check_list(&conn, stream);
        break;
    }
    // Unblocks a peer still sending into a client that stopped reading.
    shutdown(sv[0], SHUT_RDWR);
    peer.join();
    close(sv[0]);
    close(sv[1]);
    return 0;
}
